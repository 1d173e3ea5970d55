// The client window's geometry, frame hit test and shortcut table.
#include "tc/window_layout.hpp"

#include <algorithm>

namespace tc {

// Turns the client size, dpi and the tab and server counts into rectangles, and makes the
// decisions that go with them: which part of the frame a point hits, where a dropped card ends up,
// what a key combination asks for. layout_window makes the WindowLayout that the tab helpers read
// afterwards, so they need one made for the same size, dpi and tab count. From two tabs on, a
// strip 44 high lies on top and moves the rows below it down. Lengths are written for 96 dpi and
// scaled; nothing is stored between calls.
WindowLayout layout_window(ui::Size client, int dpi, int tab_count, std::size_t server_count, bool has_gateways) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const int W = client.width, H = client.height;
  WindowLayout l;
  const bool strip = tab_count >= 2;
  l.band = strip ? s(44) : 0;
  l.caption_height = strip ? s(44) : s(56);
  const int T = l.band;

  l.servers_button = ui::Rect::from_size(s(8), T + s(10), s(108), s(36));
  l.minimize_button = ui::Rect::from_size(W - s(138), 0, s(46), l.caption_height);
  l.maximize_button = ui::Rect::from_size(W - s(92), 0, s(46), l.caption_height);
  l.close_button = ui::Rect::from_size(W - s(46), 0, s(46), l.caption_height);

  const int strip_width = std::max(W - s(270), s(100));
  l.tab_strip = ui::Rect::from_size(s(8), s(6), strip_width, s(38));
  // The divisor is 1 without a strip, so a count of zero does not divide by zero. At 96 dpi and
  // 1000 wide the strip is 730: five tabs get 146 - 4 = 142 each, while ten would get 69, are held
  // at 100 and run past the strip's end.
  const int per_tab = strip_width / (strip ? tab_count : 1) - s(4);
  l.tab_item = {std::clamp(per_tab, s(100), s(240)), s(34)};

  l.menu_button = ui::Rect::from_size(W - s(44) - (strip ? 0 : s(146)), T + s(13), s(32), s(30));

  l.page = {0, T, W, std::max(T, H)};
  // The corner belongs to the window's own buttons. With a strip that is the menu button, 44 from
  // the right edge; without one the new tab button reaches furthest, 146 + 88 = 234, inside the
  // 238 left out.
  const int corner = strip ? s(48) : s(92) + s(146);
  l.page_excluded = {W - corner, 0, W, s(56)};
  l.toolbar_inset = strip ? 0 : s(146);

  const int list_width = std::clamp(W - s(80), s(300), s(1120));
  l.columns = list_width >= s(800) ? 2 : 1;
  const int rows = static_cast<int>((server_count + (l.columns == 2 ? 1 : 0)) / static_cast<std::size_t>(l.columns));
  // The list is as high as its cards need, up to the room left above the buttons under it, but not
  // below 112, so an empty list still has room for its line of text.
  const int list_height = std::min(std::max(H - T - s(180), s(112)), std::max(s(card_pitch) * rows, s(112)));
  const int x0 = (W - list_width) / 2;
  l.server_list = ui::Rect::from_size(x0, T + s(88), list_width, list_height);

  const int row_y = T + s(88) + list_height + s(16);
  const int shift = has_gateways ? s(164) : 0;
  l.gateways_button = ui::Rect::from_size(x0, row_y, s(150), s(42));
  l.add_button = ui::Rect::from_size(x0 + shift, row_y, s(150), s(42));
  l.fetch_button = ui::Rect::from_size(x0 + shift + s(164), row_y, s(285), s(42));
  return l;
}

ui::Rect tab_item_rect(const WindowLayout& layout, int index) {
  const int top = layout.tab_strip.height() - layout.tab_item.height;
  return ui::Rect::from_size(index * layout.tab_item.width, top, layout.tab_item.width, layout.tab_item.height);
}

ui::Rect new_tab_button_rect(const WindowLayout& layout, ui::Size client, int dpi, int tab_count) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  if (tab_count < 2) return ui::Rect::from_size(client.width - s(146 + 88), s(12), s(32), s(32));
  const int last_right = tab_item_rect(layout, tab_count - 1).right;
  // last_right counts from the strip's left edge, so that edge is added here. The min stops the
  // button at the strip's end when the tabs run past it.
  const int x = layout.tab_strip.left + std::min(layout.tab_strip.width(), last_right) + s(8) + s(6);
  return ui::Rect::from_size(x, s(8), s(32), s(32));
}

ui::Rect search_box_rect(ui::Size client, int dpi, int band, int server_group_right) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const int x = s(12) + (server_group_right >= 0 ? server_group_right : s(116));
  int w = client.width - x - (band > 0 ? s(56) : s(246));
  if (w < 1) w = 0;
  return ui::Rect::from_size(x, band + s(10), w, s(36));
}

int card_content_height(std::size_t count, int columns, int dpi) {
  const int c = std::max(columns, 1);
  const int rows = static_cast<int>((count + static_cast<std::size_t>(c) - 1) / static_cast<std::size_t>(c));
  return rows * ui::scale(card_pitch, dpi);
}

CardRects card_rects(std::size_t index, int columns, int client_width, int scroll, int dpi) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  const int c = std::max(columns, 1);
  // Each column gives up 16, half on either side: at 96 dpi and 800 wide, two columns are 384 wide
  // and start at 8 and 408.
  const int w = (client_width - s(16) * c) / c;
  const int column = static_cast<int>(index % static_cast<std::size_t>(c));
  const int row = static_cast<int>(index / static_cast<std::size_t>(c));
  const int x = s(8) + column * (w + s(16));
  const int y = s(8) + row * s(card_pitch) - scroll;
  CardRects r;
  r.card = ui::Rect::from_size(x, y, w, s(96));
  r.action = ui::Rect::from_size(x + w - s(52), y + s(28), s(40), s(40));
  return r;
}

ui::Rect connected_dot_rect(int card_width, int dpi) {
  const auto s = [dpi](int v) { return ui::scale(v, dpi); };
  // Both ends inclusive, as the dot is filled; it ends before the card's
  // action button, which would paint over its right edge.
  return {card_width - s(62), s(44), card_width - s(54) + 1, s(52) + 1};
}

int drop_position(int source, int target, bool drop_after) {
  // Taking the source out first moves the cards behind it up by one: card 1 dropped after card 3
  // gives 4 - 1 = 3, card 3 dropped before card 1 stays at 1.
  const int after = target + (drop_after ? 1 : 0);
  return after - (source < after ? 1 : 0);
}

FrameHit frame_hit(ui::Point p, ui::Size client, bool maximized, int tab_count, const ui::Rect& maximize_button,
                   int dpi) {
  if (maximize_button.contains(p)) return FrameHit::MaximizeButton;
  if (!maximized) {
    const int d = ui::scale(frame_depth, dpi);
    const int corner = ui::scale(frame_depth * 4, dpi);
    const bool top = p.y < d, bottom = p.y >= client.height - d;
    const bool left = p.x < d, right = p.x >= client.width - d;
    const bool near_left = p.x < corner, near_right = p.x >= client.width - corner;
    const bool near_top = p.y < corner, near_bottom = p.y >= client.height - corner;
    // Corners are tested before edges and reach four frame depths along both sides; tested later,
    // the plain edges would take their points.
    if ((top && near_left) || (left && near_top)) return FrameHit::TopLeft;
    if ((top && near_right) || (right && near_top)) return FrameHit::TopRight;
    if ((bottom && near_left) || (left && near_bottom)) return FrameHit::BottomLeft;
    if ((bottom && near_right) || (right && near_bottom)) return FrameHit::BottomRight;
    if (top) return FrameHit::Top;
    if (bottom) return FrameHit::Bottom;
    if (left) return FrameHit::Left;
    if (right) return FrameHit::Right;
  }
  const int caption = ui::scale(tab_count >= 2 ? 44 : 56, dpi);
  return p.y < caption ? FrameHit::Caption : FrameHit::Client;
}

Shortcut window_shortcut(const ui::KeyEvent& key, bool showing_list, bool fetch_open) {
  using ui::Key;
  namespace m = ui::modifier;
  const bool ctrl = key.modifiers & m::control;
  const bool shift = key.modifiers & m::shift;
  const bool alt = key.modifiers & m::alt;
  const bool ctrl_only = ctrl && !shift && !alt;
  Shortcut out;
  const auto take = [&](ShortcutAction action) {
    out.action = action;
    return out;
  };
  if (!ctrl) return out;
  if (key.key == Key::W) return take(ShortcutAction::CloseTab);
  if (key.key == Key::N) return take(ShortcutAction::NewWindow);
  // While the fetch page is open, just closing a tab and opening a window remain.
  if (fetch_open) return out;
  switch (key.key) {
    case Key::L:
      return ctrl_only && showing_list ? take(ShortcutAction::FocusSearch) : out;
    case Key::T:
      return take(shift ? ShortcutAction::ReopenClosedTab : ShortcutAction::NewTab);
    case Key::K:
      return shift ? take(ShortcutAction::DuplicateTab) : out;
    case Key::Tab:
      return alt ? out : take(shift ? ShortcutAction::PreviousTab : ShortcutAction::NextTab);
    case Key::PageDown:
      return ctrl_only ? take(ShortcutAction::NextTab) : out;
    case Key::PageUp:
      return ctrl_only ? take(ShortcutAction::PreviousTab) : out;
    case Key::F:
      return ctrl_only && !showing_list ? take(ShortcutAction::FindInPage) : out;
    case Key::J:
      return ctrl_only && !showing_list ? take(ShortcutAction::Downloads) : out;
    default:
      break;
  }
  if (!ctrl_only) return out;
  const int k = static_cast<int>(key.key);
  for (int digit = 1; digit <= 9; ++digit) {
    // Counts on the keypad digits having consecutive key values. The digit is set before take,
    // which returns a copy.
    if (k == static_cast<int>(ui::digit_key(digit)) || k == static_cast<int>(Key::KeypadDigit0) + digit) {
      out.digit = static_cast<unsigned>(digit);
      return take(ShortcutAction::SelectDigit);
    }
  }
  return out;
}

}  // namespace tc
