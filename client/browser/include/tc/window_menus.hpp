// The contents of the client window's menus, as data.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tc/servers.hpp"
#include "tc/ui/backend.hpp"

namespace tc {

namespace server_command {
inline constexpr int edit = 1, share = 2, remove = 3, move_earlier = 4, move_later = 5, copy_ssh = 6,
                     disconnect = 7, reconnecting = 8;
}
namespace window_command {
inline constexpr int new_tab = 1, new_window = 2, reopen_closed_tab = 3, downloads = 4, print = 5, zoom_in = 6,
                     zoom_out = 7, actual_size = 8, close_tab = 9, shortcuts = 10, check_updates = 11, about = 12,
                     open_pairing_link = 13, copy_ssh = 14, duplicate_tab = 15;
}

namespace tab_command {
inline constexpr int close = 1, close_others = 2, close_right = 3, duplicate = 4;
}

ui::MenuItem menu_item(int id, std::string text, std::string accelerator = {}, bool enabled = true);

// How a server's session stands, as its card's menu shows it.
enum class ServerConnection { none, connected, reconnecting };
// The menu of a server's card: This PC offers only the moves (and
// Disconnect). A session being made again says so above Disconnect.
std::vector<ui::MenuItem> server_menu_items(const Server& server, int index, int count, ServerConnection connection);
// The menu of tab `index` of `count` tabs.
std::vector<ui::MenuItem> tab_menu_items(int index, int count);
// What the "···" menu offers depends on the current tab.
struct WindowMenuState {
  bool has_closed_tabs = false;
  bool page_view = false;  // the current page has its web view
  bool downloads = false;  // ... and lists its downloads
  bool copy_ssh = false;   // the page shows, is connected, and is not This PC's
};
std::vector<ui::MenuItem> window_menu_items(const WindowMenuState& state);

// A zoom factor moved by step and kept within 0.25 to 5.
double next_zoom(double current, double step);

// The "Keyboard shortcuts" box: its caption and text.
inline constexpr char shortcuts_caption[] = "Keyboard shortcuts — Tovel Cove";
std::string keyboard_shortcuts_text();

// A library this build uses, as the About box credits it.
struct Acknowledgment {
  const char* component;
  const char* purpose;
  const char* authors;
  const char* licence;
};
const std::vector<Acknowledgment>& acknowledgments();
// Each library on two lines (component — purpose, authors · licence), an empty line between.
std::string acknowledgments_text();

}  // namespace tc
