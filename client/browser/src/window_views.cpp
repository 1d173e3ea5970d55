// The client window's views: frame, tab strip, title-bar buttons, server
// cards, the buttons under them and the search box; their layout and painting.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "tc/client_window.hpp"
#include "tc/client_window_views.hpp"
#include "tc/connection.hpp"
#include "tc/fetch_page.hpp"
#include "tc/server_files.hpp"
#include "tc/server_list.hpp"
#include "tc/server_list_text.hpp"
#include "tc/server_marks.hpp"
#include "tc/session_client.hpp"
#include "tc/text.hpp"
#include "tc/ui.hpp"
#include "tc/web_page.hpp"
#include "tc/window_menus.hpp"
#include "window_internal.hpp"

namespace tc {

// Builds the client window's views, places them, paints them and turns mouse and key input on them
// into window actions. build_views makes the fixed views once, rebuild_cards makes the card and
// action buttons from servers_, and layout asks layout_window for the rectangles and hands them
// out. The views keep little state of their own: scroll position, dragged tab and card drag live
// in ClientWindow, which they change and then ask to lay out again. Work that may destroy the view
// now handling an event is posted to the UI queue with a weak pointer and checks the window again
// when it runs.
std::string detail::card_detail(const Server& server) {
  if (server.id == this_pc_server_id) return "Treat this machine like a server";
  std::string text = (server.user.empty() ? std::string() : server.user + "@") + server.host;
  if (server.port != 22 && server.port != 0) text += ":" + std::to_string(server.port);
  return text;
}

namespace {

using detail::card_detail;
using detail::WindowFonts;
using ui::scale;

ui::Color color(ThemeColor role) { return theme_color(role); }

// A view that is not yet in a window has no host; 96 then leaves lengths at their written size.
int dpi_of(const ui::View& view) { return view.host() ? view.host()->dpi() : 96; }

// The two slabs of a server rack, the Servers glyph, in a square.
void draw_servers_glyph(ui::Canvas& canvas, const ui::Rect& box, ui::Color ink, int dpi) {
  const auto s = [dpi](int v) { return scale(v, dpi); };
  const ui::Pen pen{ink, std::max(1, s(1))};
  // Each slab is 5 high, so in a 16 unit box they cover 2 to 7 and 9 to 14. The short line near
  // the left end is the slab's lamp.
  for (int top : {2, 9}) {
    canvas.rounded_rect({box.left + s(1), box.top + s(top), box.right - s(1), box.top + s(top + 5)}, s(2),
                        std::nullopt, pen);
    canvas.line({box.left + s(4), box.top + s(top + 2)}, {box.left + s(6), box.top + s(top + 2)}, pen);
  }
}

// A globe: a circle with its equator and a meridian.
void draw_globe_glyph(ui::Canvas& canvas, const ui::Rect& box, ui::Color ink, int dpi) {
  const ui::Pen pen{ink, std::max(1, scale(1, dpi))};
  canvas.ellipse(box.inset(scale(1, dpi)), std::nullopt, pen);
  canvas.ellipse(box.inset(scale(5, dpi), scale(1, dpi)), std::nullopt, pen);
  const int mid = (box.top + box.bottom) / 2;
  canvas.line({box.left + scale(1, dpi), mid}, {box.right - scale(2, dpi), mid}, pen);
}

// Plain and primary text buttons, and the flat "···" face.
enum class ButtonStyle { Plain, Primary, Flat };

void paint_text_button(ui::Canvas& canvas, const ui::Button& button, ButtonStyle style, bool cues) {
  const int dpi = dpi_of(button);
  const ui::Rect item = button.local_bounds();
  const bool enabled = button.enabled_in_tree();
  const bool pressed = button.pressed();
  // The whole rectangle gets the window colour first, because the rounded face drawn later leaves
  // the corners uncovered.
  canvas.fill_rect(item, color(ThemeColor::Window));
  ui::Color face, border, ink;
  // A disabled primary button falls through to the plain look with disabled text. An enabled one
  // keeps the accent face whether or not the pointer is on it, so hover and press show on the
  // other styles alone.
  if (style == ButtonStyle::Primary && enabled) {
    face = color(ThemeColor::Accent);
    border = face;
    ink = color(ThemeColor::OnAccent);
  } else {
    face = color(pressed ? ThemeColor::Pressed
                         : style == ButtonStyle::Flat ? (button.hot() ? ThemeColor::Hover : ThemeColor::Window)
                                                      : (button.hot() ? ThemeColor::Hover : ThemeColor::Surface));
    border = color(ThemeColor::Border);
    ink = color(enabled ? ThemeColor::Text : ThemeColor::DisabledText);
  }
  // The flat face has no border and square corners; the border colour chosen above is used by the
  // other two styles.
  if (style == ButtonStyle::Flat)
    canvas.fill_rect(item, face);
  else
    canvas.rounded_rect(item, scale(10, dpi), face, ui::Pen{border, 1});
  canvas.draw_text(button.text(), item.inset(scale(5, dpi), 0), WindowFonts(dpi).regular, ink,
                   ui::text::single_line | ui::text::vcenter | ui::text::center);
  if (cues && button.focused()) canvas.focus_rect(item.inset(scale(3, dpi)), ink);
}

}  // namespace

void detail::paint_plain_button(ui::Canvas& canvas, const ui::Button& button, bool cues) {
  paint_text_button(canvas, button, ButtonStyle::Plain, cues);
}

namespace {

enum class CaptionGlyph { Minimize, Maximize, Close };

void paint_caption_button(ui::Canvas& canvas, const ui::Button& button, CaptionGlyph glyph, bool maximized) {
  const ui::Rect item = button.local_bounds();
  const bool hot = button.hot() || button.pressed();
  const ui::Color fill = glyph == CaptionGlyph::Close && hot ? ui::Color::rgb(0xC42B1C)
                         : hot                              ? color(ThemeColor::Pressed)
                                                            : color(ThemeColor::Window);
  // The fill is kept in a variable because the restore glyph below needs the same colour again to
  // cover part of its own lines.
  canvas.fill_rect(item, fill);
  const ui::Color ink = glyph == CaptionGlyph::Close && hot ? ui::Color::rgb(0xFFFFFF) : color(ThemeColor::Text);
  const ui::Pen pen{ink, 1};
  const int cx = (item.left + item.right) / 2, cy = (item.top + item.bottom) / 2;
  switch (glyph) {
    case CaptionGlyph::Close:
      canvas.line({cx - 5, cy - 5}, {cx + 5, cy + 5}, pen);
      canvas.line({cx + 5, cy - 5}, {cx - 5, cy + 5}, pen);
      break;
    case CaptionGlyph::Minimize:
      canvas.line({cx - 5, cy}, {cx + 5, cy}, pen);
      break;
    case CaptionGlyph::Maximize:
      if (!maximized) {
        canvas.rounded_rect({cx - 5, cy - 5, cx + 6, cy + 6}, 0, std::nullopt, pen);
      } else {
        // A maximized window shows two overlapping squares. The rear one is drawn first and the
        // front one is filled with the button's colour, which hides the rear lines behind it; in
        // the other order both outlines would cross.
        canvas.rounded_rect({cx - 3, cy - 5, cx + 6, cy + 4}, 0, std::nullopt, pen);
        canvas.rounded_rect({cx - 5, cy - 3, cx + 4, cy + 6}, 0, fill, pen);
      }
      break;
  }
}

void paint_new_tab_button(ui::Canvas& canvas, const ui::Button& button, bool cues) {
  const int dpi = dpi_of(button);
  const ui::Rect item = button.local_bounds();
  const bool hot = button.hot() || button.pressed();
  canvas.fill_rect(item, color(ThemeColor::Window));
  canvas.rounded_rect(item, scale(10, dpi), color(hot ? ThemeColor::Pressed : ThemeColor::Window), std::nullopt);
  const ui::Pen pen{color(button.enabled_in_tree() ? ThemeColor::Text : ThemeColor::SecondaryText),
                    std::max(1, scale(2, dpi))};
  const int cx = (item.left + item.right) / 2, cy = (item.top + item.bottom) / 2;
  canvas.line({cx - 5, cy}, {cx + 5, cy}, pen);
  canvas.line({cx, cy - 5}, {cx, cy + 5}, pen);
  if (cues && button.focused()) canvas.focus_rect(item.inset(scale(3, dpi)), color(ThemeColor::Text));
}

// The "···" of a card's action button: a ring and three dots.
void draw_more_glyph(ui::Canvas& canvas, const ui::Rect& item, int dpi, ui::Color glyph) {
  // Works in fractions of 96 dpi and rounds each length by itself, so the dots keep their spacing
  // at odd scales such as 1.25.
  const double s = dpi / 96.0;
  const int cx = (item.left + item.right) / 2, cy = (item.top + item.bottom) / 2;
  const int ring = static_cast<int>(std::lround(12 * s));
  canvas.ellipse({cx - ring, cy - ring, cx + ring, cy + ring}, std::nullopt,
                 ui::Pen{glyph, std::max(1, static_cast<int>(std::lround(2 * s)))});
  // The radius is at least one pixel. At 96 dpi 1.5 rounds to 2, and the extra pixel on the right
  // and bottom makes each dot's box 5 wide with its centre on the pixel x.
  const int dot = std::max(1, static_cast<int>(std::lround(1.5 * s)));
  for (int dx : {-5, 0, 5}) {
    const int x = cx + static_cast<int>(std::lround(dx * s));
    canvas.ellipse({x - dot, cy - dot, x + dot + 1, cy + dot + 1}, glyph, std::nullopt);
  }
}

}  // namespace

// ---------------------------------------------------------------- view classes

namespace {

// The background: a press on the title area moves the window, a double
// click maximizes or restores it.
class FrameView : public ui::View {
 public:
  explicit FrameView(ClientWindow& window) : window_(window) {}
  bool on_mouse(const ui::MouseEvent& event) override {
    if (event.kind != ui::MouseEvent::Kind::Down || event.button != ui::MouseButton::Left) return false;
    ui::Window* native = window_.window();
    if (!native) return false;
    // An empty maximize button is passed, since that button is a view of its own above this one.
    // The frame's bounds are the whole client area, so the event's position can serve as a client
    // position. Points on the resize edge come back as edges, not as caption, and are refused
    // here; EdgeView deals with them.
    const FrameHit hit = frame_hit(event.position, native->client_size(), native->is_maximized(),
                                   static_cast<int>(window_.tabs().size()), {}, native->dpi());
    if (hit != FrameHit::Caption) return false;
    // The first press of a double click has already gone through the branch below and started a
    // move; the second press arrives with clicks at 2 and changes the window's size instead.
    if (event.clicks == 2) {
      if (native->is_maximized())
        native->restore();
      else
        native->maximize();
    } else {
      native->begin_move(event.position);
    }
    return true;
  }

 private:
  ClientWindow& window_;
};

// The resize frame of a restored window, over everything else.
class EdgeView : public ui::View {
 public:
  explicit EdgeView(ClientWindow& window) : window_(window) {}
  // The view covers the whole client area on top of the others, so it must refuse points away from
  // the edges, or nothing under it could be clicked.
  bool hit_test(ui::Point p) const override { return edge(p).has_value(); }
  bool on_mouse(const ui::MouseEvent& event) override {
    const auto where = edge(event.position);
    if (!where) return false;
    if (event.kind == ui::MouseEvent::Kind::Move) {
      const bool horizontal = *where == ui::WindowEdge::Left || *where == ui::WindowEdge::Right;
      const bool vertical = *where == ui::WindowEdge::Top || *where == ui::WindowEdge::Bottom;
      // Corners are neither horizontal nor vertical in this test and get the Move cursor.
      set_cursor(horizontal ? ui::Cursor::ResizeHorizontal : vertical ? ui::Cursor::ResizeVertical : ui::Cursor::Move);
      return true;
    }
    if (event.kind == ui::MouseEvent::Kind::Down && event.button == ui::MouseButton::Left) {
      window_.window()->begin_resize(*where, event.position);
      return true;
    }
    return false;
  }

 private:
  std::optional<ui::WindowEdge> edge(ui::Point p) const {
    ui::Window* native = window_.window();
    // A maximized window has no resize edge. Past this test the window is known to be restored,
    // which is why frame_hit is given false below.
    if (!native || native->is_maximized()) return std::nullopt;
    switch (frame_hit(p, native->client_size(), false, static_cast<int>(window_.tabs().size()), {}, native->dpi())) {
      case FrameHit::Left: return ui::WindowEdge::Left;
      case FrameHit::Right: return ui::WindowEdge::Right;
      case FrameHit::Top: return ui::WindowEdge::Top;
      case FrameHit::Bottom: return ui::WindowEdge::Bottom;
      case FrameHit::TopLeft: return ui::WindowEdge::TopLeft;
      case FrameHit::TopRight: return ui::WindowEdge::TopRight;
      case FrameHit::BottomLeft: return ui::WindowEdge::BottomLeft;
      case FrameHit::BottomRight: return ui::WindowEdge::BottomRight;
      default: return std::nullopt;
    }
  }

  ClientWindow& window_;
};

// A layer that only holds children.
class LayerView : public ui::View {
 public:
  // The layer is as large as the client area. Refusing points itself lets a press beside its
  // children reach the frame view underneath, which moves the window.
  bool hit_test(ui::Point) const override { return false; }
};

}  // namespace

// The view classes in this file reach the window's own state through here. Several functions
// return references, so a view can write the value directly; whoever writes the scroll position
// must call layout_servers afterwards, which brings it back into range.
struct ClientWindowAccess {
  static void set_dragged(ClientWindow& w, int index) { w.dragged_tab_ = index; }
  static int& scroll(ClientWindow& w) { return w.server_scroll_; }
  static bool& busy(ClientWindow& w) { return w.busy_; }
  static bool& reload_pending(ClientWindow& w) { return w.reload_pending_; }
  static std::string& connecting_id(ClientWindow& w) { return w.connecting_server_id_; }
  static void card_key(ClientWindow& w, int index, const ui::KeyEvent& key, bool& handled) {
    w.on_card_key(index, key, handled);
  }
  static bool card_drag(ClientWindow& w, int index, const ui::MouseEvent& event, const ui::View& card) {
    return w.card_drag(index, event, card);
  }
  static void insertion_bar(const ClientWindow& w, ui::Canvas& canvas) { w.paint_insertion_bar(canvas); }
  static void tab_menu(ClientWindow& w, int index, ui::Point at) { w.tab_menu(index, at); }
};

// The tab strip: owner-drawn items, a press selects (or closes on the
// close mark) and starts a drag, a release over another tab moves it.
class TabStripView : public ui::View {
 public:
  explicit TabStripView(ClientWindow& window) : window_(window) {
    set_accessible_name("Browser tabs");
  }

  // Tests the same rectangles that paint_item draws, taken from the last layout, so a hit agrees
  // with what is on screen. Returns -1 over no tab, which callers use as the sign to leave the
  // event alone.
  int item_at(ui::Point p) const {
    const int count = static_cast<int>(window_.tabs().size());
    for (int i = 0; i < count; ++i)
      if (tab_item_rect(window_.last_layout(), i).contains(p)) return i;
    return -1;
  }

  // Over no tab the strip lets presses through to the title area.
  bool hit_test(ui::Point p) const override { return item_at(p) >= 0 || dragging(); }

  // The dragged index is -1 when no drag is going on. During a drag hit_test accepts points off
  // the tabs too, so that the release can come here and end it.
  bool dragging() const { return window_.dragged_tab() >= 0; }

  void paint(ui::Canvas& canvas) override;

  bool on_mouse(const ui::MouseEvent& event) override {
    const int r = item_at(event.position);
    using Kind = ui::MouseEvent::Kind;
    // This stands before the test for r < 0 because a release off the tabs must also clear the
    // drag, without moving anything.
    if (event.kind == Kind::Up && event.button == ui::MouseButton::Left && dragged() >= 0) {
      const int d = dragged();
      set_dragged(-1);
      // d was stored at the press and tabs may have closed since, so it is checked against the
      // present count. A release over the same tab is a plain click.
      if (r >= 0 && r != d && d < static_cast<int>(window_.tabs().size())) window_.move_tab(d, r);
      return true;
    }
    if (r < 0) return false;
    if (event.kind == Kind::Up && event.button == ui::MouseButton::Middle) {
      window_.close_tab(r);
      return true;
    }
    if (event.kind == Kind::Up && event.button == ui::MouseButton::Right) {
      ClientWindowAccess::tab_menu(window_, r, to_host(event.position));
      return true;
    }
    if (event.kind == Kind::Down && event.button == ui::MouseButton::Left) {
      const ui::Rect item = tab_item_rect(window_.last_layout(), r);
      // The last 30 units of a tab are its close mark, matching paint_item, which ends the title
      // there. Elsewhere the press selects at once and remembers the tab for a drag; on the mark
      // it closes at once, without waiting for the release.
      if (event.position.x < item.right - scale(30, dpi_of(*this))) {
        window_.select_tab(r, true);
        set_dragged(r);
      } else {
        window_.close_tab(r);
      }
      return true;
    }
    // Other presses on a tab are taken without effect, while moves and other releases are left to
    // whoever comes next.
    return event.kind == Kind::Down;
  }

  void set_dragged(int index);
  int dragged() const { return window_.dragged_tab(); }

 private:
  void paint_item(ui::Canvas& canvas, int index);
  ClientWindow& window_;
};


void TabStripView::set_dragged(int index) { ClientWindowAccess::set_dragged(window_, index); }

void TabStripView::paint(ui::Canvas& canvas) {
  canvas.fill_rect(local_bounds(), color(ThemeColor::Window));
  for (int i = 0; i < static_cast<int>(window_.tabs().size()); ++i) paint_item(canvas, i);
}

void TabStripView::paint_item(ui::Canvas& canvas, int index) {
  const int dpi = dpi_of(*this);
  const auto s = [dpi](int v) { return scale(v, dpi); };
  const WindowFonts fonts(dpi);
  const ui::Rect r = tab_item_rect(window_.last_layout(), index);
  const bool current = index == window_.active_tab();
  const ui::Color fill = color(current ? ThemeColor::Surface : ThemeColor::Window);
  canvas.fill_rect(r, fill);
  const auto& page = window_.tabs()[static_cast<std::size_t>(index)].current;
  // A tab without a page, or with its page hidden, stands for the server list and is labelled as
  // such.
  const bool list = !page || page->hidden();
  std::string text = list ? std::string("Servers") : (page->loading() ? "• " : "") + page->title();
  const ui::Color ink = color(current ? ThemeColor::Text : ThemeColor::SecondaryText);
  const ui::Rect icon = ui::Rect::from_size(r.left + s(10), (r.top + r.bottom - s(16)) / 2, s(16), s(16));
  if (list)
    draw_servers_glyph(canvas, icon, ink, dpi);
  else if (const auto pixels = page->favicon(); !pixels.empty())
    draw_icon(canvas, icon, pixels, page->favicon_size(), fill);
  ui::Rect area{r.left + s(34), r.top, r.right - s(30), r.bottom};
  // When the tabs show more than one server, the server's name is added in bold after the title.
  // fit_label works on UTF-16 text and gets both fonts' measures, since the two parts are drawn in
  // different fonts and must fit the width together, 4 units apart.
  if (!list && window_.tabs_span_servers() && area.width() > 0) {
    const auto measure = [](const ui::Font& font) {
      return [font](const std::u16string& t) { return ui::measure_text(utf16_to_utf8(t), font).width; };
    };
    const FittedLabel fitted = fit_label(utf8_to_utf16(text), utf8_to_utf16(page->server().name), area.width(),
                                         s(4), measure(fonts.regular), measure(fonts.bold));
    if (!fitted.detail.empty()) {
      const std::string first = utf16_to_utf8(fitted.name);
      const int x2 = std::min(area.left + ui::measure_text(first, fonts.regular).width, area.right);
      canvas.draw_text(utf16_to_utf8(fitted.detail), {x2 + s(4), r.top, area.right, r.bottom}, fonts.bold, ink,
                       ui::text::single_line | ui::text::vcenter);
      // The title's area now ends where the server name begins, so the drawing below cannot run
      // into it. The min above keeps this edge inside the tab even if the title measures wider.
      area.right = x2;
    }
    text = utf16_to_utf8(fitted.name);
  }
  if (area.width() > 0)
    canvas.draw_text(text, area, fonts.regular, ink, ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis);
  canvas.draw_text("×", {r.right - s(28), r.top, r.right - s(6), r.bottom}, fonts.title,
                   color(ThemeColor::SecondaryText), ui::text::single_line | ui::text::vcenter | ui::text::center);
  if (current) canvas.fill_rect({r.left + s(10), r.bottom - s(3), r.right - s(10), r.bottom - s(1)}, color(ThemeColor::Link));
}

namespace {

// The container of the server cards: scrolls with the wheel and with its
// scroll bar in the right margin, and shows a line when there is no server.
class ServerListView : public ui::View {
 public:
  explicit ServerListView(ClientWindow& window) : window_(window) { set_accessible_name("Saved servers"); }

  void paint(ui::Canvas& canvas) override {
    canvas.fill_rect(local_bounds(), color(ThemeColor::Window));
    if (window_.servers().empty())
      canvas.draw_text("Add your first server to get started.", local_bounds(), WindowFonts(dpi_of(*this)).regular,
                       color(ThemeColor::SecondaryText), ui::text::single_line | ui::text::vcenter | ui::text::center);
    // Painted here, in the container, because the bar lies in the gaps between cards, which belong
    // to no card.
    ClientWindowAccess::insertion_bar(window_, canvas);
    if (const auto bar = scroll_bar())
      canvas.rounded_rect(bar->thumb, bar->thumb.width(),
                          color(thumb_drag_ >= 0 || hot() ? ThemeColor::SecondaryText : ThemeColor::Border), std::nullopt);
  }

  bool on_mouse(const ui::MouseEvent& event) override {
    using Kind = ui::MouseEvent::Kind;
    // A reference to the window's scroll position. The branches below add to it without regard for
    // its limits and rely on layout_servers to clamp it before it is drawn.
    int& scroll = ClientWindowAccess::scroll(window_);
    if (event.kind == Kind::Wheel) {
      // One wheel notch of 120 moves 48 units, and the negative divisor makes a turn away from the
      // user scroll up. Multiplying first keeps fine steps: a delta of 30 at 96 dpi still gives
      // -12, where 30 / -120 alone would be 0.
      scroll += scale(48, dpi_of(*this)) * event.wheel_delta / -120;
      window_.layout_servers();
      return true;
    }
    const auto bar = scroll_bar();
    if (event.kind == Kind::Down && event.button == ui::MouseButton::Left && bar && bar->track.contains(event.position)) {
      if (bar->thumb.contains(event.position)) {
        // Remembers how far below the thumb's top it was grabbed, so the thumb does not jump to
        // the pointer at the first move.
        thumb_drag_ = event.position.y - bar->thumb.top;
      } else {
        // A press on the track moves one page toward it.
        scroll += event.position.y < bar->thumb.top ? -bar->page : bar->page;
        window_.layout_servers();
      }
      return true;
    }
    if (event.kind == Kind::Move && thumb_drag_ >= 0 && bar) {
      const int travel = std::max(1, bar->track.height() - bar->thumb.height());
      // The reverse of the thumb position in scroll_bar. With an area 400 high at 96 dpi and 1000
      // of content, the track is 396, the thumb 158 and the travel 238; a thumb 119 below the
      // track's top gives 119 * 600 / 238 = 300. The product is formed in 64 bits so long lists do
      // not overflow it.
      scroll = static_cast<int>(static_cast<long long>(event.position.y - thumb_drag_ - bar->track.top) *
                                (bar->content - bar->page) / travel);
      window_.layout_servers();
      return true;
    }
    // Does not ask for the bar: if the cards came to fit during the drag, the bar is gone but the
    // drag must still end.
    if (event.kind == Kind::Up && thumb_drag_ >= 0) {
      thumb_drag_ = -1;
      invalidate();
      return true;
    }
    return false;
  }

 private:
  struct ScrollBar {
    ui::Rect track, thumb;
    int content = 0, page = 0;
  };
  // The bar, while the cards do not fit.
  std::optional<ScrollBar> scroll_bar() const {
    const int dpi = dpi_of(*this);
    const ui::Rect area = local_bounds();
    const int content = card_content_height(window_.views().server_buttons.size(), window_.server_columns(), dpi);
    // Past this line content is larger than the area and the area is not empty, so the divisions
    // below have a positive divisor.
    if (content <= area.height() || area.height() <= 0) return std::nullopt;
    ScrollBar bar;
    bar.content = content;
    bar.page = area.height();
    bar.track = {area.right - scale(7, dpi), area.top + scale(2, dpi), area.right - scale(2, dpi),
                 area.bottom - scale(2, dpi)};
    // The thumb's share of the track is the visible share of the cards, but at least 24 units, so
    // that a long list still leaves something to grab.
    const int length = std::max(scale(24, dpi), bar.track.height() * area.height() / content);
    const int travel = std::max(0, bar.track.height() - length);
    const int top = bar.track.top + static_cast<int>(static_cast<long long>(window_.server_scroll()) * travel /
                                                     std::max(1, content - area.height()));
    bar.thumb = {bar.track.left, top, bar.track.right, top + length};
    return bar;
  }

  ClientWindow& window_;
  int thumb_drag_ = -1;  // where in the thumb the press was, while dragging it
};

// A card: the server's mark, name and address; opens the server when clicked.
class CardButton : public ui::Button {
 public:
  // The index is a place in the window's server list at the time the card was made. A change of
  // that list calls for rebuild_cards, which makes new cards with new indexes.
  CardButton(ClientWindow& window, int index, std::string text) : ui::Button(std::move(text)), window_(window), index_(index) {
    set_focusable(true);
  }
  // The window sees the key first, for moving between cards, menus and removal; what it does not
  // handle goes to the ordinary button.
  bool on_key(const ui::KeyEvent& key) override {
    bool handled = false;
    ClientWindowAccess::card_key(window_, index_, key, handled);
    return handled || ui::Button::on_key(key);
  }
  void on_focus_changed(bool focused) override {
    // Focus and selection go together: a card reached with the keyboard or by a call to focus
    // becomes the selected server.
    if (focused) window_.set_selected_server(index_);
    ui::Button::on_focus_changed(focused);
  }
  bool on_mouse(const ui::MouseEvent& event) override {
    if (event.kind == ui::MouseEvent::Kind::Wheel) return false;  // the list scrolls
    if (event.kind == ui::MouseEvent::Kind::Up && event.button == ui::MouseButton::Right) {
      window_.server_menu(index_);
      return true;
    }
    // The drag comes before the button. It returns false for the press and for a release without
    // movement, so those still make a click, and true once the card has been dragged, so dropping
    // it does not open the server.
    if (ClientWindowAccess::card_drag(window_, index_, event, *this)) return true;
    // The pointer over a card gives the server's connection a head start before the click.
    if (event.kind == ui::MouseEvent::Kind::Move) window_.prepare_server(index_);
    return ui::Button::on_mouse(event);
  }
  // Over the connected dot: how many tabs show the server, or why its
  // connection is being made again.
  std::optional<ui::Tooltip> tooltip_at(ui::Point local) const override {
    const auto& servers = window_.servers();
    // The tooltip may be asked for when the list is already shorter than the cards, so the index
    // is checked first.
    if (index_ >= static_cast<int>(servers.size())) return std::nullopt;
    const std::string& id = servers[static_cast<std::size_t>(index_)].id;
    std::string text;
    if (const auto found = window_.connected().find(id); found != window_.connected().end())
      text = connection_status_text(found->second);
    else if (const auto lost = window_.reconnecting().find(id); lost != window_.reconnecting().end())
      text = lost->second.empty() ? std::string(reconnecting_text) : lost->second + " " + reconnecting_text;
    else
      return std::nullopt;
    const int grow = scale(5, dpi_of(*this));
    // A negative inset enlarges the area, because the dot alone is a small target. On a card 384
    // wide at 96 dpi the dot is 322 to 331 across and 44 to 53 down; the area becomes 317 to 336
    // and 39 to 58.
    const ui::Rect area = connected_dot_rect(bounds().width(), dpi_of(*this)).inset(-grow);
    if (!area.contains(local)) return std::nullopt;
    return ui::Tooltip{text, area};
  }

 private:
  ClientWindow& window_;
  int index_;
};

// The search box's frame: a rounded field with a globe, holding the text field.
class SearchFrame : public ui::View {
 public:
  void paint(ui::Canvas& canvas) override {
    const int dpi = dpi_of(*this);
    const ui::Rect all = local_bounds();
    canvas.fill_rect(all, color(ThemeColor::Window));
    canvas.rounded_rect(all, scale(16, dpi), color(ThemeColor::Surface), ui::Pen{color(ThemeColor::Border), 1});
    draw_globe_glyph(canvas, ui::Rect::from_size(scale(12, dpi), (all.height() - scale(16, dpi)) / 2, scale(16, dpi), scale(16, dpi)),
                     color(ThemeColor::SecondaryText), dpi);
  }
};

}  // namespace

// ---------------------------------------------------------------- building

void ClientWindow::build_views() {
  ui::View& root = window_->root();
  ui::Backend& backend = ui_backend();
  Views& v = *views_;
  // For buttons that take part in keyboard focus. The title-bar buttons have their own helper
  // below.
  const auto button = [&root](std::string text) -> ui::Button& {
    auto& b = root.emplace_child<ui::Button>(std::move(text));
    b.set_focusable(true);
    return b;
  };

  // The order of creation is the order of stacking: the frame lies under the rest, the page layer
  // above it, and the resize edges are made last so they lie on top. Moving a line here changes
  // which view gets a press where two overlap.
  v.frame = &root.emplace_child<FrameView>(*this);
  v.pages = &root.emplace_child<LayerView>();
  v.server_list = &root.emplace_child<ServerListView>(*this);
  v.server_list->set_visible(false);

  v.add_button = &button("+ Add Server");
  // The painters read keyboard_cues_ anew at each paint, so focus frames appear after the key
  // handler below sets it and repaints.
  v.add_button->set_painter([this](ui::Canvas& c, const ui::Button& b) { paint_text_button(c, b, ButtonStyle::Primary, keyboard_cues_); });
  v.add_button->set_on_click([this] { edit_server({}); });
  v.gateways_button = &button("Show gateways");
  v.gateways_button->set_painter([this](ui::Canvas& c, const ui::Button& b) { paint_text_button(c, b, ButtonStyle::Plain, keyboard_cues_); });
  v.gateways_button->set_on_click([this] { toggle_gateways(); });
  v.fetch_button = &button("Fetch from another device");
  v.fetch_button->set_painter([this](ui::Canvas& c, const ui::Button& b) { paint_text_button(c, b, ButtonStyle::Plain, keyboard_cues_); });
  v.fetch_button->set_on_click([this] { fetch_access(); });

  v.search_frame = &root.emplace_child<SearchFrame>();
  v.search_frame->set_accessible_name("Search endpoints on connected servers");
  v.search_frame->set_visible(false);
  v.search_edit = &static_cast<ui::TextField&>(v.search_frame->add_child(backend.create_text_field({})));
  v.search_edit->set_placeholder("Search endpoints on connected servers");
  v.search_edit->set_tooltip("Search endpoints on connected servers (Ctrl+L)");
  v.search_edit->set_focusable(true);
  v.search_edit->set_key_filter([this](const ui::KeyEvent& key) { return search_key(key); });
  v.search_edit->set_on_change([this] { search_changed(); });
  // Used by callbacks that can run after the window object is gone, such as posted work.
  // weak_from_this needs a shared owner to exist already, so build_views cannot be called from the
  // constructor.
  std::weak_ptr<ClientWindow> weak_window = weak_from_this();
  v.search_edit->set_on_focus([weak_window](bool) {
    // After the focus change has settled: the field may be losing it to the popup's owner.
    post_to_ui([weak_window] {
      if (auto self = weak_window.lock(); self && self->has_window()) self->search_focus_changed();
    });
  });
  search_suggestions_.anchor = v.search_edit;
  // The suggestions ask for their sources through this call, not from a stored list, so servers
  // connected since then are found. A window that is gone gives an empty list.
  search_suggestions_.sources_provider = [weak_window] {
    auto self = weak_window.lock();
    return self ? self->search_sources() : std::vector<EndpointSuggestionSource>{};
  };
  search_suggestions_.on_choose = [weak_window](const EndpointSuggestion& row) {
    if (auto self = weak_window.lock()) self->search_chosen(row);
  };

  v.servers_button = &button("Servers");
  v.servers_button->set_tooltip("Servers");
  v.servers_button->set_painter([this](ui::Canvas& c, const ui::Button& b) {
    ItemState state = item_state(b);
    state.hide_focus = !keyboard_cues_;
    draw_servers_button(c, b.local_bounds(), dpi_of(b), WindowFonts(dpi_of(b)).regular, state, b.hot());
  });
  v.servers_button->set_on_click([this] {
    close_fetch_page(true);
    open_first_tab();
    focus_card();
  });

  v.tab_strip = &root.emplace_child<TabStripView>(*this);
  v.tab_strip->set_visible(false);

  v.new_tab_button = &button("New tab");
  v.new_tab_button->set_tooltip("New tab (Ctrl+T)");
  v.new_tab_button->set_painter([this](ui::Canvas& c, const ui::Button& b) { paint_new_tab_button(c, b, keyboard_cues_); });
  v.new_tab_button->set_on_click([this] { new_tab(); });

  v.menu_button = &button("···");
  v.menu_button->set_tooltip("Downloads, printing, zoom, and shortcuts");
  v.menu_button->set_painter([this](ui::Canvas& c, const ui::Button& b) { paint_text_button(c, b, ButtonStyle::Flat, keyboard_cues_); });
  v.menu_button->set_on_click([this] { window_menu(); });

  const auto caption = [&](const char* text, CaptionGlyph glyph) -> ui::Button& {
    auto& b = root.emplace_child<ui::Button>(text);
    b.set_focusable(false);  // the title bar's own buttons are no tab stops, as on every desktop
    b.set_painter([this, glyph](ui::Canvas& c, const ui::Button& self) {
      // The state is read when painting, so the one button changes between its maximize and
      // restore glyphs by itself. window_ is tested because it can be empty.
      paint_caption_button(c, self, glyph, window_ && window_->is_maximized());
    });
    return b;
  };
  v.minimize_button = &caption("Minimize", CaptionGlyph::Minimize);
  v.minimize_button->set_on_click([this] { window_->minimize(); });
  v.maximize_button = &caption("Maximize", CaptionGlyph::Maximize);
  v.maximize_button->set_on_click([this] {
    if (window_->is_maximized())
      window_->restore();
    else
      window_->maximize();
    // layout also changes the button's text between Maximize and Restore, which is the reason for
    // calling it here.
    layout();
  });
  v.close_button = &caption("Close", CaptionGlyph::Close);
  v.close_button->set_on_click([this] {
    std::weak_ptr<ClientWindow> weak = weak_from_this();
    // Closing destroys the button's own view tree: not from inside its click.
    post_to_ui([weak] {
      if (auto self = weak.lock()) self->close_window();
    });
  });

  build_find_bar();
  v.edges = &root.emplace_child<EdgeView>(*this);

  window_->host().set_key_handler([this](const ui::KeyEvent& key) {
    // Focus frames show once the keyboard is in use, as on other desktops.
    if (!keyboard_cues_) {
      keyboard_cues_ = true;
      window_->root().invalidate();
    }
    // The window's own shortcuts come before the page's, so a page cannot take over a combination
    // that window_shortcut knows. The page is then held by a shared pointer for the length of its
    // call, in case the shortcut drops it from the tab.
    if (shortcut(key)) return true;
    if (active_tab_ >= 0 && active_tab_ < static_cast<int>(tabs_.size())) {
      if (auto page = tabs_[static_cast<std::size_t>(active_tab_)].current; page && page->shortcut(key)) return true;
    }
    return false;
  });
}

// ---------------------------------------------------------------- layout

void ClientWindow::layout() {
  if (!window_ || !window_->is_open()) return;
  Views& v = *views_;
  const ui::Size client = window_->client_size();
  const int dpi = window_->dpi();
  const auto s = [dpi](int value) { return scale(value, dpi); };
  // Later steps in this method, the tab strip's hit test and the search box read this stored
  // result, so it has to be renewed before they run, and whenever the number of tabs changes.
  layout_ = layout_window(client, dpi, static_cast<int>(tabs_.size()), servers_.size(), !gateways_.empty());
  layout_tab_count_ = static_cast<int>(tabs_.size());
  const ui::Rect all{0, 0, client.width, client.height};
  v.frame->set_bounds(all);
  v.pages->set_bounds(all);
  v.edges->set_bounds(all);
  v.servers_button->set_bounds(layout_.servers_button);
  v.minimize_button->set_bounds(layout_.minimize_button);
  v.maximize_button->set_bounds(layout_.maximize_button);
  v.close_button->set_bounds(layout_.close_button);
  v.maximize_button->set_text(window_->is_maximized() ? "Restore" : "Maximize");
  v.tab_strip->set_bounds(layout_.tab_strip);
  v.new_tab_button->set_bounds(new_tab_button_rect(layout_, client, dpi, static_cast<int>(tabs_.size())));
  v.menu_button->set_bounds(layout_.menu_button);

  for (const Tab& tab : tabs_) {
    for (const auto& page : tab.live_pages()) {
      if (!page->window()) continue;
      page->set_toolbar_inset(layout_.toolbar_inset);
      // A hidden page, or one still connecting while the window waits for it, keeps just its
      // toolbar of 56 units; below that the server list shows through.
      const bool toolbar_only = page->hidden() || (connecting_ && page->connecting());
      // The height is counted from the page's own top, which lies under the tab strip. In a client
      // area 800 high at 96 dpi a shown page gets 756 with a strip and 800 without.
      page->set_window_region(toolbar_only ? s(56) : client.height - layout_.band, layout_.page_excluded);
      page->window()->set_bounds(layout_.page);
      page->layout();
    }
  }

  layout_find_bar();
  server_columns_ = layout_.columns;
  // The column count and the list's bounds must be set before layout_servers, which works out the
  // card places from both.
  v.server_list->set_bounds(layout_.server_list);
  layout_servers();
  v.gateways_button->set_bounds(layout_.gateways_button);
  v.add_button->set_bounds(layout_.add_button);
  v.fetch_button->set_bounds(layout_.fetch_button);
  if (fetch_page_ && fetch_page_->window)
    fetch_page_->window->set_bounds({0, s(56), client.width, std::max(client.height, s(56))});
  layout_search();
  window_->root().invalidate();
}

void ClientWindow::layout_servers() {
  Views& v = *views_;
  if (!v.server_list) return;
  const int dpi = window_ ? window_->dpi() : 96;
  const ui::Rect area = v.server_list->local_bounds();
  const int content = card_content_height(v.server_buttons.size(), server_columns_, dpi);
  // This is where the scroll position gets its limits; wheel, scroll bar, keys and card dragging
  // change it freely and then call here. With 1000 of content in a list 400 high it stays within 0
  // to 600. If the cards fit, the upper limit is 0 and the list returns to its top.
  server_scroll_ = std::clamp(server_scroll_, 0, std::max(0, content - area.height()));
  for (std::size_t i = 0; i < v.server_buttons.size(); ++i) {
    // The cards are moved, not the container, so a card scrolled out of sight has bounds above or
    // below the list's area.
    const CardRects r = card_rects(i, server_columns_, area.width(), server_scroll_, dpi);
    v.server_buttons[i]->set_bounds(r.card);
    if (i < v.action_buttons.size()) v.action_buttons[i]->set_bounds(r.action);
  }
  v.server_list->invalidate();
}

void ClientWindow::update_visibility() {
  if (!window_) return;
  Views& v = *views_;
  const bool tab_ok = active_tab_ >= 0 && active_tab_ < static_cast<int>(tabs_.size());
  // The fetch-access page takes the list's place while it is open.
  const bool list = tab_ok && showing_list() && !fetch_page_;
  v.server_list->set_visible(list);
  v.add_button->set_visible(list);
  v.fetch_button->set_visible(list);
  v.gateways_button->set_visible(list && !gateways_.empty());
  // The window's Servers button is for a tab without a page. A tab with a page, even a hidden one,
  // has that page's toolbar in the same place.
  v.servers_button->set_visible(tab_ok && !tabs_[static_cast<std::size_t>(active_tab_)].current);
  // A full layout is done when the list appears or goes, not on each call. Otherwise the find bar
  // alone is placed again; the search box follows in both cases, because its conditions include
  // more than the list.
  if (list != list_shown_) {
    list_shown_ = list;
    layout();
  } else if (find_bar_open()) {
    layout_find_bar();
  }
  layout_search();
}

void ClientWindow::update_enabled() {
  Views& v = *views_;
  if (!v.add_button) return;
  v.add_button->set_enabled(!busy_);
  v.fetch_button->set_enabled(!busy_);
  v.gateways_button->set_enabled(!busy_);
  v.server_list->set_enabled(!busy_);
  // A gateway's card stays disabled even when the window is not busy, but its action button in the
  // next loop does not, so its menu can still be opened.
  for (std::size_t i = 0; i < v.server_buttons.size() && i < servers_.size(); ++i)
    v.server_buttons[i]->set_enabled(!busy_ && !servers_[i].gateway);
  for (ui::Button* b : v.action_buttons) b->set_enabled(!busy_);
  v.server_list->invalidate();
  v.add_button->invalidate();
  v.fetch_button->invalidate();
}

std::string ClientWindow::card_text(std::size_t index) const {
  if (index >= servers_.size()) return {};
  const Server& server = servers_[index];
  // The card's accessible name tells in words what the painting shows: name, kind, address and
  // state, for example "Web, Gateway, admin@host:2222". A connected server's status is preferred
  // to the reconnecting text, as in the tooltip.
  std::string text = server.name + (server.gateway ? ", Gateway, " : ", ") + card_detail(server);
  if (auto found = connected_.find(server.id); found != connected_.end())
    text += ", " + connection_status_text(found->second);
  else if (reconnecting_.count(server.id))
    text += std::string(", ") + reconnecting_text;
  return text;
}

void ClientWindow::rebuild_cards() {
  Views& v = *views_;
  if (!v.server_list) return;
  const bool tab_ok = active_tab_ >= 0 && active_tab_ < static_cast<int>(tabs_.size());
  v.gateways_button->set_visible(!gateways_.empty() && tab_ok && showing_list());
  v.gateways_button->set_text(show_gateways_ ? "Hide gateways" : "Show gateways");

  // The selection is carried over by id, since places in the list can change. The index is tested
  // against both the old cards and servers_, whose lengths can differ at this moment.
  std::string selected_id;
  if (selected_server_ >= 0 && selected_server_ < static_cast<int>(v.server_buttons.size()) &&
      selected_server_ < static_cast<int>(servers_.size()))
    selected_id = servers_[static_cast<std::size_t>(selected_server_)].id;
  v.server_list->remove_all_children();
  // Both vectors hold plain pointers to the children just removed, so they are emptied together
  // with them, before anything reads them again.
  v.server_buttons.clear();
  v.action_buttons.clear();
  // The first card is the fallback; the loop below puts the selection back if the remembered id is
  // still in the list.
  selected_server_ = 0;

  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (!selected_id.empty() && servers_[i].id == selected_id) selected_server_ = static_cast<int>(i);
    auto& card = v.server_list->emplace_child<CardButton>(*this, static_cast<int>(i), servers_[i].name);
    card.set_accessible_name(card_text(i));
    card.set_painter([this, i](ui::Canvas& c, const ui::Button& b) { paint_card(c, b, i, false); });
    card.set_on_click([this, i] {
      selected_server_ = static_cast<int>(i);
      open_selected_server();
    });
    v.server_buttons.push_back(&card);
  }
  // A second loop, so that the action buttons come after the cards and lie above them. An action
  // button's rectangle is inside its card's, and a card made later than it would be in its way.
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    auto& action = v.server_list->emplace_child<ui::Button>("Actions for " + servers_[i].name);
    action.set_focusable(true);
    action.set_painter([this, i](ui::Canvas& c, const ui::Button& b) { paint_card(c, b, i, true); });
    action.set_on_click([this, i] { server_menu(static_cast<int>(i)); });
    v.action_buttons.push_back(&action);
  }
  update_enabled();
  // The new buttons have no bounds until this runs. It also renews the layout for the new number
  // of servers, which decides the list's height.
  layout();
  if (window_) window_->root().invalidate();
  prepare_server(selected_server_);
}

void ClientWindow::paint_card(ui::Canvas& canvas, const ui::Button& item, std::size_t index, bool action) const {
  // The painter keeps the index from when the card was made, and a repaint may come after servers_
  // has become shorter.
  if (index >= servers_.size()) return;
  const Server& server = servers_[index];
  const int dpi = dpi_of(item);
  const auto s = [dpi](int v) { return scale(v, dpi); };
  const WindowFonts fonts(dpi);
  const ui::Rect r = item.local_bounds();
  // While a connection is being opened, its card alone keeps full colours; the others are drawn as
  // disabled through busy_ below.
  const bool current = connecting_ && server.id == connecting_server_id_;
  const bool dimmed = (busy_ && !current) || server.gateway;
  const ui::Button* card = views_->server_buttons.size() > index ? views_->server_buttons[index] : nullptr;
  const ui::Button* actions = views_->action_buttons.size() > index ? views_->action_buttons[index] : nullptr;
  // Card and action button are separate views painted by this same method, so both work out one
  // common hover state; otherwise the action button would stand out as a differently coloured
  // square. A gateway card reacts to its action button alone.
  const bool hot = !busy_ && ((!server.gateway && card && (card->hot() || card->pressed())) ||
                              (actions && actions->hot()));
  ThemeColor background, title, secondary, glyph;
  if (busy_ && !current) {
    background = ThemeColor::WindowBlend;
    title = secondary = ThemeColor::DisabledText;
    glyph = ThemeColor::LinkTint;
  } else {
    background = current ? ThemeColor::AccentTint : hot ? ThemeColor::Hover : ThemeColor::Panel;
    title = current ? ThemeColor::SelectedText : server.gateway ? ThemeColor::DisabledText : ThemeColor::Text;
    secondary = server.gateway ? ThemeColor::DisabledText : ThemeColor::SecondaryText;
    glyph = server.gateway ? ThemeColor::LinkTint : ThemeColor::Link;
  }
  const ui::Color back = color(background);
  // The action button lies on the card and fills its corners with the card's colour. The card lies
  // on the list and fills them with the window's colour.
  canvas.fill_rect(r, action ? back : color(ThemeColor::Window));
  canvas.rounded_rect(r, s(20), back, ui::Pen{current ? color(ThemeColor::LinkAlt) : back, 1});
  if (action) {
    draw_more_glyph(canvas, r, dpi, color(busy_ ? secondary : ThemeColor::Link));
    if (keyboard_cues_ && item.focused() && !busy_) canvas.focus_rect(r.inset(s(4)), color(ThemeColor::Text));
    return;
  }
  const ui::Color ink = color(glyph);
  // This machine gets a screen with a line under it. On a card 96 high at 96 dpi the drawing
  // starts at (96 - 26) / 2 = 35, the screen ends at 56 and the line is at 60.
  if (server.id == this_pc_server_id) {
    const int v = (r.height() - s(26)) / 2;
    const ui::Pen pen{ink, std::max(1, s(2))};
    canvas.rounded_rect({s(22), v, s(50), v + s(21)}, 0, std::nullopt, pen);
    canvas.line({s(19), v + s(25)}, {s(53), v + s(25)}, pen);
  } else if (!draw_server_mark(canvas, {s(22), (r.height() - s(28)) / 2, s(50), (r.height() + s(28)) / 2}, server.icon,
                               dpi, ink, color(title), back, dimmed)) {
    // Reached when draw_server_mark returns false. Three slabs, each 6 high and 9 apart, cover 0
    // to 6, 9 to 15 and 18 to 24, and a small gap in the card's own colour marks each one's lamp.
    const int v = (r.height() - s(26)) / 2;
    for (int k = 0; k < 3; ++k) {
      canvas.fill_rect({s(22), v + s(9 * k), s(50), v + s(9 * k + 6)}, ink);
      canvas.fill_rect({s(25), v + s(9 * k + 2), s(28), v + s(9 * k + 4)}, back);
    }
  }
  // Ends the text 12 units before the action button, which starts 52 from the right edge. With a
  // dot, which starts 62 from that edge, the text ends at 68 instead, leaving 6 between them.
  int text_right = r.right - s(64);
  const bool reconnecting = reconnecting_.count(server.id) != 0;
  if (connected_.count(server.id) || reconnecting) {
    canvas.ellipse(connected_dot_rect(r.width(), dpi), color(reconnecting ? ThemeColor::Warning : ThemeColor::Success),
                   std::nullopt);
    text_right = r.right - s(68);
  }
  const unsigned flags = ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis;
  // On a card too narrow for text between the mark and the buttons nothing is written, as the
  // rectangles would be empty or reversed.
  if (text_right > s(66)) {
    const bool gw = server.gateway;
    canvas.draw_text(server.name, {s(66), s(gw ? 10 : 22), text_right, s(gw ? 37 : 49)}, fonts.title, color(title), flags);
    if (gw) canvas.draw_text("Gateway", {s(66), s(36), text_right, s(59)}, fonts.detail, color(secondary), flags);
    // While the connection is made again the card says so where it says how
    // the server is reached.
    const ui::Rect detail{s(66), s(gw ? 59 : 49), text_right, s(gw ? 86 : 76)};
    // While another server is being opened the card is dimmed, and a warning colour would break
    // that, so the address is shown in its place.
    if (reconnecting && !(busy_ && !current))
      canvas.draw_text(reconnecting_text, detail, ui::Font{fonts.detail.role, fonts.detail.pixel_size, 600},
                       color(ThemeColor::Warning), flags);
    else
      canvas.draw_text(card_detail(server), detail, fonts.detail, color(secondary), flags);
  }
  if (keyboard_cues_ && item.focused() && !busy_) canvas.focus_rect(r.inset(s(4)), color(ThemeColor::Text));
}

// ---------------------------------------------------------------- search box

void ClientWindow::layout_search() {
  Views& v = *views_;
  if (!v.search_frame || !window_) return;
  const bool tab_ok = active_tab_ >= 0 && active_tab_ < static_cast<int>(tabs_.size());
  const std::shared_ptr<Page> page = tab_ok ? tabs_[static_cast<std::size_t>(active_tab_)].current : nullptr;
  // The box belongs to the server list of a tab and needs a connected server to search. A hidden
  // page counts as the list being shown; an open fetch page takes the list's place and so rules
  // the box out.
  const bool show = has_window() && !connected_.empty() && tab_ok && (!page || page->hidden()) && !fetch_page_;
  if (show) {
    const int dpi = window_->dpi();
    // With a page window the box starts after the page's own server group; -1 tells
    // search_box_rect to start after the window's Servers button.
    const int group_right = page && page->window() ? page->server_rect().right : -1;
    const ui::Rect box = search_box_rect(window_->client_size(), dpi, layout_.band, group_right);
    v.search_frame->set_bounds(box);
    v.search_frame->set_visible(true);
    // These bounds count from the frame's corner. The text starts at 40, past the globe that ends
    // at 28, and stops 12 before the right end: in a frame 400 wide at 96 dpi it runs from 40 to
    // 388.
    v.search_edit->set_bounds(
        ui::Rect::from_size(scale(40, dpi), scale(8, dpi), std::max(0, box.width() - scale(52, dpi)), scale(22, dpi)));
    v.search_edit->set_font(detail::WindowFonts(dpi).regular);
    return;
  }
  // The clearing below is done once, when the box goes from visible to hidden, and not at each
  // layout after that.
  if (!v.search_frame->visible()) return;
  // Read before the box is hidden, since hiding a view can take its focus away. If the list is
  // still there the focus then goes to a card instead of getting lost.
  const bool had_focus = v.search_edit->focused();
  search_suggestions_.hide();
  v.search_frame->set_visible(false);
  v.search_edit->set_text({});
  if (had_focus && showing_list()) focus_card();
}

void ClientWindow::focus_search() {
  const bool tab_ok = active_tab_ >= 0 && active_tab_ < static_cast<int>(tabs_.size());
  if (!has_window() || connected_.empty() || !tab_ok) return;
  const auto& page = tabs_[static_cast<std::size_t>(active_tab_)].current;
  if (page && !page->hidden()) return;
  // Makes sure the box is visible and in place before it gets the focus.
  layout_search();
  views_->search_edit->focus();
  views_->search_edit->select_all();
}

bool ClientWindow::search_key(const ui::KeyEvent& key) {
  try {
    switch (key.key) {
      case ui::Key::Up:
      case ui::Key::Down:
        // If the suggestions have no selection to move, the key goes on to the window's shortcuts
        // at the end.
        if (search_suggestions_.move_selection(key.key == ui::Key::Down ? 1 : -1)) return true;
        break;
      case ui::Key::Escape:
        if (!key.modifiers) {
          // Escape works in two steps: the first closes the open suggestions and keeps the text,
          // the next one clears the text and goes back to the cards.
          if (search_suggestions_.visible()) {
            search_suggestions_.hide();
          } else {
            views_->search_edit->set_text({});
            focus_card();
          }
          return true;
        }
        break;
      case ui::Key::Enter:
        if (!key.modifiers) {
          if (!search_suggestions_.choose_selected()) ui_backend().bell();
          return true;
        }
        break;
      default:
        break;
    }
    return shortcut(key);
  } catch (const std::exception& error) {
    // The error ends here and does not pass through the key dispatch that called this filter. The
    // key counts as handled, so it is not processed a second time.
    show_error_box(error.what());
    return true;
  }
}

void ClientWindow::search_changed() {
  try {
    search_suggestions_.anchor_rect = views_->search_edit->local_bounds();
    // The suggestions must have begun before they can be filtered; while they are active another
    // key stroke just filters again.
    if (!search_suggestions_.active) search_suggestions_.begin(true);
    search_suggestions_.filter(views_->search_edit->text());
  } catch (const std::exception& error) {
    show_error_box(error.what());
  }
}

void ClientWindow::search_focus_changed() {
  // Runs later than the focus event that posted it, so it asks for the focus as it is now and not
  // as the event reported it. A focus that left and came back in between does not close the
  // suggestions.
  if (!views_->search_edit->focused()) {
    search_suggestions_.hide();
    return;
  }
  search_suggestions_.anchor_rect = views_->search_edit->local_bounds();
  if (search_suggestions_.active) return;
  search_suggestions_.begin(true);
  const std::string text = views_->search_edit->text();
  // Text left over from before is filtered again at once; blank text is not used as a filter.
  if (!trim(text).empty()) search_suggestions_.filter(text);
}

std::vector<EndpointSuggestionSource> ClientWindow::search_sources() const {
  std::vector<EndpointSuggestionSource> out;
  for (const ConnectedServer& c : connected_servers())
    out.push_back({c.server.id, c.server.name, {}, SessionOfPage::of(c.connection)});
  return out;
}

void ClientWindow::search_chosen(const EndpointSuggestion& row) {
  // The row was made earlier and its server may have disconnected since, so it is looked up again
  // by id among the servers connected now. If it is gone, or the list is no longer shown, a bell
  // is the answer.
  const auto servers = connected_servers();
  const auto found = std::find_if(servers.begin(), servers.end(),
                                  [&](const ConnectedServer& c) { return c.server.id == row.server_id; });
  if (found == servers.end() || destroyed_ || !has_window() || fetch_page_ || connected_.empty() ||
      !showing_list()) {
    ui_backend().bell();
    return;
  }
  // Copied, so that open_server does not depend on the list it was found in.
  const Server server = found->server;
  views_->search_edit->set_text({});
  try {
    auto page = open_server(server, false);
    if (!page) {
      ui_backend().bell();
      return;
    }
    // The page is opened first and told its address afterwards, so a failed opening leaves no
    // address behind.
    page->set_initial_url(row.entry.url);
  } catch (const std::exception& error) {
    show_error_box(error.what());
  }
}

void ClientWindow::focus_card() {
  Views& v = *views_;
  if (!v.server_buttons.empty()) {
    // The selected index can lie beyond the present cards, so it is clamped. The test for an empty
    // list above is needed for that too: clamp requires its upper limit not to be below the lower
    // one, and with no cards it would be -1.
    const int index = std::clamp(selected_server_, 0, static_cast<int>(v.server_buttons.size()) - 1);
    v.server_buttons[static_cast<std::size_t>(index)]->focus();
  } else if (v.add_button) {
    v.add_button->focus();
  }
}

// ---------------------------------------------------------------- keys on cards

void ClientWindow::on_card_key(int index, const ui::KeyEvent& key, bool& handled) {
  int target = -1;
  switch (key.key) {
    case ui::Key::Escape:
      // Escape is taken just while a card is held; otherwise it is left unhandled for others to
      // use.
      if (drag_source_ != -1) {
        cancel_card_drag();
        handled = true;
      }
      return;
    case ui::Key::Left: target = index - 1; break;
    case ui::Key::Right: target = index + 1; break;
    // Cards run row by row, so up and down step by the number of columns: with two columns, card 3
    // goes up to 1 and down to 5.
    case ui::Key::Up: target = index - server_columns_; break;
    case ui::Key::Down: target = index + server_columns_; break;
    case ui::Key::F10:
      if (key.modifiers & ui::modifier::shift) {
        server_menu(index);
        handled = true;
      }
      return;
    case ui::Key::ContextMenu:
      server_menu(index);
      handled = true;
      return;
    case ui::Key::Delete:
      if (index < static_cast<int>(servers_.size()) &&
          servers_[static_cast<std::size_t>(index)].id != this_pc_server_id) {
        selected_server_ = index;
        remove_selected_server();
      }
      // Delete counts as handled even on this machine's own card, which cannot be removed.
      handled = true;
      return;
    default:
      return;
  }
  // Arrow keys are handled even when there is no card in that direction, so at the end of the list
  // they do not go on to the button.
  handled = true;
  if (target == index || target < 0 || target >= static_cast<int>(views_->server_buttons.size())) return;
  // With Alt the card itself moves to the target place; without it the selection moves.
  if (key.modifiers & ui::modifier::alt) {
    reorder_server(index, target);
    return;
  }
  selected_server_ = target;
  // Puts the target's row at the top of the list; layout_servers then limits it, so rows near the
  // end stay further down. This comes before the focus so that the card is in view when it gets
  // it.
  server_scroll_ = (target / std::max(server_columns_, 1)) * scale(card_pitch, window_ ? window_->dpi() : 96);
  layout_servers();
  views_->server_buttons[static_cast<std::size_t>(target)]->focus();
}

// ---------------------------------------------------------------- dragging cards

bool ClientWindow::card_drag(int index, const ui::MouseEvent& event, const ui::View& card) {
  using Kind = ui::MouseEvent::Kind;
  ui::View& list = *views_->server_list;
  const int dpi = window_ ? window_->dpi() : 96;
  if (event.kind == Kind::Down && event.button == ui::MouseButton::Left) {
    drag_source_ = drag_target_ = index;
    dragging_ = drop_after_ = false;
    // Kept in host coordinates, because the card itself moves under the pointer when the list
    // scrolls during the drag.
    drag_origin_ = card.to_host(event.position);
    return false;  // the button presses as usual
  }
  if (event.kind == Kind::Move && drag_source_ != -1) {
    const ui::Point at = card.to_host(event.position);
    if (!dragging_) {
      const int threshold = scale(4, dpi);
      // Up to 4 units in both directions still count as a click, so a slightly unsteady press
      // opens the server and does not move its card.
      if (std::abs(at.x - drag_origin_.x) <= threshold && std::abs(at.y - drag_origin_.y) <= threshold) return false;
      dragging_ = true;
    }
    const ui::Point p = list.from_host(at);
    const ui::Rect area = list.local_bounds();
    // Near the upper or lower edge the list scrolls by 12 with each move event; a pointer held
    // still does not scroll it.
    if (p.y < 20)
      server_scroll_ -= 12;
    else if (p.y > area.height() - 20)
      server_scroll_ += 12;
    // Must come before the target is worked out: it clamps the scroll position used for the row
    // and moves the cards whose bounds are read below.
    layout_servers();
    const int cards = static_cast<int>(views_->server_buttons.size());
    const int columns = std::max(server_columns_, 1);
    const int row = std::max(0, (p.y + server_scroll_) / scale(card_pitch, dpi));
    // The share of the width picks the column: at 500 of 800 with two columns, 2 * 500 / 800 gives
    // 1. The pointer may be outside the list during a drag, hence the clamp here and on the
    // target.
    const int column = std::clamp(columns * p.x / std::max(area.width(), 1), 0, columns - 1);
    drag_target_ = std::clamp(column + columns * row, 0, std::max(cards - 1, 0));
    const ui::Rect target = views_->server_buttons.empty()
                                ? ui::Rect{}
                                : views_->server_buttons[static_cast<std::size_t>(drag_target_)]->bounds();
    // Two columns put neighbours side by side, so the card's left or right half decides; in one
    // column it is the upper or lower half.
    drop_after_ = columns == 2 ? p.x > (target.left + target.right) / 2 : p.y > (target.top + target.bottom) / 2;
    list.invalidate();
    return true;
  }
  if (event.kind == Kind::Up && event.button == ui::MouseButton::Left && drag_source_ != -1) {
    // The state is copied and reset before reorder_server, so whatever that call repaints or
    // rebuilds no longer sees a drag going on.
    const int source = drag_source_, target = drag_target_;
    const bool after = drop_after_, dragged = dragging_;
    drag_source_ = -1;
    dragging_ = false;
    if (!dragged) return false;  // a click
    list.invalidate();
    reorder_server(source, drop_position(source, target, after));
    return true;
  }
  return false;
}

void ClientWindow::cancel_card_drag() {
  // With the source at -1, later moves and the release are no longer taken as part of a drag.
  drag_source_ = -1;
  dragging_ = false;
  views_->server_list->invalidate();
}

void ClientWindow::paint_insertion_bar(ui::Canvas& canvas) const {
  if (!dragging_ || drag_target_ < 0 || drag_target_ >= static_cast<int>(views_->server_buttons.size())) return;
  const ui::Rect card = views_->server_buttons[static_cast<std::size_t>(drag_target_)]->bounds();
  const ui::Rect area = views_->server_list->local_bounds();
  const ui::Color ink = color(ThemeColor::Link);
  const int dpi = window_ ? window_->dpi() : 96;
  if (server_columns_ < 2) {
    const int y = std::clamp(drop_after_ ? card.bottom + scale(8, dpi) : card.top - scale(8, dpi), 2, area.height() - 2);
    canvas.fill_rect({card.left + scale(6, dpi), y - 1, card.right - scale(6, dpi), y + 2}, ink);
  } else {
    // The bar is 3 pixels wide in the middle of the 16 unit gap. At 96 dpi in a list 800 wide,
    // after the left card is 392 + 8 = 400 and before the right one is 408 - 8 = 400, so both ways
    // of naming a place show the same bar. The clamp keeps it visible at the list's edges.
    const int x = std::clamp(drop_after_ ? card.right + scale(8, dpi) : card.left - scale(8, dpi), 2, area.width() - 2);
    canvas.fill_rect({x - 1, card.top + scale(6, dpi), x + 2, card.bottom - scale(6, dpi)}, ink);
  }
}

// ---------------------------------------------------------------- tab menu

void ClientWindow::tab_menu(int index, ui::Point at) {
  if (!has_window() || index < 0 || index >= static_cast<int>(tabs_.size())) return;
  auto items = tab_menu_items(index, static_cast<int>(tabs_.size()));
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  ui_backend().popup_menu(*window_, ui::Rect::from_size(at.x, at.y, 1, 1), std::move(items), [weak, index](int chosen) {
    auto self = weak.lock();
    // The choice may come after the menu has been open for a while, so the window and the index
    // are checked again.
    if (!self || !self->has_window() || index >= static_cast<int>(self->tabs_.size())) return;
    switch (chosen) {
      case tab_command::duplicate: self->duplicate_tab(index); break;
      case tab_command::close: self->close_tab(index); break;
      case tab_command::close_others:
        // Goes from the last tab to the first, so closing one does not change the places of those
        // still to come: with four tabs and index 1 it closes 3, 2 and then 0. The window is asked
        // each time, because closing a tab may close it.
        for (int i = static_cast<int>(self->tabs_.size()) - 1; i >= 0 && self->has_window(); --i)
          if (i != index) self->close_tab(i);
        break;
      case tab_command::close_right:
        // Counts on close_tab taking the tab out of tabs_ before it returns, since the loop's end
        // depends on the new size.
        while (self->has_window() && static_cast<int>(self->tabs_.size()) > index + 1)
          self->close_tab(static_cast<int>(self->tabs_.size()) - 1);
        break;
      default: break;
    }
  });
}

// ---------------------------------------------------------------- shortcuts

bool ClientWindow::shortcut(const ui::KeyEvent& key) {
  const Shortcut found = window_shortcut(key, showing_list(), fetch_page_ != nullptr);
  if (found.action == ShortcutAction::None) return false;
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  // The key is claimed now but acted on later: the action may close the tab or window whose view
  // is still handling this key.
  post_to_ui([weak, found] {
    if (auto self = weak.lock()) self->run_shortcut(found);
  });
  return true;
}

void ClientWindow::run_shortcut(const Shortcut& shortcut) {
  // Time has passed since the key was pressed, so the window and its tabs are checked again. A
  // count above zero is also needed for the remainders below.
  if (!has_window() || tabs_.empty()) return;
  const int count = static_cast<int>(tabs_.size());
  switch (shortcut.action) {
    case ShortcutAction::FocusSearch:
      if (connected_.empty() || !showing_list())
        ui_backend().bell();
      else
        focus_search();
      break;
    case ShortcutAction::NewTab: new_tab(); break;
    case ShortcutAction::ReopenClosedTab: reopen_closed_tab(); break;
    case ShortcutAction::DuplicateTab: duplicate_tab(active_tab_); break;
    case ShortcutAction::CloseTab: close_tab(active_tab_); break;
    case ShortcutAction::NewWindow: new_window(); break;
    case ShortcutAction::NextTab: select_tab((active_tab_ + 1) % count, true); break;
    // Adding the count first avoids a negative remainder: from tab 0 of 3 this gives (0 + 3 - 1) %
    // 3 = 2, the last tab.
    case ShortcutAction::PreviousTab: select_tab((active_tab_ + count - 1) % count, true); break;
    case ShortcutAction::SelectDigit: {
      const int index = tab_for_digit(shortcut.digit, static_cast<unsigned>(count));
      // A negative index means that no tab answers to the digit; pressing the present tab's own
      // digit does nothing.
      if (index >= 0 && index != active_tab_) select_tab(index, true);
      break;
    }
    case ShortcutAction::FindInPage: open_find_bar(); break;
    case ShortcutAction::Downloads:
      if (auto page = current_page(); page && page->web_view() && page->can_show_downloads())
        page->show_downloads();
      else
        ui_backend().bell();
      break;
    case ShortcutAction::None: break;
  }
}

}  // namespace tc
