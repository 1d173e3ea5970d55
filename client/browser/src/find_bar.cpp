// Find in page: a bar under the current page with a text field, the number
// of matches, Previous, Next and Close. It searches through the page's web
// view and ends its search when it closes or the tab shows something else.
#include <algorithm>
#include <string>

#include "tc/client_window.hpp"
#include "tc/client_window_views.hpp"
#include "tc/ui.hpp"
#include "tc/web/web_view.hpp"
#include "window_internal.hpp"

namespace tc {

namespace {

using ui::scale;

// A view that has no host has no dpi to ask for, so 96 stands in and sizes can still be worked
// out.
int dpi_of(const ui::View& view) { return view.host() ? view.host()->dpi() : 96; }

enum class FindGlyph { Up, Down, Close };

// Paints in layers: the bar's own surface, a rounded patch while the button is hot or pressed,
// then the glyph as plain strokes around the centre. Pressed wins over hover when both hold.
void paint_find_button(ui::Canvas& canvas, const ui::Button& button, FindGlyph glyph) {
  const int dpi = dpi_of(button);
  const ui::Rect item = button.local_bounds();
  const bool enabled = button.enabled_in_tree();
  canvas.fill_rect(item, theme_color(ThemeColor::Surface));
  if (button.hot() || button.pressed())
    canvas.rounded_rect(item, scale(8, dpi), theme_color(button.pressed() ? ThemeColor::Pressed : ThemeColor::Hover),
                        std::nullopt);
  // The division is in whole numbers, so a scaled 2 gives a pen of 2, a scaled 3 also gives 2 and
  // a scaled 4 gives 3.
  const ui::Pen pen{theme_color(enabled ? ThemeColor::Text : ThemeColor::DisabledText), std::max(1, scale(2, dpi) / 2 + 1),
                    ui::LineCap::Round, true};
  const int cx = (item.left + item.right) / 2, cy = (item.top + item.bottom) / 2, k = scale(5, dpi);
  switch (glyph) {
    case FindGlyph::Up: {
      // With k at 5, k / 2 is 2: the arrow is 10 wide and 4 high, its tip 2 above the centre. Down
      // mirrors it.
      const ui::Point points[] = {{cx - k, cy + k / 2}, {cx, cy - k / 2}, {cx + k, cy + k / 2}};
      canvas.polyline(points, pen);
      break;
    }
    case FindGlyph::Down: {
      const ui::Point points[] = {{cx - k, cy - k / 2}, {cx, cy + k / 2}, {cx + k, cy - k / 2}};
      canvas.polyline(points, pen);
      break;
    }
    case FindGlyph::Close:
      canvas.line({cx - k + 1, cy - k + 1}, {cx + k - 1, cy + k - 1}, pen);
      canvas.line({cx + k - 1, cy - k + 1}, {cx - k + 1, cy + k - 1}, pen);
      break;
  }
}

// The bar's background, its top border and the number of matches.
class FindBarView : public ui::View {
 public:
  // The status is held by reference, not copied. The window rewrites its find_status_ and
  // invalidates the bar, and the next paint shows the new text, so that string must outlive this
  // view.
  explicit FindBarView(const std::string& status) : status_(status) { set_accessible_name("Find in page"); }
  void paint(ui::Canvas& canvas) override {
    const int dpi = dpi_of(*this);
    const ui::Rect all = local_bounds();
    canvas.fill_rect(all, theme_color(ThemeColor::Surface));
    canvas.fill_rect({all.left, all.top, all.right, all.top + 1}, theme_color(ThemeColor::Border));
    // This is just the frame around the text field. layout_find_bar puts the real field inside it,
    // 8 in from each side and 3 from top and bottom: 12 + 8 = 20, 280 - 16 = 264. Change both
    // places together.
    const ui::Rect field = ui::Rect::from_size(scale(12, dpi), scale(6, dpi), scale(280, dpi), scale(28, dpi));
    canvas.rounded_rect(field, scale(8, dpi), theme_color(ThemeColor::Window),
                        ui::Pen{theme_color(ThemeColor::Border), 1});
    // The text stops 120 short of the right edge because the buttons take up 8 + 3 * 32 + 12 = 116
    // there.
    canvas.draw_text(status_, {field.right + scale(12, dpi), all.top, all.right - scale(120, dpi), all.bottom},
                     detail::WindowFonts(dpi).detail, theme_color(ThemeColor::SecondaryText),
                     ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis);
  }

 private:
  const std::string& status_;
};

// The frame's 28 plus 6 above and 6 below it.
int find_bar_height(int dpi) { return scale(40, dpi); }

}  // namespace

void ClientWindow::build_find_bar() {
  Views& v = *views_;
  v.find_bar = &window_->root().emplace_child<FindBarView>(find_status_);
  // The bar starts hidden; layout_find_bar shows it once find_page_ is set.
  v.find_bar->set_visible(false);
  v.find_edit = &static_cast<ui::TextField&>(v.find_bar->add_child(ui_backend().create_text_field({})));
  v.find_edit->set_placeholder("Find in page");
  v.find_edit->set_focusable(true);
  // Each edit starts a new search, which is why Next and Previous can rely on the view already
  // searching for the field's text.
  v.find_edit->set_on_change([this] { find_in_page(false, false); });
  v.find_edit->set_key_filter([this](const ui::KeyEvent& key) { return find_key(key); });
  const auto button = [&](const char* text, FindGlyph glyph) -> ui::Button& {
    auto& b = v.find_bar->emplace_child<ui::Button>(text);
    b.set_tooltip(text);
    // The glyph is captured by value, since the painter runs long after this helper has returned.
    b.set_painter([glyph](ui::Canvas& c, const ui::Button& self) { paint_find_button(c, self, glyph); });
    return b;
  };
  v.find_previous = &button("Previous match (Shift+Enter)", FindGlyph::Up);
  v.find_previous->set_on_click([this] { find_in_page(true, true); });
  v.find_next = &button("Next match (Enter)", FindGlyph::Down);
  v.find_next->set_on_click([this] { find_in_page(true, false); });
  v.find_close = &button("Close find bar (Esc)", FindGlyph::Close);
  // The close is posted instead of being done inside the button's own click. The window may be
  // gone when it runs, hence the weak pointer and the second check.
  v.find_close->set_on_click([this] {
    std::weak_ptr<ClientWindow> weak = weak_from_this();
    post_to_ui([weak] {
      if (auto self = weak.lock(); self && self->has_window()) self->close_find_bar();
    });
  });
}

void ClientWindow::open_find_bar() {
  const std::shared_ptr<Page> page = current_page();
  if (!has_window() || !page || page->hidden() || !page->web_view()) {
    ui_backend().bell();
    return;
  }
  // The old page's search must end while find_page_ still names it; after the assignment below
  // nothing here would reach that page.
  if (find_page_ && find_page_ != page) close_find_bar();
  // Set before layout, because layout_find_bar keeps the bar hidden while this is null. Focus then
  // goes to a field that is already in place.
  find_page_ = page;
  layout();
  Views& v = *views_;
  v.find_edit->focus();
  v.find_edit->select_all();
  // Text left from an earlier search is looked for at once in this page.
  if (!v.find_edit->text().empty()) find_in_page(false, false);
}

void ClientWindow::close_find_bar() {
  if (!find_page_) return;
  // The local pointer keeps the page for the steps below, while find_page_ is already null when
  // layout runs, so the bar gets hidden.
  const std::shared_ptr<Page> page = std::move(find_page_);
  find_page_ = nullptr;
  find_status_.clear();
  if (web::WebView* view = page->web_view()) view->end_find();
  layout();
  // Focus goes back just to a page still in front; after a tab change it would otherwise be pulled
  // to the wrong one.
  if (page == current_page() && !page->hidden()) page->focus();
}

// Without `again` this starts a new search for the field's text; with it, the current search moves
// one match, and `backwards` counts in that case alone.
void ClientWindow::find_in_page(bool again, bool backwards) {
  if (!find_page_) return;
  web::WebView* view = find_page_->web_view();
  if (!view) return;
  const std::string text = views_->find_edit->text();
  // Tested before `again`, so Enter in an empty field also ends the search instead of moving
  // through old matches.
  if (text.empty()) {
    view->end_find();
    find_status_.clear();
    views_->find_bar->invalidate();
    return;
  }
  // Moving between matches leaves the shown count as it is.
  if (again) {
    if (backwards)
      view->find_previous();
    else
      view->find_next();
    return;
  }
  std::weak_ptr<ClientWindow> weak = weak_from_this();
  std::weak_ptr<Page> searched = find_page_;
  view->find(text, web::FindOptions{}, [weak, searched](std::size_t matches) {
    auto self = weak.lock();
    // A count is dropped if the bar has closed or moved to another page. The last test is needed
    // because two null pointers compare equal: a page that is gone and a closed bar would pass the
    // comparison.
    if (!self || !self->has_window() || self->find_page_ != searched.lock() || !self->find_page_) return;
    self->find_status_ = matches == 0   ? std::string("No matches")
                         : matches == 1 ? std::string("1 match")
                                        : std::to_string(matches) + " matches";
    self->views_->find_bar->invalidate();
  });
}

bool ClientWindow::find_key(const ui::KeyEvent& key) {
  // Escape counts just without modifiers. Enter counts with any, and Shift turns the direction.
  if (key.key == ui::Key::Escape && !key.modifiers) {
    close_find_bar();
    return true;
  }
  if (key.key == ui::Key::Enter) {
    find_in_page(true, (key.modifiers & ui::modifier::shift) != 0);
    return true;
  }
  // Other keys are offered to the window's shortcuts, so those keep working while the field has
  // the focus.
  return shortcut(key);
}

void ClientWindow::layout_find_bar() {
  Views& v = *views_;
  if (!v.find_bar) return;
  // The bar belongs to the page it searches: another tab or the list closes it.
  const std::shared_ptr<Page> page = current_page();
  // The search is ended here and not through close_find_bar, which would start another layout and
  // could move the focus.
  if (find_page_ && (find_page_ != page || page->hidden() || !page->web_view() || !page->window())) {
    const std::shared_ptr<Page> left = std::move(find_page_);
    find_page_ = nullptr;
    find_status_.clear();
    if (web::WebView* view = left->web_view()) view->end_find();
    // This page was shortened to make room for the bar, so it gets the full page area back.
    if (ui::View* view = left->window()) {
      view->set_bounds(layout_.page);
      left->layout();
    }
  }
  if (!find_page_) {
    v.find_bar->set_visible(false);
    return;
  }
  const int dpi = window_->dpi();
  const ui::Rect bar{layout_.page.left, layout_.page.bottom - find_bar_height(dpi), layout_.page.right,
                     layout_.page.bottom};
  v.find_bar->set_bounds(bar);
  v.find_bar->set_visible(true);
  v.find_edit->set_bounds(ui::Rect::from_size(scale(20, dpi), scale(9, dpi), scale(264, dpi), scale(22, dpi)));
  v.find_edit->set_font(detail::WindowFonts(dpi).regular);
  // Buttons are placed from the right edge. Unscaled in a bar 800 wide, right is 792, Close starts
  // at 760, Next at 716 and Previous at 684, which leaves 12 between Next and Close.
  const int right = bar.width() - scale(8, dpi);
  const int side = scale(32, dpi), top = (bar.height() - side) / 2;
  v.find_close->set_bounds(ui::Rect::from_size(right - side, top, side, side));
  v.find_next->set_bounds(ui::Rect::from_size(right - 2 * side - scale(12, dpi), top, side, side));
  v.find_previous->set_bounds(ui::Rect::from_size(right - 3 * side - scale(12, dpi), top, side, side));
  // The page gives up the bar's height.
  if (auto* view = find_page_->window()) {
    ui::Rect bounds = layout_.page;
    bounds.bottom = bar.top;
    view->set_bounds(bounds);
    find_page_->layout();
  }
}

}  // namespace tc
