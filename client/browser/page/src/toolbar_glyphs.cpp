/*
 * Draws the toolbar's symbols as outlines on a canvas, scaling grid points to the requested square
 * and stroking them with one shared pen.
 */
#include "tc/toolbar_glyphs.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace tc {

void draw_toolbar_glyph(ui::Canvas& canvas, int x, int y, int size, int glyph, ui::Color pen_color) {
  if (size <= 0) return;
  // Drawn on a 24 x 24 grid scaled to the size.
  const auto at = [&](int gx, int gy) { return ui::Point{x + ui::mul_div(gx, size, 24), y + ui::mul_div(gy, size, 24)}; };
  // Integer division gives 2 for size 24 but 0 for size 10, so the minimum of 1 keeps small glyphs
  // visible.
  const ui::Pen pen{pen_color, std::max(1, size / 11), ui::LineCap::Round, true};
  const auto lines = [&](std::initializer_list<std::pair<int, int>> grid) {
    std::vector<ui::Point> points;
    for (const auto& [gx, gy] : grid) points.push_back(at(gx, gy));
    canvas.polyline(points, pen);
  };
  switch (glyph) {
    case GlyphBack: lines({{15, 5}, {8, 12}, {15, 19}}); break;
    case GlyphHouse:
      lines({{3, 10}, {12, 3}, {21, 10}});
      lines({{6, 9}, {6, 21}, {10, 21}, {10, 15}, {14, 15}, {14, 21}, {18, 21}, {18, 9}});
      break;
    case GlyphGlobe: {
      // Moves the outline inward, so that less of the stroke's width falls outside the square.
      const int inset = std::max(1, size / 16);
      canvas.ellipse({x + inset, y + inset, x + size - inset, y + size - inset}, std::nullopt, pen);
      canvas.ellipse({x + size / 3, y + inset, x + 2 * size / 3, y + size - inset}, std::nullopt, pen);
      lines({{2, 12}, {22, 12}});
      break;
    }
    case GlyphServers: {
      const ui::Point a = at(3, 4), b = at(21, 11), c = at(3, 13), d = at(21, 20);
      canvas.rounded_rect({a.x, a.y, b.x, b.y}, size / 6, std::nullopt, pen);
      canvas.rounded_rect({c.x, c.y, d.x, d.y}, size / 6, std::nullopt, pen);
      // A stroke one grid unit long, which the round caps turn into a dot.
      lines({{7, 7}, {8, 7}});
      lines({{7, 16}, {8, 16}});
      break;
    }
    // Any other value gets the back arrow's mirror image: x becomes 24 - x.
    default: lines({{9, 5}, {16, 12}, {9, 19}}); break;
  }
}

}  // namespace tc
