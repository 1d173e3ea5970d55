// The grant window's places and owner-drawn parts: the QR code, the camera
// area with its placeholder, and the QR symbol the placeholder shows.
#include <algorithm>
#include <cmath>

#include "tc/vurur_window_view.hpp"

namespace tc::vurur {

using ui::scale;

// The boxes keep a 28-unit margin in the 650-unit width: 28 + 594 and 440 + 182 both end at 622.
// Some overlap on purpose of their shared place, as copy_button and scan_button do at (28, 513)
// and the server list, QR view and scan view do in the middle, so only one of each group can be
// shown at a time.
Box initial_box(Control control) {
  switch (control) {
    case Control::heading: return {28, 22, 590, 38};
    case Control::link_label: return {28, 73, 590, 24};
    case Control::link_edit: return {28, 100, 594, 32};
    case Control::info: return {28, 150, 594, 99};
    case Control::server_list: return {28, 262, 594, 218};
    case Control::default_button: return {440, 513, 182, 36};
    case Control::cancel_button: return {310, 513, 114, 36};
    case Control::qr_view: return {216, 282, 218, 218};
    case Control::copy_button: return {28, 513, 114, 36};
    case Control::scan_button: return {28, 513, 182, 36};
    case Control::scan_view: return {28, 260, 594, 240};
  }
  // Reached only by a value outside the enumeration, which gets an empty box.
  return {};
}

// Width and height are scaled on their own, not taken from scaled edges, so controls of equal size
// stay equal at every DPI.
ui::Rect scaled_box(const Box& box, int dpi) {
  return ui::Rect::from_size(scale(box.x, dpi), scale(box.y, dpi), scale(box.width, dpi), scale(box.height, dpi));
}

ui::Rect link_field_rect(const ui::Rect& frame, int dpi) {
  // The field's own line is 22 units high; it sits in the middle of the frame.
  const int line = scale(22, dpi);
  // A 32-unit frame at 96 DPI leaves (32 - 22) / 2 = 5 pixels above the line. In a frame lower
  // than the line, the field starts at the top and is cut at the bottom.
  const int top = frame.top + std::max(0, (frame.height() - line) / 2);
  return {frame.left + scale(10, dpi), top, frame.right - scale(10, dpi), std::min(frame.bottom, top + line)};
}

int qr_module_size(int modules, int width, int height) {
  if (modules <= 0) return 1;
  // The 8 is the four-module margin on both sides. A 29-module code in a 218-pixel view gets 218 /
  // 37 = 5 pixels a module; rounding down keeps it inside. Below one pixel a module the result
  // stays 1, and the code may then outgrow the view.
  return std::max(1, std::min(width, height) / (modules + 8));
}

ui::Rect fitted_frame_rect(int frame_width, int frame_height, const ui::Rect& area) {
  // Also keeps the divisions below from a zero divisor.
  if (frame_width <= 0 || frame_height <= 0 || area.empty()) return {};
  const double scale_x = static_cast<double>(area.width()) / frame_width;
  const double scale_y = static_cast<double>(area.height()) / frame_height;
  // The smaller factor makes both sides fit. A 640 x 480 frame in a 594 x 240 area has factors of
  // about 0.93 and 0.5, so it becomes 320 x 240 and starts 137 pixels from the left.
  const double factor = std::min(scale_x, scale_y);
  const int width = static_cast<int>(frame_width * factor);
  const int height = static_cast<int>(frame_height * factor);
  const int left = area.left + (area.width() - width) / 2;
  const int top = area.top + (area.height() - height) / 2;
  return {left, top, left + width, top + height};
}

ui::Point centred_origin(const ui::Rect& work_area, ui::Size window) {
  const int dx = (work_area.width() - window.width) / 2;
  const int dy = (work_area.height() - window.height) / 2;
  // A window larger than the area gives a negative offset, which would push its top-left corner
  // off the area; it is pinned to the edge instead. In a 1920 x 1040 area a 650 x 575 window gets
  // offsets 635 and 232.
  return {dx >= 1 ? work_area.left + dx : work_area.left, dy >= 1 ? work_area.top + dy : work_area.top};
}

std::shared_ptr<const ui::Image> camera_picture(std::uint32_t width, std::uint32_t height,
                                                const std::vector<std::uint8_t>& pixels) {
  // The sides are bounded before they are multiplied, and the product is formed in size_t so that
  // it does not wrap at 32 bits.
  if (width == 0 || height == 0 || width > std::uint32_t{ui::max_image_side} || height > std::uint32_t{ui::max_image_side} ||
      pixels.size() != std::size_t{width} * height * 4)
    return nullptr;
  auto image = std::make_shared<ui::Image>();
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->alpha = ui::AlphaMode::Straight;
  // A copy, because the fourth bytes are overwritten below and the caller's frame is const.
  image->pixels = pixels;
  // The camera's fourth byte means nothing: the picture is opaque.
  for (std::size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 255;
  return image;
}

ui::Font vurur_body_font(int dpi) { return ui::Font::pixels(15, 400, dpi); }
ui::Font vurur_heading_font(int dpi) { return ui::Font::pixels(25, 600, dpi); }
ui::Font vurur_caption_font(int dpi) { return ui::Font::pixels(16, 600, dpi); }

void draw_qr_view(ui::Canvas& canvas, const ui::Rect& item, const std::optional<QrModules>& code) {
  // White whatever the theme: scanners need the light margin.
  canvas.fill_rect(item, ui::Color::rgb(0xFFFFFF));
  // The loops below read size * size modules, so a grid of another length is treated like no code
  // and the view stays white.
  if (!code || code->size <= 0 ||
      code->dark.size() != static_cast<std::size_t>(code->size) * static_cast<std::size_t>(code->size))
    return;
  const int n = code->size;
  const int m = qr_module_size(n, item.width(), item.height());
  // What whole-pixel modules leave over is split between the sides: 25 modules in 218 pixels are 6
  // pixels each, 150 in all, with 34 on the left.
  const int left = item.left + (item.width() - n * m) / 2;
  const int top = item.top + (item.height() - n * m) / 2;
  const ui::Color black = ui::Color::rgb(0x000000);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (code->at(x, y)) canvas.fill_rect(ui::Rect::from_size(left + x * m, top + y * m, m, m), black);
    }
  }
}

void draw_qr_glyph(ui::Canvas& canvas, ui::Point centre, int dpi, ui::Color color) {
  // A 15 x 15 grid of 2-unit modules: finder patterns in three corners, a
  // scatter of data modules in the fourth.
  const int unit = std::max(1, scale(2, dpi));
  const int side = 15 * unit;
  const int x0 = centre.x - side / 2;
  const int y0 = centre.y - side / 2;
  const auto module = [&](int x, int y, int w, int h) {
    canvas.fill_rect(ui::Rect::from_size(x0 + x * unit, y0 + y * unit, w * unit, h * unit), color);
  };
  // Each finder is a 7 x 7 ring around a 3 x 3 core. The side bars are 5 long because the top and
  // bottom bars already cover the corners. An origin of 8 ends the pattern at the grid's edge, 8 +
  // 7 = 15.
  for (const auto& [fx, fy] : {std::pair{0, 0}, std::pair{8, 0}, std::pair{0, 8}}) {
    module(fx, fy, 7, 1);
    module(fx, fy + 6, 7, 1);
    module(fx, fy + 1, 1, 5);
    module(fx + 6, fy + 1, 1, 5);
    module(fx + 2, fy + 2, 3, 3);
  }
  // Column and row 7 stay empty as the gap beside the finders. The scatter is decoration: real QR
  // codes have at least 21 modules a side.
  constexpr std::pair<int, int> data[] = {{8, 8},   {10, 8},  {13, 8},  {9, 9},   {11, 9}, {12, 10}, {14, 10},
                                          {8, 11},  {10, 11}, {13, 11}, {9, 12},  {11, 12}, {14, 12}, {8, 13},
                                          {12, 13}, {10, 14}, {11, 14}, {13, 14}, {14, 14}};
  for (const auto& [x, y] : data) module(x, y, 1, 1);
}

void draw_camera_placeholder(ui::Canvas& canvas, const ui::Rect& item, int dpi, bool scanning) {
  const auto s = [dpi](int value) { return scale(value, dpi); };
  canvas.rounded_rect(item, s(16), theme_color(ThemeColor::Hover), ui::Pen{theme_color(ThemeColor::Border), 1});
  const int b = (item.bottom - s(132)) / 2;
  const int cx = (item.left + item.right) / 2;
  const ui::Color link = theme_color(ThemeColor::Link);
  // 32 units below b is the middle of the 64-unit bracket square, which leaves about 17 units
  // around the symbol.
  draw_qr_glyph(canvas, {cx, b + s(32)}, dpi, link);

  const ui::Pen pen{link, std::max(1, s(3)), ui::LineCap::Square};
  const int arm = s(12);
  const int left = cx - s(32), right = cx + s(32), top = b, bottom = b + s(64);
  // Each bracket is one line through its corner point, so the two arms join there instead of being
  // two separate strokes.
  const ui::Point corners[4][3] = {
      {{left, top + arm}, {left, top}, {left + arm, top}},
      {{right, top + arm}, {right, top}, {right - arm, top}},
      {{left, bottom - arm}, {left, bottom}, {left + arm, bottom}},
      {{right, bottom - arm}, {right, bottom}, {right - arm, bottom}},
  };
  for (const auto& bracket : corners) canvas.polyline(bracket, pen);

  canvas.draw_text(scanning ? "Starting camera\u2026" : "Click to start scanning",
                   {item.left, b + s(82), item.right, b + s(106)}, vurur_caption_font(dpi),
                   theme_color(ThemeColor::Text), ui::text::single_line | ui::text::center | ui::text::vcenter);
  canvas.draw_text("Use this PC\u2019s camera to scan the other device\u2019s QR code.",
                   {item.left + s(12), b + s(114), item.right - s(12), item.bottom}, vurur_body_font(dpi),
                   theme_color(ThemeColor::SecondaryText), ui::text::center | ui::text::word_break);
}

void draw_camera_area(ui::Canvas& canvas, const ui::Rect& item, int dpi, const ui::Image* frame, bool scanning,
                      bool focused) {
  // Painted first because neither the fitted frame nor the rounded panel covers the whole item.
  canvas.fill_rect(item, theme_color(ThemeColor::Window));
  // An empty image counts as no frame; scanning matters only in that case, for the caption.
  if (frame && !frame->empty()) {
    canvas.draw_image(*frame, fitted_frame_rect(frame->width, frame->height, item), ui::ImageFilter::Smooth);
  } else {
    draw_camera_placeholder(canvas, item, dpi, scanning);
  }
  // Drawn last, or the picture would cover it.
  if (focused) canvas.focus_rect(item.inset(scale(5, dpi)), theme_color(ThemeColor::Text));
}

}  // namespace tc::vurur
