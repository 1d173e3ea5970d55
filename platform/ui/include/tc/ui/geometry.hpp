// Geometry and colour of the UI layer. Sizes are logical pixels; every size
// the windows and dialogs are designed with is given at 96 dpi and scaled.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tc::ui {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle of pixels: left and top are inside, right and bottom are not.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  static constexpr Rect from_size(int x, int y, int width, int height) noexcept {
    return {x, y, x + width, y + height};
  }
  constexpr int width() const noexcept { return right - left; }
  constexpr int height() const noexcept { return bottom - top; }
  constexpr Size size() const noexcept { return {width(), height()}; }
  constexpr bool empty() const noexcept { return right <= left || bottom <= top; }
  constexpr bool contains(Point p) const noexcept {
    return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
  }
  constexpr Rect offset(int dx, int dy) const noexcept {
    return {left + dx, top + dy, right + dx, bottom + dy};
  }
  // Negative amounts grow the rectangle.
  constexpr Rect inset(int dx, int dy) const noexcept {
    return {left + dx, top + dy, right - dx, bottom - dy};
  }
  constexpr Rect inset(int d) const noexcept { return inset(d, d); }
  // The common part; an empty rectangle at the origin when there is none.
  constexpr Rect intersect(const Rect& o) const noexcept {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
           std::min(bottom, o.bottom)};
    return r.empty() ? Rect{} : r;
  }
  // The smallest rectangle holding both; an empty one counts as nothing.
  constexpr Rect unite(const Rect& o) const noexcept {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right),
            std::max(bottom, o.bottom)};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// a * b / c with a 64-bit product, rounded to the nearest integer with halves
// away from zero. Returns -1 when c is 0 or the result does not fit an int,
// the answer the window layouts were designed against.
int mul_div(int a, int b, int c) noexcept;

// A length given at 96 dpi, for the given dpi.
inline int scale(int value, int dpi) noexcept { return mul_div(value, dpi, 96); }

// An sRGB colour with straight alpha.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;

  // From 0xRRGGBB.
  static constexpr Color rgb(std::uint32_t value) noexcept {
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value), 255};
  }
  constexpr std::uint32_t to_rgb() const noexcept {
    return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
  }
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace tc::ui
