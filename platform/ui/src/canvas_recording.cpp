/*
 * Records drawing calls as a list of ops instead of painting pixels, so that the result can be
 * inspected afterwards. Each drawing call goes through add, which stamps the op with the current
 * offset, clip and opacity, and then fills in its own details. Those three values live in state_,
 * and save and push_opacity put copies of it on the same stack, so their matching calls must nest
 * properly.
 */
#include <algorithm>

#include "tc/ui/canvas.hpp"

namespace tc::ui {

std::vector<std::string> RecordingCanvas::texts() const {
  std::vector<std::string> result;
  for (const Op& op : ops_) {
    if (op.kind == Kind::Text) result.push_back(op.text);
  }
  return result;
}

// The caller fills in the returned op at once, before another is added, as growing the list may
// move it. The clip is already in absolute coordinates and is copied without an offset.
RecordingCanvas::Op& RecordingCanvas::add(Kind kind, const Rect& rect) {
  Op op{};
  op.kind = kind;
  op.rect = rect.offset(state_.dx, state_.dy);
  op.clip = state_.clip;
  op.opacity = state_.opacity;
  ops_.push_back(std::move(op));
  return ops_.back();
}

void RecordingCanvas::save() { saved_.push_back(state_); }

void RecordingCanvas::restore() {
  // A restore without a matching save is ignored.
  if (saved_.empty()) return;
  state_ = saved_.back();
  saved_.pop_back();
}

void RecordingCanvas::translate(int dx, int dy) {
  state_.dx += dx;
  state_.dy += dy;
}

// The rectangle is in the caller's coordinates, so it is shifted first: with dx at 10, a clip from
// 0 to 50 becomes 10 to 60. Clips only narrow until a restore.
void RecordingCanvas::clip(const Rect& rect) {
  state_.clip = state_.clip.intersect(rect.offset(state_.dx, state_.dy));
}

// The whole state is saved, so translations and clips made after this are undone by pop_opacity
// too. Nested values multiply: 0.5 inside 0.5 records 0.25.
void RecordingCanvas::push_opacity(double opacity) {
  saved_.push_back(state_);
  state_.opacity *= std::clamp(opacity, 0.0, 1.0);
}

void RecordingCanvas::pop_opacity() { restore(); }

void RecordingCanvas::fill_rect(const Rect& rect, Color color) { add(Kind::FillRect, rect).fill = color; }

void RecordingCanvas::rounded_rect(const Rect& rect, int corner, std::optional<Color> fill,
                                   std::optional<Pen> outline) {
  Op& op = add(Kind::RoundedRect, rect);
  op.corner = corner;
  op.fill = fill;
  op.pen = outline;
}

void RecordingCanvas::ellipse(const Rect& bounds, std::optional<Color> fill, std::optional<Pen> outline) {
  Op& op = add(Kind::Ellipse, bounds);
  op.fill = fill;
  op.pen = outline;
}

void RecordingCanvas::polyline(std::span<const Point> points, const Pen& pen) {
  Op& op = add(Kind::Polyline, {});
  for (const Point& p : points) op.points.push_back({p.x + state_.dx, p.y + state_.dy});
  op.pen = pen;
}

void RecordingCanvas::polygon(std::span<const Point> points, std::optional<Color> fill,
                              std::optional<Pen> outline) {
  Op& op = add(Kind::Polygon, {});
  for (const Point& p : points) op.points.push_back({p.x + state_.dx, p.y + state_.dy});
  op.fill = fill;
  op.pen = outline;
}

void RecordingCanvas::arc(double cx, double cy, double radius, double from, double to, const Pen& pen) {
  // Adding 0.5 before the cast rounds to nearest: radius 7.6 at cx 20.4 gives r 8 and x 20, a box
  // from 12 to 28.
  const int r = static_cast<int>(radius + 0.5);
  const int x = static_cast<int>(cx + 0.5), y = static_cast<int>(cy + 0.5);
  Op& op = add(Kind::Arc, {x - r, y - r, x + r, y + r});
  op.pen = pen;
  op.fill = pen.color;
  // Angles in thousandths of a radian, as two points.
  op.points = {{static_cast<int>(from * 1000), static_cast<int>(to * 1000)}};
}

Rect RecordingCanvas::draw_text(std::string_view utf8, const Rect& rect, const Font& font, Color color,
                                unsigned flags) {
  Op& op = add(Kind::Text, rect);
  op.text = std::string(utf8);
  op.font = font;
  op.fill = color;
  op.flags = flags;
  // The op keeps the full rectangle; the measured size only serves the returned area, which is in
  // the caller's coordinates. Text 40 wide centred in 100 starts 30 from the left.
  const Size size = measure_text(utf8, font, flags, rect.width());
  int x = rect.left, y = rect.top;
  if (flags & text::center) x += (rect.width() - size.width) / 2;
  else if (flags & text::right) x = rect.right - size.width;
  if (flags & text::vcenter) y += (rect.height() - size.height) / 2;
  return Rect::from_size(x, y, size.width, size.height).intersect(rect);
}

// Only the image's size is kept, as one point; pixels and filter are not recorded.
void RecordingCanvas::draw_image(const Image& image, const Rect& target, ImageFilter) {
  Op& op = add(Kind::Image, target);
  op.points = {{image.width, image.height}};
}

void RecordingCanvas::focus_rect(const Rect& rect, Color color) { add(Kind::FocusRect, rect).fill = color; }

}  // namespace tc::ui
