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
                     disconnect = 7;
}
namespace window_command {
inline constexpr int new_tab = 1, new_window = 2, reopen_closed_tab = 3, close_tab = 9, check_updates = 11,
                     about = 12, open_pairing_link = 13, duplicate_tab = 15;
}

namespace tab_command {
inline constexpr int close = 1, close_others = 2, close_right = 3, duplicate = 4;
}

ui::MenuItem menu_item(int id, std::string text, std::string accelerator = {}, bool enabled = true);

// The menu of a server's card: This PC offers only the moves (and Disconnect).
std::vector<ui::MenuItem> server_menu_items(const Server& server, int index, int count, bool connected);
// The menu of tab `index` of `count` tabs.
std::vector<ui::MenuItem> tab_menu_items(int index, int count);
// The "···" menu.
std::vector<ui::MenuItem> window_menu_items(bool has_closed_tabs);

}  // namespace tc
