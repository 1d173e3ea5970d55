/*
 * Checks the window's geometry, hit testing, shortcuts and menu contents as plain functions of
 * their arguments. Each test passes in sizes, a dpi, counts or key states and compares the
 * returned rectangles, actions or items with fixed numbers, so no window, broker or event loop is
 * needed. A layout result is also fed on to the function that places the New tab button, which
 * depends on it. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "tc/window_layout.hpp"
#include "tc/window_menus.hpp"

namespace {

using tc::ui::Key;
using tc::ui::Rect;
namespace mod = tc::ui::modifier;

// Takes a width and height, while a braced Rect takes left, top, right and bottom: Rect{962, 0,
// 1200, 56} is 238 wide, not 1200.
Rect at(int x, int y, int w, int h) { return Rect::from_size(x, y, w, h); }

// With one tab there is no separate band and the page fills the client area from the top, under
// the window's buttons. Three 46-wide buttons end at 1200, so the first starts at 1200 - 138 =
// 1062. The inset of 146 equals those 138 plus 8, and the excluded area starts at 962, 4 left of
// the New tab button.
TEST(WindowLayout, OneTabAtWidth1200) {
  const auto l = tc::layout_window({1200, 800}, 96, 1, 3, false);
  EXPECT_EQ(l.band, 0);
  EXPECT_EQ(l.minimize_button, at(1062, 0, 46, 56));
  EXPECT_EQ(l.maximize_button, at(1108, 0, 46, 56));
  EXPECT_EQ(l.close_button, at(1154, 0, 46, 56));
  EXPECT_EQ(l.menu_button, at(1010, 13, 32, 30));
  EXPECT_EQ(tc::new_tab_button_rect(l, {1200, 800}, 96, 1), at(966, 12, 32, 32));
  EXPECT_EQ(l.page, (Rect{0, 0, 1200, 800}));
  EXPECT_EQ(l.page_excluded, (Rect{962, 0, 1200, 56}));
  EXPECT_EQ(l.toolbar_inset, 146);
  EXPECT_EQ(l.servers_button, at(8, 10, 108, 36));
}

// A second tab brings in a 44-high band and the page starts below it. The menu button moves down
// with the page, from 13 to 44 + 13 = 57. The excluded area fits it when measured from the page's
// top: 0 to 56 there spans the button's 13 to 43.
TEST(WindowLayout, TwoTabsAtWidth1200) {
  const auto l = tc::layout_window({1200, 800}, 96, 2, 3, false);
  EXPECT_EQ(l.band, 44);
  EXPECT_EQ(l.close_button, at(1154, 0, 46, 44));
  EXPECT_EQ(l.menu_button, at(1156, 57, 32, 30));
  EXPECT_EQ(l.page, (Rect{0, 44, 1200, 800}));
  EXPECT_EQ(l.page_excluded, (Rect{1152, 0, 1200, 56}));
  EXPECT_EQ(l.toolbar_inset, 0);
  EXPECT_EQ(l.tab_strip, at(8, 6, 930, 38));
  EXPECT_EQ(l.tab_item.width, 240);  // 930 / 2 - 4 = 461, at most 240
  // The New tab button follows the last item.
  EXPECT_EQ(tc::new_tab_button_rect(l, {1200, 800}, 96, 2), at(8 + 480 + 14, 8, 32, 32));
}

TEST(WindowLayout, TabWidthsAndCardColumns) {
  // At width 1200 the strip is 930 wide. Ten tabs would get 930 / 10 - 4 = 89 each, raised to 100;
  // four get 232 - 4 = 228, the division dropping its remainder. Two tabs at 1770 reach the upper
  // limit of 240.
  const struct {
    int width, tabs, item;
  } tabs[] = {{1200, 10, 100}, {1770, 2, 240}, {1200, 4, 228}};
  for (const auto& c : tabs)
    EXPECT_EQ(tc::layout_window({c.width, 800}, 96, c.tabs, 0, false).tab_item.width, c.item) << c.width << " " << c.tabs;

  // The list is the client width less 80: 799 wide gives one column, 800 two.
  EXPECT_EQ(tc::layout_window({879, 900}, 96, 1, 5, false).columns, 1);
  const auto two = tc::layout_window({880, 900}, 96, 1, 5, false);
  EXPECT_EQ(two.columns, 2);
  EXPECT_EQ(two.server_list, at(40, 88, 800, 336));  // five servers, two columns: three rows
  // Both the short window and the empty list keep one row of 112, a 96-high card plus 16.
  EXPECT_EQ(tc::layout_window({880, 250}, 96, 1, 5, false).server_list.height(), 112);  // never below one row
  EXPECT_EQ(tc::layout_window({880, 900}, 96, 1, 0, false).server_list.height(), 112);
}

TEST(WindowLayout, ButtonsUnderTheList) {
  // The buttons hang from the list's bottom left corner, 16 below it, with gaps of 14: 150 + 14 =
  // 164. The last argument puts the gateways button first and shifts the other two along by the
  // same 164, so fetch moves from 164 to 328.
  const auto plain = tc::layout_window({1200, 900}, 96, 1, 2, false);
  const int x0 = plain.server_list.left, y = plain.server_list.bottom + 16;
  EXPECT_EQ(plain.add_button, at(x0, y, 150, 42));
  EXPECT_EQ(plain.fetch_button, at(x0 + 164, y, 285, 42));
  const auto gated = tc::layout_window({1200, 900}, 96, 1, 2, true);
  EXPECT_EQ(gated.gateways_button, at(x0, y, 150, 42));
  EXPECT_EQ(gated.add_button, at(x0 + 164, y, 150, 42));
  EXPECT_EQ(gated.fetch_button, at(x0 + 328, y, 285, 42));
}

// The client size is in device pixels, so 2400 at 192 dpi is the 1200 layout doubled: the close
// button grows from 46 by 56 to 92 by 112 and starts at 2400 - 92 = 2308.
TEST(WindowLayout, SizesScaleWithTheDpi) {
  const auto l = tc::layout_window({2400, 1600}, 192, 1, 0, false);
  EXPECT_EQ(l.close_button, at(2308, 0, 92, 112));
  EXPECT_EQ(l.servers_button, at(16, 20, 216, 72));
}

TEST(WindowLayout, CardsAndDrops) {
  EXPECT_EQ(tc::card_rects(0, 1, 500, 0, 96).card, at(8, 8, 484, 96));
  EXPECT_EQ(tc::card_rects(0, 1, 500, 0, 96).action, at(8 + 484 - 52, 36, 40, 40));
  // Card 3 in two columns is row 1, column 1. Each card is 800 / 2 - 16 = 384 wide, so it starts
  // at 8 + 384 + 16 = 408; its top is one 112 row down less the scroll of 50, at 70.
  EXPECT_EQ(tc::card_rects(3, 2, 800, 50, 96).card, at(8 + 384 + 16, 8 + 112 - 50, 384, 96));
  // Five cards in two columns fill three rows: 3 * 112 = 336.
  EXPECT_EQ(tc::card_content_height(5, 2, 96), 336);
  EXPECT_EQ(tc::connected_dot_rect(484, 96), (Rect{422, 44, 431, 53}));
  // The connected dot stands clear of the action button, at any scale.
  for (const int dpi : {96, 144, 192}) {
    // The dot's rectangle is relative to its card while the action button's is relative to the
    // list, hence the subtraction of the card's left edge.
    const auto r = tc::card_rects(0, 1, 1000, 0, dpi);
    EXPECT_LE(tc::connected_dot_rect(r.card.width(), dpi).right, r.action.left - r.card.left) << dpi;
  }
  // Card 0 dropped on the lower half of card 2 lands at 2, on its upper half at 1.
  EXPECT_EQ(tc::drop_position(0, 2, true), 2);
  EXPECT_EQ(tc::drop_position(0, 2, false), 1);
  EXPECT_EQ(tc::drop_position(2, 0, false), 0);
  EXPECT_EQ(tc::drop_position(1, 0, true), 1);  // its own place: nothing to send
}

TEST(WindowLayout, FrameHitTest) {
  const tc::ui::Size client{1000, 700};
  const Rect maximize = at(908, 0, 46, 56);
  // The cases turn on a few rules. A maximised window has no resize edges, so the top edge becomes
  // caption and the left edge client. Two tabs cut the caption from 56 to 44, so y 50 is caption
  // with one tab and client with two, while 43 is still caption. Near a corner both edges count.
  const struct {
    tc::ui::Point point;
    bool maximized;
    int tabs;
    tc::FrameHit hit;
  } cases[] = {
      {{500, 2}, false, 1, tc::FrameHit::Top},
      {{500, 2}, true, 1, tc::FrameHit::Caption},
      {{500, 50}, false, 1, tc::FrameHit::Caption},
      {{500, 50}, false, 2, tc::FrameHit::Client},
      {{500, 43}, false, 2, tc::FrameHit::Caption},
      {{920, 20}, false, 1, tc::FrameHit::MaximizeButton},
      {{1, 300}, false, 1, tc::FrameHit::Left},
      {{999, 300}, false, 1, tc::FrameHit::Right},
      {{500, 699}, false, 1, tc::FrameHit::Bottom},
      {{2, 698}, false, 1, tc::FrameHit::BottomLeft},
      {{999, 1}, false, 1, tc::FrameHit::TopRight},
      {{1, 300}, true, 1, tc::FrameHit::Client},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tc::frame_hit(c.point, client, c.maximized, c.tabs, maximize, 96), c.hit)
        << c.point.x << "," << c.point.y;
}

TEST(WindowShortcuts, Table) {
  using A = tc::ShortcutAction;
  // Extra modifiers are judged key by key: W ignores Shift and Alt, T ignores Alt but changes
  // meaning with Shift, and Tab refuses Alt. Rows that expect None also expect digit 0.
  const unsigned ctrl = mod::control, shift = mod::shift, alt = mod::alt;
  const struct {
    Key key;
    unsigned modifiers;
    bool showing_list, fetch_open;
    A action;
    unsigned digit;
  } cases[] = {
      {Key::Digit1, ctrl, true, false, A::SelectDigit, 1},
      {Key::Digit9, ctrl, true, false, A::SelectDigit, 9},
      {Key::KeypadDigit5, ctrl, true, false, A::SelectDigit, 5},
      {Key::Digit0, ctrl, true, false, A::None, 0},
      {Key::KeypadDigit0, ctrl, true, false, A::None, 0},
      {Key::Digit1, ctrl | shift, true, false, A::None, 0},
      {Key::Digit1, 0, true, false, A::None, 0},
      {Key::W, ctrl, false, false, A::CloseTab, 0},
      {Key::W, ctrl | shift | alt, false, true, A::CloseTab, 0},
      {Key::N, ctrl, false, true, A::NewWindow, 0},
      {Key::T, ctrl, false, true, A::None, 0},  // the fetch-access page takes only W and N
      {Key::T, ctrl, false, false, A::NewTab, 0},
      {Key::T, ctrl | alt, false, false, A::NewTab, 0},
      {Key::T, ctrl | shift, false, false, A::ReopenClosedTab, 0},
      {Key::K, ctrl | shift, false, false, A::DuplicateTab, 0},
      {Key::K, ctrl, false, false, A::None, 0},
      {Key::Tab, ctrl, false, false, A::NextTab, 0},
      {Key::Tab, ctrl | shift, false, false, A::PreviousTab, 0},
      {Key::Tab, ctrl | alt, false, false, A::None, 0},
      {Key::PageDown, ctrl, false, false, A::NextTab, 0},
      {Key::PageUp, ctrl, false, false, A::PreviousTab, 0},
      {Key::PageUp, ctrl | shift, false, false, A::None, 0},
      {Key::L, ctrl, true, false, A::FocusSearch, 0},
      {Key::L, ctrl, false, false, A::None, 0},  // a page is current: the address box takes it
      {Key::L, ctrl | shift, true, false, A::None, 0},
  };
  for (const auto& c : cases) {
    tc::ui::KeyEvent key;
    key.key = c.key;
    key.modifiers = c.modifiers;
    const auto found = tc::window_shortcut(key, c.showing_list, c.fetch_open);
    EXPECT_EQ(found.action, c.action) << static_cast<int>(c.key) << " " << c.modifiers;
    EXPECT_EQ(found.digit, c.digit) << static_cast<int>(c.key);
  }
}

TEST(WindowMenus, ThisPcOffersOnlyTheMoves) {
  // Only the id is set, and that alone brings the short menu; the default server below gets all
  // nine items. Both moves are greyed because position 0 of 1 has no neighbour on either side.
  tc::Server this_pc;
  this_pc.id = "{00000000-0000-4000-8000-000000000001}";
  const auto items = tc::server_menu_items(this_pc, 0, 1, tc::ServerConnection::none);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "Move earlier");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_FALSE(items[1].enabled);
  tc::Server other;
  const auto full = tc::server_menu_items(other, 1, 3, tc::ServerConnection::connected);
  ASSERT_EQ(full.size(), 9u);
  EXPECT_EQ(full[0].text, "Edit…");
  EXPECT_EQ(full.back().text, "Disconnect…");
  EXPECT_TRUE(full[5].enabled && full[6].enabled);
}

// The arguments are the tab's index and the number of tabs. Item 3 needs some other tab, item 4
// one further right, so a lone tab greys both.
TEST(WindowMenus, TheTabMenuGreysWhatCannotBeDone) {
  const auto last = tc::tab_menu_items(2, 3);
  ASSERT_EQ(last.size(), 5u);
  EXPECT_TRUE(last[1].separator);
  EXPECT_TRUE(last[3].enabled);
  EXPECT_FALSE(last[4].enabled);  // nothing to the right of the last tab
  const auto only = tc::tab_menu_items(0, 1);
  EXPECT_FALSE(only[3].enabled);
  EXPECT_FALSE(only[4].enabled);
  EXPECT_EQ(tc::window_menu_items({}).at(3).text, "Reopen closed tab");
  EXPECT_FALSE(tc::window_menu_items({}).at(3).enabled);
}

}  // namespace
