// The client window's geometry as pure functions: where its title-bar
// controls, pages, server cards and buttons go for a client size, a dpi and
// the numbers of tabs and servers, what a point of the frame means, and the
// window-level keyboard shortcuts.
#pragma once

#include <cstddef>
#include <vector>

#include "tc/ui/geometry.hpp"
#include "tc/ui/input.hpp"

namespace tc {

struct WindowLayout {
  int band = 0;            // height of the tab band: 44 with two tabs or more, else 0
  int caption_height = 0;  // height of the caption buttons and of the draggable title area
  ui::Rect servers_button;
  ui::Rect minimize_button, maximize_button, close_button;
  ui::Rect tab_strip;
  ui::Size tab_item;
  ui::Rect menu_button;
  ui::Rect page;           // where every page's view lies
  ui::Rect page_excluded;  // the corner of a page's toolbar the window's own controls keep
  int toolbar_inset = 0;
  int columns = 1;
  ui::Rect server_list;
  ui::Rect gateways_button, add_button, fetch_button;
};

WindowLayout layout_window(ui::Size client, int dpi, int tab_count, std::size_t server_count, bool has_gateways);

// The rectangle of tab item i inside the strip.
ui::Rect tab_item_rect(const WindowLayout& layout, int index);
// The "New tab" button: beside the last tab item, or in the title area with one tab.
ui::Rect new_tab_button_rect(const WindowLayout& layout, ui::Size client, int dpi, int tab_count);
// The search box: after the page toolbar's Servers group (its right edge,
// or -1 without a page), up to the window's controls.
ui::Rect search_box_rect(ui::Size client, int dpi, int band, int server_group_right);

// Server cards inside the list container.
inline constexpr int card_pitch = 112;
struct CardRects {
  ui::Rect card;
  ui::Rect action;
};
int card_content_height(std::size_t count, int columns, int dpi);
CardRects card_rects(std::size_t index, int columns, int client_width, int scroll, int dpi);
// The connected dot of a card of the given width.
ui::Rect connected_dot_rect(int card_width, int dpi);
// The index a dragged card lands on.
int drop_position(int source, int target, bool drop_after);

enum class FrameHit {
  Client, Caption, MaximizeButton, Left, Right, Top, Bottom, TopLeft, TopRight, BottomLeft, BottomRight
};
// What a press at the point of the window's own frame does. The frame of a
// restored window is `frame` pixels deep on every side.
FrameHit frame_hit(ui::Point point, ui::Size client, bool maximized, int tab_count,
                   const ui::Rect& maximize_button, int dpi);
inline constexpr int frame_depth = 4;

enum class ShortcutAction {
  None, FocusSearch, NewTab, ReopenClosedTab, DuplicateTab, CloseTab, NewWindow, NextTab, PreviousTab, SelectDigit,
  FindInPage, Downloads
};
struct Shortcut {
  ShortcutAction action = ShortcutAction::None;
  unsigned digit = 0;  // for SelectDigit
};
// The window's own shortcut for a key, given whether the current tab shows
// the server list and whether the fetch-access page is open.
Shortcut window_shortcut(const ui::KeyEvent& key, bool showing_list, bool fetch_open);

}  // namespace tc
