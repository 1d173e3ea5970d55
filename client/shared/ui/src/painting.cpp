// Themed painting helpers shared by the windows and dialogs.
#include "tc/ui.hpp"

namespace tc {

using ui::scale;

// Fills only the selected, focused and disabled flags, taking selected from pressed(). The
// hide_focus flag that draw_servers_button reads keeps its ItemState default, so a caller that
// wants no ring sets it afterwards.
ItemState item_state(const ui::View& view) {
  ItemState state;
  state.selected = view.pressed();
  state.focused = view.focused();
  state.disabled = !view.enabled_in_tree();
  return state;
}

// Blends a square picture of B, G, R, A bytes with straight alpha over a solid colour, then draws
// the result scaled into target.
void draw_icon(ui::Canvas& canvas, const ui::Rect& target, const std::vector<std::uint8_t>& pixels, int size,
               ui::Color background) {
  // The buffer must hold exactly four bytes per pixel, so size 16 needs 1024; anything else draws
  // nothing. This check also keeps every index in the loop in range.
  if (size <= 0 || pixels.size() != 4 * static_cast<std::size_t>(size) * static_cast<std::size_t>(size)) return;
  ui::Image image = ui::Image::blank(size, size, ui::AlphaMode::Straight);
  const unsigned back[3] = {background.b, background.g, background.r};
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const unsigned a = pixels[i + 3];
    for (std::size_t k = 0; k < 3; ++k) {
      // Adding 127 before dividing rounds to the nearest value. For example, 255 at alpha 128 over
      // 32 gives (32640 + 4064 + 127) / 255 = 144.
      image.pixels[i + k] = static_cast<std::uint8_t>((pixels[i + k] * a + (255 - a) * back[k] + 127) / 255);
    }
    // The composited picture is copied opaque, whatever its alpha said.
    image.pixels[i + 3] = 255;
  }
  // One side smaller than the picture is enough for smoothing; at equal or larger sizes the pixels
  // stay sharp.
  const bool shrinking = target.width() < size || target.height() < size;
  canvas.draw_image(image, target, shrinking ? ui::ImageFilter::Smooth : ui::ImageFilter::Nearest);
}

void draw_dialog_button(ui::Canvas& canvas, const ui::Button& button, bool accent, const ui::Font& font) {
  const int dpi = button.host() ? button.host()->dpi() : 96;
  ui::Color fill, text_color;
  if (accent) {
    // Disabled is tested before pressed, so a disabled accent button cannot look pressed.
    if (!button.enabled_in_tree()) {
      fill = theme_color(ThemeColor::WindowBlend);
      text_color = theme_color(ThemeColor::SecondaryText);
    } else if (button.pressed()) {
      fill = theme_color(ThemeColor::Pressed);
      text_color = theme_color(ThemeColor::OnAccent);
    } else {
      fill = theme_color(ThemeColor::Accent);
      text_color = theme_color(ThemeColor::OnAccent);
    }
  } else {
    fill = theme_color(ThemeColor::Surface);
    text_color = theme_color(button.enabled_in_tree() ? ThemeColor::Text : ThemeColor::SecondaryText);
  }
  // An accent button is outlined in its own fill and so shows no separate edge.
  const ui::Color outline = accent ? fill : theme_color(ThemeColor::Border);
  canvas.rounded_rect(button.local_bounds(), scale(8, dpi), fill, ui::Pen{outline, 1});
  canvas.draw_text(button.text(), button.local_bounds(), font, text_color,
                   ui::text::single_line | ui::text::center | ui::text::vcenter);
  if (button.focused()) canvas.focus_rect(button.local_bounds().inset(scale(4, dpi)), text_color);
}

// Paints only the surface and outline. The password prompt lays the real text field over it as a
// sibling view.
void draw_field_frame(ui::Canvas& canvas, const ui::Rect& frame, bool field_focused, int dpi) {
  const ui::Pen outline = field_focused ? ui::Pen{theme_color(ThemeColor::Link), scale(2, dpi)}
                                        : ui::Pen{theme_color(ThemeColor::Border), scale(1, dpi)};
  canvas.rounded_rect(frame, scale(10, dpi), theme_color(ThemeColor::Surface), outline);
}

// Keeps the role, not the colour: paint() looks it up each time, so a new palette needs only a
// repaint.
void ThemedLabel::set_color(ThemeColor color) {
  color_ = color;
  invalidate();
}

void ThemedLabel::set_font(const ui::Font& font) {
  font_ = font;
  invalidate();
}

void ThemedLabel::paint(ui::Canvas& canvas) {
  canvas.draw_text(text(), local_bounds(), font_, theme_color(color_), flags_);
}

// The frame never takes focus itself here; the prompt's field reports its focus changes through
// this call.
void FieldFrame::set_focused_field(bool focused) {
  field_focused_ = focused;
  invalidate();
}

void FieldFrame::paint(ui::Canvas& canvas) {
  draw_field_frame(canvas, local_bounds(), field_focused_, host() ? host()->dpi() : 96);
}

void draw_servers_button(ui::Canvas& canvas, const ui::Rect& item, int dpi, const ui::Font& font,
                         const ItemState& state, bool hot) {
  const auto s = [dpi](int value) { return scale(value, dpi); };
  const int x0 = item.left, y0 = item.top;
  canvas.fill_rect(item, theme_color(ThemeColor::Window));
  // Selected wins over hot.
  const ThemeColor face = state.selected ? ThemeColor::Pressed : hot ? ThemeColor::Hover : ThemeColor::Surface;
  canvas.rounded_rect(item, s(36), theme_color(face), ui::Pen{theme_color(ThemeColor::Border), 1});
  {
    ui::CanvasState clip(canvas);
    // The right edge is held at or beyond the left one, so a very narrow item gives an empty clip,
    // not an inverted one.
    canvas.clip({x0 + s(4), item.top, std::max(x0 + s(4), item.right - s(4)), item.bottom});
    const ui::Pen pen{theme_color(ThemeColor::Text), std::max(1, s(1))};
    // Two stacked boxes, each 7 units high: 10 to 17 and 19 to 26, with two short strokes inside.
    for (int top : {10, 19}) {
      canvas.rounded_rect({x0 + s(9), y0 + s(top), x0 + s(27), y0 + s(top + 7)}, s(2), std::nullopt, pen);
      const int y = y0 + s(top + 3);
      canvas.line({x0 + s(12), y}, {x0 + s(14), y}, pen);
      canvas.line({x0 + s(19), y}, {x0 + s(24), y}, pen);
    }
    canvas.draw_text("Servers", {x0 + s(40), item.top, x0 + s(104), item.bottom}, font,
                     theme_color(ThemeColor::Text), ui::text::single_line | ui::text::vcenter);
  }
  if (state.focused && !state.hide_focus) canvas.focus_rect(item.inset(s(5)), theme_color(ThemeColor::Text));
}

}  // namespace tc
