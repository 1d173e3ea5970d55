// Server marks. The logo marks are our own simple shapes in each system's
// colour (no maker's artwork), kept as SVG text and rasterised once per name,
// size and recolour colour.
#include "tc/server_marks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string_view>

#include "tc/server_files.hpp"
#include "tc/ui/image.hpp"

namespace tc {

namespace {

// Turns an icon name into a drawing on a canvas and reports whether it drew anything.
// draw_server_mark centres a square in the given area and picks the route: a terminal, four panes,
// a line-drawn device with a badge, or a logo looked up by name. Logos and badges are built as SVG
// text, rendered at their exact pixel size and kept in two maps. A logo's recolouring is part of
// its cache key, while background and dimming are blended in at each draw. The maps have no lock,
// so calls have to stay on one thread.
enum class Shape { System, Storage, Network, Cloud, Device, Home };

// One row of the logo table; a row needs only a name, an outline to share and a colour, since
// logo_svg builds the SVG from them.
struct MarkEntry {
  const char* name;
  Shape shape;
  // Has to start with "#", because recolor_svg finds the colour by searching for fill="# in the
  // finished SVG.
  const char* fill;
};

// The names of the icon catalogue and the built-in logo marks, with the
// colour each system is known by.
constexpr MarkEntry mark_entries[] = {
    {"omarchy", Shape::System, "#9ECE6A"},        {"proxmox", Shape::Storage, "#E57000"},
    {"truenas", Shape::Storage, "#0095D5"},       {"unraid", Shape::Storage, "#F15A2C"},
    {"openmediavault", Shape::Storage, "#5DACDF"}, {"synology", Shape::Storage, "#000000"},
    {"qnap", Shape::Storage, "#0C2E82"},          {"opnsense", Shape::Network, "#E44A20"},
    {"pfsense", Shape::Network, "#212121"},       {"ubiquiti", Shape::Network, "#0559C9"},
    {"nvidia", Shape::Device, "#76B900"},         {"asahilinux", Shape::System, "#A61200"},
    {"digitalocean", Shape::Cloud, "#0080FF"},    {"hetzner", Shape::Cloud, "#D50C2D"},
    {"vultr", Shape::Cloud, "#007BFC"},           {"akamai", Shape::Cloud, "#0096D6"},
    {"scaleway", Shape::Cloud, "#4F0599"},        {"upcloud", Shape::Cloud, "#7B00FF"},
    {"alibabacloud", Shape::Cloud, "#FF6A00"},    {"exoscale", Shape::Cloud, "#DA291C"},
    {"debian", Shape::System, "#A81D33"},         {"garudalinux", Shape::System, "#8839EF"},
    {"artixlinux", Shape::System, "#10A0CC"},     {"cachyos", Shape::System, "#00AA88"},
    {"openwrt", Shape::Network, "#00B5E2"},       {"steamdeck", Shape::Device, "#1A9FFF"},
    {"openbsd", Shape::System, "#F2CA30"},        {"fedora", Shape::System, "#51A2DA"},
    {"redhat", Shape::System, "#EE0000"},         {"centos", Shape::System, "#262577"},
    {"rockylinux", Shape::System, "#10B981"},     {"almalinux", Shape::System, "#000000"},
    {"archlinux", Shape::System, "#1793D1"},      {"manjaro", Shape::System, "#35BFA4"},
    {"linuxmint", Shape::System, "#86BE43"},      {"popos", Shape::System, "#48B9C7"},
    {"elementary", Shape::System, "#64BAFF"},     {"opensuse", Shape::System, "#73BA25"},
    {"suse", Shape::System, "#0C322C"},           {"gentoo", Shape::System, "#54487A"},
    {"alpinelinux", Shape::System, "#0D597F"},    {"nixos", Shape::System, "#5277C3"},
    {"kalilinux", Shape::System, "#557C94"},      {"voidlinux", Shape::System, "#478061"},
    {"slackware", Shape::System, "#000000"},      {"endeavouros", Shape::System, "#7F7FFF"},
    {"zorin", Shape::System, "#15A6F0"},          {"deepin", Shape::System, "#007CFF"},
    {"devuan", Shape::System, "#004489"},         {"solus", Shape::System, "#5294E2"},
    {"kdeneon", Shape::System, "#3DC08D"},        {"homeassistant", Shape::Home, "#18BCF2"},
    {"freebsd", Shape::System, "#AB2B28"},        {"netbsd", Shape::System, "#FF6600"},
    {"ubuntu", Shape::System, "#E95420"},         {"googlecloud", Shape::Cloud, "#4285F4"},
};

// 24 x 24 outlines; the holes are cut with the even-odd rule so the card shows through.
std::string_view shape_path(Shape shape) {
  // The returned views point at string literals, so they stay valid for the whole run. There is no
  // default case; a value outside the enumeration falls through to the empty path below.
  switch (shape) {
    case Shape::System:  // a hexagon with a round hole
      return "M12 1.5L21.1 6.75V17.25L12 22.5L2.9 17.25V6.75ZM12 7.6A4.4 4.4 0 1 0 12 16.4A4.4 4.4 0 1 0 12 7.6Z";
    case Shape::Storage:  // three drive bays with their lights
      return "M3 2.5H21V8H3ZM15.5 4.5H18V6H15.5ZM3 9.25H21V14.75H3ZM15.5 11.25H18V12.75H15.5Z"
             "M3 16H21V21.5H3ZM15.5 18H18V19.5H15.5Z";
    case Shape::Network:  // a shield with a round hole
      return "M12 1.5L21 5V11.5C21 16.8 17.2 21.1 12 22.5C6.8 21.1 3 16.8 3 11.5V5ZM12 7.5A3 3 0 1 0 12 13.5A3 3 0 1 0 "
             "12 7.5Z";
    // The one open outline without a hole or a second subpath besides the house, so the fill rule
    // makes no difference here.
    case Shape::Cloud:
      return "M6.5 20H18A5 5 0 0 0 18.6 10.04A6.5 6.5 0 0 0 6.1 8.6A5.75 5.75 0 0 0 6.5 20Z";
    case Shape::Device:  // a chip with its pins
      return "M6 6H18V18H6ZM9.5 9.5H14.5V14.5H9.5ZM8 2H9.6V5H8ZM11.2 2H12.8V5H11.2ZM14.4 2H16V5H14.4Z"
             "M8 19H9.6V22H8ZM11.2 19H12.8V22H11.2ZM14.4 19H16V22H14.4ZM2 8H5V9.6H2ZM2 11.2H5V12.8H2Z"
             "M2 14.4H5V16H2ZM19 8H22V9.6H19ZM19 11.2H22V12.8H19ZM19 14.4H22V16H19Z";
    case Shape::Home:  // a house with its door
      return "M12 2.5L22.5 11.5H19V21.5H14V15.5H10V21.5H5V11.5H1.5Z";
  }
  return {};
}

// A small board in three colours; it keeps them on every theme.
constexpr char board_svg[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
    "<rect x=\"2\" y=\"4\" width=\"20\" height=\"16\" rx=\"2.5\" fill=\"#79b52a\"/>"
    "<rect x=\"8\" y=\"8\" width=\"8\" height=\"8\" rx=\"1\" fill=\"#126321\"/>"
    "<circle cx=\"5.5\" cy=\"7.5\" r=\"1.5\" fill=\"#c90b46\"/>"
    "<circle cx=\"18.5\" cy=\"16.5\" r=\"1.5\" fill=\"#c90b46\"/></svg>";

// A linear, case-sensitive search. The pointer leads into the constant table, so it never dangles
// and must not be freed; null means the name has no row.
const MarkEntry* find_entry(const std::string& name) {
  for (const MarkEntry& entry : mark_entries)
    if (name == entry.name) return &entry;
  return nullptr;
}

using Raster = ui::Image;  // premultiplied; empty when loading or rendering failed

// Rendered logos before blending, keyed by logo_cache_key. An empty raster is stored too, so a
// name without a logo or a failed render is not tried again until the cache is cleared.
std::map<std::string, Raster>& logo_cache() {
  static std::map<std::string, Raster> cache;
  return cache;
}

// Badges have their own map because their key holds two colours and no name, and because their
// limit is separate from that of the logos.
std::map<std::string, Raster>& badge_cache() {
  static std::map<std::string, Raster> cache;
  return cache;
}

// Turns a rendering exception into an empty raster, which the callers test with empty(). Drawing
// code therefore never sees an exception derived from std::exception from here.
Raster render(const std::string& svg, int size) {
  try {
    return ui::render_svg(std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()), size, size);
  } catch (const std::exception&) {
    return {};
  }
}

// Converts a length given for 96 dpi and rounds halves away from zero: 7 at 144 dpi is 10.5 and
// becomes 11.
int scaled(int value, int dpi) { return static_cast<int>(std::lround(static_cast<double>(value) * dpi / 96.0)); }

// The raster blended over the card's colour at the given opacity, opaque.
ui::Image composite(const Raster& raster, ui::Color background, bool dimmed) {
  ui::Image out = ui::Image::blank(raster.width, raster.height, ui::AlphaMode::Premultiplied);
  // 102 of 255 is 40 percent, the same share draw_panes gives its blue when dimmed.
  const unsigned o = dimmed ? 102 : 255;
  // Blue comes first to match the byte order of the pixels, so that c indexes both arrays alike.
  const unsigned back[3] = {background.b, background.g, background.r};
  for (std::size_t i = 0; i + 3 < raster.pixels.size(); i += 4) {
    // The raster is premultiplied, so its channels are scaled by the opacity alone and only the
    // background is weighted by what the alpha leaves over. Dimmed, an opaque channel of 200 over
    // 255 gives (102 * 200 + 255 * 153 + 127) / 255 = 233.
    const unsigned a = o * raster.pixels[i + 3] / 255;
    // The clamp is needed because the alpha above is rounded down. Dimmed, a channel and alpha of
    // 254 over 255 give a = 101 and a sum of 256, which would wrap to 0 in a byte.
    for (std::size_t c = 0; c < 3; ++c)
      out.pixels[i + c] = static_cast<std::uint8_t>(
          std::min(255u, (o * raster.pixels[i + c] + back[c] * (255 - a) + 127) / 255));
    out.pixels[i + 3] = 255;
  }
  return out;
}

// "linux": a terminal window with its prompt.
void draw_terminal(ui::Canvas& canvas, const ui::Rect& square, int dpi, ui::Color glyph, ui::Color background) {
  // The box is three quarters as high as it is wide and centred vertically. For a 40 pixel square
  // at 0,0 it is 30 high with its top at 5; the prompt then runs (8,14), (14,20), (8,26) and the
  // cursor line goes from 18 to 32 at y 26.
  const int s = square.width();
  const int h = 3 * s / 4;
  const int box_top = (square.top + square.bottom - h) / 2;
  canvas.rounded_rect({square.left, box_top, square.right, box_top + h}, scaled(7, dpi), glyph, ui::Pen{glyph, 1});
  // The prompt is drawn in the background colour, so it looks cut out of the filled box. The
  // stroke is at least 2 pixels wide at low dpi.
  const ui::Pen pen{background, std::max(2, scaled(2, dpi)), ui::LineCap::Round, true};
  const int x = square.left + 22 * s / 100;
  // Three eighths of the width is half of the box height, which puts the tip of the prompt on the
  // box's middle line.
  const int c = box_top + 3 * s / 8;
  const int k = 22 * h / 100;
  const ui::Point prompt[] = {{x, c - k}, {x + k, c}, {x, c + k}};
  canvas.polyline(prompt, pen);
  canvas.line({x + k + 4, c + k}, {square.right - 22 * s / 100, c + k}, pen);
}

// "windows": four panes.
void draw_panes(ui::Canvas& canvas, const ui::Rect& square, ui::Color background, bool dimmed) {
  const marks::PaneGeometry g = marks::pane_geometry(square.width());
  ui::Color blue = ui::Color::rgb(0x0078D4);
  // Panes are filled directly instead of going through composite, so the 40 percent blend is
  // worked out here. A channel of 120 over a background of 255 becomes (60 * 255 + 40 * 120) / 100
  // = 201.
  if (dimmed) {
    blue = {static_cast<std::uint8_t>((60 * background.r + 40 * blue.r) / 100),
            static_cast<std::uint8_t>((60 * background.g + 40 * blue.g) / 100),
            static_cast<std::uint8_t>((60 * background.b + 40 * blue.b) / 100), 255};
  }
  const int left = square.left + g.offset, top = square.top + g.offset;
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 2; ++column) {
      // The step is a pane plus the gap, in whole pixels, which keeps the four panes equal and the
      // edges sharp.
      const int x = left + column * (g.pane + g.gap), y = top + row * (g.pane + g.gap);
      canvas.fill_rect({x, y, x + g.pane, y + g.pane}, blue);
    }
}

enum class Device { Laptop, Compact, Tower, Desktop };

// Any name not listed here ends as a desktop, so an unknown "mac:" model still gets a drawing.
Device device_of(const std::string& name) {
  if (name == "mac:macbook" || name == "mac:laptopcomputer") return Device::Laptop;
  if (name == "mac:macmini" || name == "mac:macstudio") return Device::Compact;
  if (name == "mac:macpro.gen3") return Device::Tower;
  return Device::Desktop;
}

// Our own line drawings of the device kinds, in the glyph colour.
void draw_device(ui::Canvas& canvas, const ui::Rect& q, Device device, ui::Color glyph) {
  const int s = q.width();
  // Maps fractions of the square to whole pixels, so the shapes below are independent of size.
  // With a side of 40, (0.5, 0.66) lands 20 across and 26 down.
  const auto at = [&](double fx, double fy) {
    return ui::Point{q.left + static_cast<int>(std::lround(fx * s)), q.top + static_cast<int>(std::lround(fy * s))};
  };
  const auto box = [&](double l, double t, double r, double b) {
    const ui::Point a = at(l, t), z = at(r, b);
    return ui::Rect{a.x, a.y, z.x, z.y};
  };
  // Stroke and corner radius grow with the square but have lower bounds, since the integer
  // division would give a stroke of 0 below 14 pixels.
  const ui::Pen pen{glyph, std::max(1, s / 14), ui::LineCap::Round, true};
  const int corner = std::max(2, s / 8);
  switch (device) {
    case Device::Laptop:
      canvas.rounded_rect(box(0.2, 0.2, 0.8, 0.64), corner, std::nullopt, pen);
      canvas.line(at(0.06, 0.76), at(0.94, 0.76), pen);
      break;
    case Device::Compact:
      canvas.rounded_rect(box(0.12, 0.36, 0.88, 0.7), corner, std::nullopt, pen);
      canvas.line(at(0.26, 0.6), at(0.36, 0.6), pen);
      break;
    case Device::Tower: {
      canvas.rounded_rect(box(0.28, 0.08, 0.72, 0.9), corner, std::nullopt, pen);
      // The dots have a box 2r + 1 pixels wide, which leaves the same distance on both sides of
      // the centre pixel. A side of 40 gives r = 1 and a box of 3.
      const int r = std::max(1, s / 28);
      for (double fy : {0.3, 0.45, 0.6}) {
        const ui::Point c = at(0.5, fy);
        canvas.ellipse({c.x - r, c.y - r, c.x + r + 1, c.y + r + 1}, glyph, std::nullopt);
      }
      break;
    }
    case Device::Desktop:
      canvas.rounded_rect(box(0.1, 0.14, 0.9, 0.64), corner, std::nullopt, pen);
      canvas.line(at(0.5, 0.66), at(0.5, 0.8), pen);
      canvas.line(at(0.32, 0.82), at(0.68, 0.82), pen);
      break;
  }
}

// The Command-key badge at the square's bottom-right corner.
void draw_command_badge(ui::Canvas& canvas, const ui::Rect& square, ui::Color glyph, ui::Color background) {
  // A size of 0 means the square is too small for a readable badge, and the device is left without
  // one.
  const int b = marks::badge_size(square.width());
  if (b == 0) return;
  auto& cache = badge_cache();
  const std::string key = marks::badge_cache_key(b, glyph, background);
  auto found = cache.find(key);
  if (found == cache.end()) {
    // The whole map is emptied rather than one entry evicted. The test comes before the insertion,
    // so the new entry survives it and the map can reach one more than the limit.
    if (cache.size() > marks::badge_cache_limit) cache.clear();
    const std::string back = marks::color_hex(background), plate = marks::color_hex(glyph);
    // The outer rectangle in the background colour leaves a rim of 5 units around the plate, which
    // separates the badge from the device lines beneath. The key symbol is drawn on a 24 unit
    // grid; its transform moves the grid's centre 12,12 to the badge's centre 29,29.
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 58 58\">"
        "<rect width=\"58\" height=\"58\" rx=\"16\" fill=\"" + back + "\"/>"
        "<rect x=\"5\" y=\"5\" width=\"48\" height=\"48\" rx=\"12\" fill=\"" + plate + "\"/>"
        "<path transform=\"translate(29 29) scale(1.653) translate(-12 -12)\" fill=\"none\" stroke=\"" + back +
        "\" stroke-width=\"2.2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
        "d=\"M9 9L9 6A3 3 0 1 0 6 9L18 9A3 3 0 1 0 15 6L15 18A3 3 0 1 0 18 15L6 15A3 3 0 1 0 9 18Z\"/></svg>";
    found = cache.emplace(key, render(svg, b)).first;
  }
  // An earlier failed render is remembered as an empty raster; the device drawing then stands
  // alone.
  if (found->second.empty()) return;
  canvas.draw_image(found->second, {square.right - b, square.bottom - b, square.right, square.bottom},
                    ui::ImageFilter::Nearest);
}

bool draw_logo(ui::Canvas& canvas, const ui::Rect& square, const std::string& name, ui::Color text,
               ui::Color background, bool dimmed) {
  const int s = square.width();
  // Worked out before the lookup because the recolouring changes the pixels and has to be in the
  // key.
  const std::optional<ui::Color> recolor = marks::recolor_for(name, text);
  auto& cache = logo_cache();
  const std::string key = marks::logo_cache_key(name, s, recolor);
  auto found = cache.find(key);
  if (found == cache.end()) {
    if (cache.size() > marks::logo_cache_limit) cache.clear();
    Raster raster;
    // For a name without a logo the raster stays empty and is cached like that, which makes the
    // function return false on later calls without another search.
    if (auto svg = marks::logo_svg(name)) {
      if (recolor) *svg = marks::recolor_svg(std::move(*svg), marks::color_hex(*recolor));
      raster = render(*svg, s);
    }
    found = cache.emplace(key, std::move(raster)).first;
  }
  if (found->second.empty()) return false;
  // Blending happens on a fresh copy, so the cached raster serves any background and both dimming
  // states. It has the square's size, so nearest filtering copies pixel for pixel.
  canvas.draw_image(composite(found->second, background, dimmed), square, ui::ImageFilter::Nearest);
  return true;
}

}  // namespace

namespace marks {

std::string color_hex(ui::Color color) {
  // Room for "#", six digits and the terminating zero. Alpha is left out.
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", color.r, color.g, color.b);
  return text;
}

// Packs red into the lowest byte and blue into the third: #123456 becomes 0x563412. The cache keys
// use it, so colours that differ only in alpha share an entry.
unsigned long color_number(ui::Color color) {
  return static_cast<unsigned long>(color.r) | static_cast<unsigned long>(color.g) << 8 |
         static_cast<unsigned long>(color.b) << 16;
}

// Weighted brightness with a maximum of 8 * 255 = 2040, cut just above half. A grey of 128 gives
// 1024 and counts as dark, 129 gives 1032 and counts as light.
bool is_light(ui::Color color) { return 2 * color.r + 5 * color.g + color.b >= 1025; }

std::optional<std::string> logo_svg(const std::string& name) {
  // Tested before the table because this mark has several fills and no single outline.
  if (name == "raspberrypi") return std::string(board_svg);
  const MarkEntry* entry = find_entry(name);
  if (!entry) return std::nullopt;
  // The fill sits on the root element and is inherited by the path, so recolouring has just one
  // attribute to replace.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"" + std::string(entry->fill) +
         "\"><path fill-rule=\"evenodd\" d=\"" + std::string(shape_path(entry->shape)) + "\"/></svg>";
}

// Reads the flag from platform_icons, not from the table above; a name that is missing there
// counts as not dark and keeps its colours.
bool is_dark_logo(const std::string& name) {
  for (const PlatformIcon& icon : platform_icons)
    if (name == icon.name) return icon.flag;
  return false;
}

// A colour is returned only when a dark logo meets light text, the case where the logo would sink
// into a dark card. It then takes the text's colour; otherwise nullopt keeps the logo as it is.
std::optional<ui::Color> recolor_for(const std::string& name, ui::Color text) {
  if (is_dark_logo(name) && is_light(text)) return text;
  return std::nullopt;
}

// Replaces every hexadecimal fill and leaves fill="none" and strokes alone. The hex argument has
// to bring its own "#", since the old one is overwritten as well.
std::string recolor_svg(std::string svg, const std::string& hex) {
  constexpr std::string_view attribute = "fill=\"#";
  for (std::size_t at = svg.find(attribute); at != std::string::npos; at = svg.find(attribute, at)) {
    const std::size_t value = at + attribute.size() - 1;  // the "#"
    const std::size_t end = svg.find('"', value);
    if (end == std::string::npos) break;
    svg.replace(value, end - value, hex);
    // Resumes at the closing quote, behind the inserted text, so a replacement is not scanned
    // again even when its length differs.
    at = value + hex.size();
  }
  return svg;
}

// Without recolouring the last part is empty, as in "debian/32/", which keeps it apart from a
// recolouring to black, "debian/32/0".
std::string logo_cache_key(const std::string& name, int size, std::optional<ui::Color> recolor) {
  return name + "/" + std::to_string(size) + "/" + (recolor ? std::to_string(color_number(*recolor)) : std::string());
}

std::string badge_cache_key(int size, ui::Color glyph, ui::Color background) {
  return std::to_string(size) + "/" + std::to_string(color_number(glyph)) + "/" +
         std::to_string(color_number(background));
}

// The badge takes 58 percent of the side: 40 gives 23. Results under 8 pixels become 0, so a side
// of 12 (7) has no badge and 13 (8) has one.
int badge_size(int square) {
  const int b = static_cast<int>(std::lround(square * 0.58));
  return b < 8 ? 0 : b;
}

// The panes cover about 85 percent of the side. A side of 24 gives n = 20, a gap of 1 and panes of
// 19 / 2 = 9; the offset comes from the 19 pixels really used, not from n, and is 2.
PaneGeometry pane_geometry(int s) {
  const int n = static_cast<int>(std::lround(s * 0.85));
  const int gap = std::max(1, static_cast<int>(std::lround(n * 0.05)));
  const int pane = (n - gap) / 2;
  return {pane, gap, (s - (2 * pane + gap)) / 2};
}

std::size_t logo_cache_size() { return logo_cache().size(); }
std::size_t badge_cache_size() { return badge_cache().size(); }

// Empties both maps, so the next draw renders again and names that had failed get another try.
void clear_caches() {
  logo_cache().clear();
  badge_cache().clear();
}

}  // namespace marks

bool draw_server_mark(ui::Canvas& canvas, const ui::Rect& area, const std::string& icon, int dpi, ui::Color glyph,
                      ui::Color text, ui::Color background, bool dimmed) {
  // The smaller side decides, and the square is centred on the longer one: an area 60 wide and 40
  // high gives a side of 40 starting 10 pixels in.
  const int s = std::min(area.width(), area.height());
  if (s < 1 || icon.empty()) return false;
  const int left = (area.left + area.right - s) / 2, top = (area.top + area.bottom - s) / 2;
  const ui::Rect square{left, top, left + s, top + s};
  // Has no drawing here. As with an empty name or area, false tells the caller that nothing was
  // painted.
  if (icon == "remote") return false;
  if (icon == "linux") {
    draw_terminal(canvas, square, dpi, glyph, background);
    return true;
  }
  if (icon == "windows") {
    draw_panes(canvas, square, background, dimmed);
    return true;
  }
  // On a name shorter than four characters compare looks at what is there and reports a
  // difference, so no length check is needed.
  if (icon.compare(0, 4, "mac:") == 0) {
    // The device goes first because the badge has to cover its bottom-right corner.
    draw_device(canvas, square, device_of(icon), glyph);
    draw_command_badge(canvas, square, glyph, background);
    return true;
  }
  return draw_logo(canvas, square, icon, text, background, dimmed);
}

}  // namespace tc
