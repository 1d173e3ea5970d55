// The line glyphs of the page toolbar, also drawn by the server list and
// the suggestion list: back and forward chevrons, house, globe, servers.
#pragma once

#include "tc/ui/canvas.hpp"

namespace tc {

enum ToolbarGlyph : int { GlyphBack = 1100, GlyphForward = 1101, GlyphHouse = 1102, GlyphGlobe = 1104,
                          GlyphServers = 1106 };

// A glyph of size x size pixels at (x, y); an unknown id draws the forward chevron.
void draw_toolbar_glyph(ui::Canvas& canvas, int x, int y, int size, int glyph, ui::Color pen);

}  // namespace tc
