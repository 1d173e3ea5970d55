// Server marks: the small picture of a server's system on its card. A name
// from the icon catalogue becomes one of our own simple marks (a vector
// mark, a device with a Command-key badge, or an SVG mark in the system's
// colour); "remote" and unknown names draw nothing, so the card draws its
// generic server glyph.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tc/ui/canvas.hpp"

namespace tc {

// Draws the mark of `icon` in the largest square centred in `area`; true when
// something was drawn. `glyph` paints vector and device marks and the badge's
// plate, `text` is the colour dark marks take on a dark theme, `background` is
// the card under the mark, and `dimmed` fades the mark.
bool draw_server_mark(ui::Canvas& canvas, const ui::Rect& area, const std::string& icon, int dpi, ui::Color glyph,
                      ui::Color text, ui::Color background, bool dimmed);

namespace marks {

inline constexpr std::size_t logo_cache_limit = 512;
inline constexpr std::size_t badge_cache_limit = 64;

// "#RRGGBB".
std::string color_hex(ui::Color color);
// The colour as the number the cache keys name it by: red in the low byte.
unsigned long color_number(ui::Color color);
// A colour a dark mark must not be drawn in: 2 x red + 5 x green + blue >= 1025.
bool is_light(ui::Color color);

// The SVG text of a logo mark, or nothing for a name without one.
std::optional<std::string> logo_svg(const std::string& name);
// Whether the catalogue flags the name's mark as dark.
bool is_dark_logo(const std::string& name);
// The colour a logo is recoloured with (the text colour when the mark is
// dark and the text light), or nothing when it keeps its own colours.
std::optional<ui::Color> recolor_for(const std::string& name, ui::Color text);
// Every fill attribute whose value begins with "#" takes the colour text.
std::string recolor_svg(std::string svg, const std::string& hex);

std::string logo_cache_key(const std::string& name, int size, std::optional<ui::Color> recolor);
std::string badge_cache_key(int size, ui::Color glyph, ui::Color background);

// The badge's side for a mark square of `square` pixels; 0 when too small for one.
int badge_size(int square);

// The four-pane mark in a square of s: the pane side, the gap between panes
// and the offset of the mark from the square's corner.
struct PaneGeometry {
  int pane = 0;
  int gap = 0;
  int offset = 0;
};
PaneGeometry pane_geometry(int s);

// The number of entries the raster caches hold, and emptying them (tests).
std::size_t logo_cache_size();
std::size_t badge_cache_size();
void clear_caches();

}  // namespace marks

}  // namespace tc
