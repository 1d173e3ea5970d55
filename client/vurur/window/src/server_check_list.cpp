/*
 * Draws and drives a scrolling column of tickable rows. The mouse and key handlers change the row
 * vector with its ticks, the selected index and the index of the top row; paint then shows that
 * state. Moves of the selection go through select(), which calls scroll_to() when the row is out
 * of view, and scroll_to() clamps what it is given. All geometry is worked out from the bounds and
 * the DPI when asked for, so nothing cached goes stale after a resize.
 */
#include "server_check_list.hpp"

#include <algorithm>

#include "tc/ui.hpp"

namespace tc::vurur {

using ui::scale;

ServerCheckList::ServerCheckList() {
  set_focusable(true);
  set_accessible_name("Servers to share");
}

// Without a host the view counts as 96 DPI, so geometry can be asked for before it is attached.
int ServerCheckList::dpi() const { return host() ? host()->dpi() : 96; }
int ServerCheckList::padding() const { return scale(4, dpi()); }
// At least 1, because visible_rows() and row_at() divide by it.
int ServerCheckList::row_height() const { return std::max(1, scale(30, dpi())); }

// Counts whole rows only. At 96 DPI a height of 128 gives (128 - 8) / 30 = 4; a view with no
// height still reports 1, so paging moves.
int ServerCheckList::visible_rows() const {
  return std::max(1, (bounds().height() - 2 * padding()) / row_height());
}

// The largest allowed top row: 8 rows with 4 visible give 4. Zero means that everything fits,
// which also hides the scroll bar.
int ServerCheckList::max_top() const { return std::max(0, static_cast<int>(rows_.size()) - visible_rows()); }

ui::Rect ServerCheckList::row_rect(std::size_t row) const {
  // Rows above top_ get a y above the view; the row is not checked against the list.
  const int y = padding() + (static_cast<int>(row) - top_) * row_height();
  // Rows leave room for the scroll bar when one is shown.
  const int right = bounds().width() - padding() - (max_top() > 0 ? scale(10, dpi()) : 0);
  return {padding(), y, right, y + row_height()};
}

ui::Rect ServerCheckList::check_rect(std::size_t row) const {
  const ui::Rect r = row_rect(row);
  const int side = scale(18, dpi());
  const int left = r.left + scale(10, dpi());
  const int top = r.top + (r.height() - side) / 2;
  return {left, top, left + side, top + side};
}

ui::Rect ServerCheckList::thumb_rect() const {
  // An empty rectangle stands for "no scroll bar". Past this line there are more rows than fit, so
  // total is not zero in the division below.
  if (max_top() == 0) return {};
  const ui::Rect track{bounds().width() - padding() - scale(6, dpi()), padding(), bounds().width() - padding(),
                       bounds().height() - padding()};
  const int total = static_cast<int>(rows_.size());
  // The thumb takes the visible share of the track, but keeps a size that can be gripped. With a
  // track of 120, 4 of 8 rows visible and top_ at 2, the length is 60, the travel 60 and the
  // offset 60 * 2 / 4 = 30.
  const int length = std::max(scale(24, dpi()), track.height() * visible_rows() / total);
  const int travel = track.height() - length;
  const int top = track.top + (max_top() > 0 ? travel * top_ / max_top() : 0);
  return {track.left, top, track.right, top + length};
}

void ServerCheckList::set_items(const std::vector<std::string>& items) {
  rows_.clear();
  for (const std::string& text : items) rows_.push_back({text, false});
  selected_ = 0;
  top_ = 0;
  invalidate();
}

std::vector<bool> ServerCheckList::ticked() const {
  std::vector<bool> result;
  result.reserve(rows_.size());
  for (const Row& row : rows_) result.push_back(row.ticked);
  return result;
}

void ServerCheckList::set_ticked(std::size_t row, bool ticked) {
  if (row >= rows_.size()) return;
  rows_[row].ticked = ticked;
  invalidate();
}

void ServerCheckList::scroll_to(int top) {
  // Callers pass sums such as top_ minus a page without checking them; the range is enforced here.
  top = std::clamp(top, 0, max_top());
  if (top == top_) return;
  top_ = top;
  invalidate();
}

// Scrolls by the least that brings the row into view. With 4 rows visible from 0, selecting row 5
// scrolls to 5 - 4 + 1 = 2, so rows 2 to 5 show.
void ServerCheckList::select(std::size_t row) {
  if (row >= rows_.size()) return;
  selected_ = row;
  const int index = static_cast<int>(row);
  if (index < top_) scroll_to(index);
  else if (index >= top_ + visible_rows()) scroll_to(index - visible_rows() + 1);
  // Needed even when nothing scrolled, because the highlight has moved.
  invalidate();
}

std::size_t ServerCheckList::row_at(ui::Point point) const {
  // rows_.size() means "no row". The padding is ruled out first because integer division rounds
  // towards zero: y = 1 would give (1 - 4) / 30 = 0 and hit the top row.
  if (point.y < padding() || point.x < padding() || point.x >= bounds().width() - padding()) return rows_.size();
  const int row = top_ + (point.y - padding()) / row_height();
  // A row that is only partly shown at the bottom is painted but cannot be hit.
  if (row < top_ || row >= top_ + visible_rows() || row >= static_cast<int>(rows_.size())) return rows_.size();
  return static_cast<std::size_t>(row);
}

bool ServerCheckList::on_mouse(const ui::MouseEvent& event) {
  if (!enabled_in_tree()) return false;
  using K = ui::MouseEvent::Kind;
  if (event.kind == K::Wheel) {
    // Three rows a notch, as lists scroll on the desktop.
    scroll_to(top_ - event.wheel_delta * 3 / 120);
    return true;
  }
  const ui::Rect thumb = thumb_rect();
  if (event.kind == K::Down && event.button == ui::MouseButton::Left) {
    focus();
    // At 96 DPI the 4 pixels of slack reach to where row_rect() ends the rows: 6 for the thumb
    // plus 4 make the 10 reserved there.
    if (!thumb.empty() && event.position.x >= thumb.left - scale(4, dpi())) {
      // The scroll bar: drag the thumb, or page towards the click.
      if (thumb.contains({thumb.left, event.position.y})) {
        dragging_thumb_ = true;
        // Remembers where the thumb was gripped, so it does not jump to the pointer on the first
        // move.
        drag_offset_ = event.position.y - thumb.top;
      } else {
        scroll_to(top_ + (event.position.y < thumb.top ? -visible_rows() : visible_rows()));
      }
      return true;
    }
    const std::size_t row = row_at(event.position);
    if (row < rows_.size()) {
      select(row);
      rows_[row].ticked = !rows_[row].ticked;
      invalidate();
    }
    return true;
  }
  if (event.kind == K::Move && dragging_thumb_) {
    const int track = bounds().height() - 2 * padding() - thumb.height();
    if (track > 0) {
      const int y = event.position.y - drag_offset_ - padding();
      // The inverse of the offset in thumb_rect(); adding half the track rounds to the nearest
      // row. With a track of 60 and max_top() 4, y = 25 gives (100 + 30) / 60 = 2.
      scroll_to((y * max_top() + track / 2) / track);
    }
    return true;
  }
  if (event.kind == K::Up) dragging_thumb_ = false;
  return event.kind != K::Move && event.kind != K::Leave;
}

bool ServerCheckList::on_key(const ui::KeyEvent& event) {
  // Past this check selected_ is a valid index, since it is either 0 or a row that select()
  // accepted.
  if (rows_.empty() || event.modifiers != 0) return false;
  const int last = static_cast<int>(rows_.size()) - 1;
  const int current = static_cast<int>(selected_);
  int target = current;
  switch (event.key) {
    case ui::Key::Space:
      rows_[selected_].ticked = !rows_[selected_].ticked;
      invalidate();
      return true;
    case ui::Key::Up: target = current - 1; break;
    case ui::Key::Down: target = current + 1; break;
    case ui::Key::PageUp: target = current - visible_rows(); break;
    case ui::Key::PageDown: target = current + visible_rows(); break;
    case ui::Key::Home: target = 0; break;
    case ui::Key::End: target = last; break;
    default: return false;
  }
  // Clamped while still signed: Up on row 0 gives -1, which as a size_t would be a huge index that
  // select() ignores.
  select(static_cast<std::size_t>(std::clamp(target, 0, last)));
  return true;
}

void ServerCheckList::paint(ui::Canvas& canvas) {
  const int d = dpi();
  const bool enabled = enabled_in_tree();
  const ui::Rect all = local_bounds();
  canvas.rounded_rect(all, scale(10, d), theme_color(ThemeColor::Surface),
                      ui::Pen{theme_color(focused() ? ThemeColor::Link : ThemeColor::Border), focused() ? scale(2, d) : 1});
  ui::CanvasState state(canvas);
  canvas.clip(all.inset(padding()));
  const ui::Font font = ui::Font::pixels(15, 400, d);
  const ThemeColor text_color = enabled ? ThemeColor::Text : ThemeColor::DisabledText;
  // One row more than fits whole, so that a partial row fills the bottom; the clip cuts it off at
  // the padding.
  const int end = std::min(static_cast<int>(rows_.size()), top_ + visible_rows() + 1);
  for (int index = top_; index < end; ++index) {
    const auto row = static_cast<std::size_t>(index);
    const ui::Rect r = row_rect(row);
    if (row == selected_ && focused() && enabled) canvas.rounded_rect(r, scale(6, d), theme_color(ThemeColor::Hover), std::nullopt);
    const ui::Rect box = check_rect(row);
    if (rows_[row].ticked) {
      const ui::Color fill = theme_color(enabled ? ThemeColor::Accent : ThemeColor::DisabledText);
      canvas.rounded_rect(box, scale(4, d), fill, std::nullopt);
      // The corners of the tick as percentages of the box, so it grows with the DPI. In an 18
      // pixel box they lie at (3, 9), (7, 12) and (14, 5).
      const ui::Point tick[] = {{box.left + box.width() * 22 / 100, box.top + box.height() * 52 / 100},
                                {box.left + box.width() * 42 / 100, box.top + box.height() * 72 / 100},
                                {box.left + box.width() * 78 / 100, box.top + box.height() * 30 / 100}};
      canvas.polyline(tick, ui::Pen{theme_color(ThemeColor::OnAccent), std::max(1, scale(2, d)), ui::LineCap::Round, true});
    } else {
      canvas.rounded_rect(box, scale(4, d), theme_color(ThemeColor::Surface),
                          ui::Pen{theme_color(enabled ? ThemeColor::SecondaryText : ThemeColor::DisabledText), 1});
    }
    const ui::Rect label{box.right + scale(12, d), r.top, r.right - scale(8, d), r.bottom};
    canvas.draw_text(rows_[row].text, label, font, theme_color(text_color),
                     ui::text::single_line | ui::text::vcenter | ui::text::end_ellipsis);
  }
  const ui::Rect thumb = thumb_rect();
  if (!thumb.empty()) canvas.rounded_rect(thumb, thumb.width(), theme_color(ThemeColor::Border), std::nullopt);
}

}  // namespace tc::vurur
