/*
 * Draws the canvas operations with cairo and lays out and measures their text with pango. Both
 * measuring and painting go through configure, which puts font, wrapping, ellipsis and attributes
 * on a layout, so that a size measured beforehand fits what is painted later. Path ellipsis is
 * settled earlier, by picking a shorter string, with end ellipsis as the fallback. The font family
 * names are shared between threads behind a mutex, while each thread measures with a context of
 * its own. ImageCanvas runs the same drawing on a memory surface, whose pixels image() copies out.
 */
#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "tc/ui/canvas.hpp"
#include "tc/ui/run_breaks.hpp"

namespace tc::ui {
namespace {

// Guards both names below. Readers get a copy through font_family, so no reference to them
// outlives the lock.
std::mutex families_mutex;
std::string interface_family_name = "Sans";
std::string monospace_family_name = "Monospace";

// One set of font options for painting and measuring, so that what layout
// code measures is what the canvas draws: no hinting of metrics.
const cairo_font_options_t* text_font_options() {
  // Built once, on first use, and kept for the life of the process, so the returned pointer stays
  // valid.
  static cairo_font_options_t* options = [] {
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    return o;
  }();
  return options;
}

struct GObjectDeleter {
  void operator()(void* object) const noexcept { g_object_unref(object); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter>;

PangoContext* measuring_context() {
  // Font maps are per thread; so is this context.
  thread_local std::unique_ptr<PangoContext, GObjectDeleter> context([] {
    // The context is a new reference that the unique_ptr releases at thread end; the default font
    // map stays pango's own.
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    pango_cairo_context_set_font_options(c, text_font_options());
    // draw_text sets the same resolution on its context. Glyph sizes do not hang on it, since
    // set_font gives absolute sizes.
    pango_cairo_context_set_resolution(c, 96);
    return c;
  }());
  return context.get();
}

// Pango needs valid UTF-8, so broken bytes and embedded NULs are replaced by U+FFFD instead of the
// text being refused.
std::string valid_text(std::string_view utf8) {
  if (g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr) &&
      utf8.find('\0') == std::string_view::npos) {
    return std::string(utf8);
  }
  gchar* made = g_utf8_make_valid(utf8.data(), static_cast<gssize>(utf8.size()));
  std::string result(made);
  g_free(made);
  return result;
}

void set_font(PangoLayout* layout, const Font& font) {
  PangoFontDescription* description = pango_font_description_new();
  // The temporary string lives to the end of this statement, which is enough because pango copies
  // the family name.
  pango_font_description_set_family(description, font_family(font.role).c_str());
  // Absolute sizes are in pango units of 1/1024 pixel: 12 pixels become 12288. A size of 0 or less
  // is drawn as 1 pixel.
  pango_font_description_set_absolute_size(description, std::max(1, font.pixel_size) * PANGO_SCALE);
  pango_font_description_set_weight(description, static_cast<PangoWeight>(std::clamp(font.weight, 100, 1000)));
  pango_font_description_set_style(description, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
}


// Sets text, font and the flags' wrapping and ellipsis for a rectangle.
void configure(PangoLayout* layout, std::string_view utf8, const Font& font, unsigned flags, int width,
               int height) {
  std::string text = valid_text(utf8);
  set_font(layout, font);
  // single_line wins when word_break is set too.
  const bool single = (flags & text::single_line) != 0;
  const bool wraps = !single && (flags & text::word_break) != 0;
  // A word broken across lines gets no hyphen of pango's: the texts are
  // host names, paths and addresses, where a "-" that is not in the name
  // changes the name.
  PangoAttrList* attributes = pango_attr_list_new();
  // The list takes over the attribute, so only the list is released below.
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  if (wraps) {
    // keep_runs_whole changes the layout it works with, so it gets one of its own instead of the
    // layout being configured.
    LayoutPtr scratch(pango_layout_new(measuring_context()));
    set_font(scratch.get(), font);
    // The returned text can differ from the input, with line ends in place of spaces, so it must
    // be set together with the attributes filled here.
    text = keep_runs_whole(scratch.get(), text, std::max(0, width) * PANGO_SCALE, attributes);
  }
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_attributes(layout, attributes);
  // The layout holds its own reference to the list by now.
  pango_attr_list_unref(attributes);
  // In this mode line ends in the text do not start new lines, which keeps a single-line text on
  // one line.
  pango_layout_set_single_paragraph_mode(layout, single);
  const bool ellipsis = (flags & text::end_ellipsis) != 0;
  if (wraps || ellipsis) {
    pango_layout_set_width(layout, std::max(0, width) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // With wrapping and ellipsis together the height decides how many lines show before the last
    // one is cut with "…".
    if (!wraps) pango_layout_set_height(layout, -1);  // one line per paragraph
    else if (ellipsis) pango_layout_set_height(layout, std::max(0, height) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, ellipsis ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
    pango_layout_set_alignment(layout, (flags & text::center)  ? PANGO_ALIGN_CENTER
                                       : (flags & text::right) ? PANGO_ALIGN_RIGHT
                                                               : PANGO_ALIGN_LEFT);
  } else {
    // Without a width pango has nothing to align against, so draw_text places such a text itself;
    // it recognises the case by this -1.
    pango_layout_set_width(layout, -1);
  }
}

// Logical extents rather than ink: they span the font's full line height, so "a" and "A" measure
// equally high.
PangoRectangle logical_extents(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  return logical;
}

int text_width(PangoLayout* scratch, std::string_view utf8, const Font& font) {
  configure(scratch, utf8, font, text::single_line, 0, 0);
  return logical_extents(scratch).width;
}

// "…" in the middle of a path that is too wide, keeping its last part
// (after the last "/" or "\") whole for as long as that fits.
std::string path_ellipsis(std::string_view utf8, const Font& font, int width) {
  LayoutPtr scratch(pango_layout_new(measuring_context()));
  // This layout is configured anew for every measurement, so one scratch object serves the whole
  // search.
  if (text_width(scratch.get(), utf8, font) <= width) return std::string(utf8);
  const std::size_t separator = utf8.find_last_of("/\\");
  // An empty result tells the callers to fall back to end ellipsis, here and when even "…" with
  // the last part is too wide.
  if (separator == std::string_view::npos) return {};
  const std::string_view head = utf8.substr(0, separator);
  // The tail keeps its separator: "/usr/share/a.txt" splits into "/usr/share" and "/a.txt", and
  // the shortest candidate is "…/a.txt".
  const std::string_view tail = utf8.substr(separator);
  std::vector<std::size_t> cuts;  // code point boundaries of the head
  for (std::size_t i = 0; i <= head.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are no place to cut. A head of "/é" (3
    // bytes) gives the cuts 0, 1 and 3.
    if (i == head.size() || (static_cast<unsigned char>(head[i]) & 0xC0) != 0x80) cuts.push_back(i);
  }
  const auto candidate = [&](std::size_t cut) {
    return std::string(head.substr(0, cut)) + "\u2026" + std::string(tail);
  };
  // Establishes what the search below relies on: the candidate at low fits from the start.
  if (text_width(scratch.get(), candidate(0), font) > width) return {};
  std::size_t low = 0, high = cuts.size() - 1;  // cuts[low] fits
  while (low < high) {
    // Rounding up keeps mid above low. With low 0 and high 1, rounding down would give mid 0 and,
    // when that fits, loop forever.
    const std::size_t mid = (low + high + 1) / 2;
    if (text_width(scratch.get(), candidate(cuts[mid]), font) <= width) low = mid;
    else high = mid - 1;
  }
  return candidate(cuts[low]);
}

void set_source(cairo_t* cr, Color c) {
  // Cairo takes straight alpha here and premultiplies by itself, so the channels are only scaled
  // from 0..255 to 0..1.
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void rounded_path(cairo_t* cr, double x, double y, double w, double h, double radius) {
  // Limits the radius to half the shorter side so that the corners cannot overlap: a 40 x 10 box
  // with radius 8 gets 5.
  radius = std::min({radius, w / 2, h / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  constexpr double pi = std::numbers::pi;
  // Keeps the first arc from being joined to an earlier current point. The arcs then run clockwise
  // from the top right, and cairo adds the straight sides between them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -pi / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, pi / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, pi / 2, pi);
  cairo_arc(cr, x + radius, y + radius, radius, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

void apply_pen(cairo_t* cr, const Pen& pen) {
  set_source(cr, pen.color);
  cairo_set_line_width(cr, std::max(1, pen.width));
  cairo_set_line_cap(cr, pen.cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                         : pen.cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                      : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, pen.round_join ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
}

}  // namespace

FontRole font_role_for_family(std::string_view family) {
  // The comparison ignores ASCII case but needs the whole name: "Consolas" matches, "Consolas
  // Bold" does not.
  std::string lower(family);
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  for (const char* mono : {"consolas", "courier new", "courier", "lucida console", "cascadia mono",
                           "cascadia code", "monospace", "dejavu sans mono"}) {
    if (lower == mono) return FontRole::Monospace;
  }
  return FontRole::Interface;
}

void set_font_families(std::string interface_family, std::string monospace_family) {
  // Both names change under one lock. Layouts configured earlier keep the family they were given.
  std::lock_guard lock(families_mutex);
  interface_family_name = std::move(interface_family);
  monospace_family_name = std::move(monospace_family);
}

std::string font_family(FontRole role) {
  std::lock_guard lock(families_mutex);
  return role == FontRole::Monospace ? monospace_family_name : interface_family_name;
}

Size measure_text(std::string_view utf8, const Font& font) {
  LayoutPtr layout(pango_layout_new(measuring_context()));
  configure(layout.get(), utf8, font, text::single_line, 0, 0);
  const PangoRectangle logical = logical_extents(layout.get());
  return {logical.width, logical.height};
}

Size measure_text(std::string_view utf8, const Font& font, unsigned flags, int width) {
  LayoutPtr layout(pango_layout_new(measuring_context()));
  if (flags & text::path_ellipsis) {
    const std::string shown = path_ellipsis(utf8, font, width);
    // The shortened path is measured as a plain single line, just as it would be drawn.
    if (!shown.empty()) return measure_text(shown, font);
    flags |= text::end_ellipsis;
  }
  // The height stands for "no limit", yet still fits an int once scaled to pango units: 2^20 *
  // 1024 = 2^30.
  configure(layout.get(), utf8, font, flags, width, 1 << 20);
  const PangoRectangle logical = logical_extents(layout.get());
  return {logical.width, logical.height};
}

// ---------------------------------------------------------------- CairoCanvas

CairoCanvas::CairoCanvas(cairo_t* cr) : cr_(cr) {}

void CairoCanvas::save() { cairo_save(cr_); }
void CairoCanvas::restore() { cairo_restore(cr_); }
void CairoCanvas::translate(int dx, int dy) { cairo_translate(cr_, dx, dy); }

// Clips add up: the new one is intersected with the current one, and only restore() widens it
// again. Negative sizes count as 0, which hides everything.
void CairoCanvas::clip(const Rect& rect) {
  cairo_rectangle(cr_, rect.left, rect.top, std::max(0, rect.width()), std::max(0, rect.height()));
  cairo_clip(cr_);
}

// What follows is drawn into a temporary group and blended once by pop_opacity, so overlapping
// shapes do not show through each other. The group also saves the cairo state, so save() and
// restore() must balance between push and pop.
void CairoCanvas::push_opacity(double opacity) {
  opacities_.push_back(std::clamp(opacity, 0.0, 1.0));
  cairo_push_group(cr_);
}

void CairoCanvas::pop_opacity() {
  // A pop without a push does nothing; cairo would go into an error state otherwise.
  if (opacities_.empty()) return;
  const double opacity = opacities_.back();
  opacities_.pop_back();
  cairo_pop_group_to_source(cr_);
  cairo_paint_with_alpha(cr_, opacity);
}

void CairoCanvas::fill_rect(const Rect& rect, Color color) {
  if (rect.empty()) return;
  set_source(cr_, color);
  cairo_rectangle(cr_, rect.left, rect.top, rect.width(), rect.height());
  cairo_fill(cr_);
}

void CairoCanvas::rounded_rect(const Rect& rect, int corner, std::optional<Color> fill,
                               std::optional<Pen> outline) {
  if (rect.empty()) return;
  if (fill) {
    set_source(cr_, *fill);
    // The corner value is a diameter, hence the halving: 8 gives a radius of 4.
    rounded_path(cr_, rect.left, rect.top, rect.width(), rect.height(), corner / 2.0);
    cairo_fill(cr_);
  }
  if (outline) {
    // A stroke is centred on its path, so the path moves in by half the pen to keep the outline
    // inside rect. The radius shrinks along with it: corner 8 and a pen of 1 give 3.5.
    const double half = std::max(1, outline->width) / 2.0;
    apply_pen(cr_, *outline);
    rounded_path(cr_, rect.left + half, rect.top + half, rect.width() - 2 * half, rect.height() - 2 * half,
                 std::max(0.0, corner / 2.0 - half));
    cairo_stroke(cr_);
  }
}

void CairoCanvas::ellipse(const Rect& bounds, std::optional<Color> fill, std::optional<Pen> outline) {
  if (bounds.empty()) return;
  const auto path = [&](double inset) {
    const double rx = bounds.width() / 2.0 - inset, ry = bounds.height() / 2.0 - inset;
    // A scale of 0 would put the cairo context into an error state, so a pen too wide for the
    // ellipse draws no outline.
    if (rx <= 0 || ry <= 0) return false;
    cairo_save(cr_);
    cairo_translate(cr_, bounds.left + bounds.width() / 2.0, bounds.top + bounds.height() / 2.0);
    cairo_scale(cr_, rx, ry);
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * std::numbers::pi);
    // The path survives the restore but the scaling does not, so the pen keeps an even width
    // around a flat ellipse.
    cairo_restore(cr_);
    return true;
  };
  if (fill && path(0)) {
    set_source(cr_, *fill);
    cairo_fill(cr_);
  }
  if (outline && path(std::max(1, outline->width) / 2.0)) {
    apply_pen(cr_, *outline);
    cairo_stroke(cr_);
  }
}

void CairoCanvas::polyline(std::span<const Point> points, const Pen& pen) {
  if (points.size() < 2) return;
  // Odd widths are centred on pixel centres; a straight two-point line keeps
  // its ends on pixel edges so that it covers exactly the pixels it names.
  double ox = 0, oy = 0;
  if (std::max(1, pen.width) % 2 == 1) {
    ox = oy = 0.5;
    if (points.size() == 2 && pen.cap == LineCap::Flat) {
      // Example: width 1 from (2,5) to (6,5) runs at y 5.5 with x unshifted, and so fills the
      // pixels 2 to 5 of row 5.
      if (points[0].y == points[1].y) ox = 0;
      else if (points[0].x == points[1].x) oy = 0;
    }
  }
  cairo_new_path(cr_);
  cairo_move_to(cr_, points[0].x + ox, points[0].y + oy);
  for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].x + ox, points[i].y + oy);
  apply_pen(cr_, pen);
  cairo_stroke(cr_);
}

void CairoCanvas::polygon(std::span<const Point> points, std::optional<Color> fill,
                          std::optional<Pen> outline) {
  if (points.size() < 3) return;
  const auto path = [&](double offset) {
    cairo_new_path(cr_);
    cairo_move_to(cr_, points[0].x + offset, points[0].y + offset);
    for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr_, points[i].x + offset, points[i].y + offset);
    cairo_close_path(cr_);
  };
  if (fill) {
    path(0);
    set_source(cr_, *fill);
    cairo_fill(cr_);
  }
  if (outline) {
    // The fill follows the pixel edges, while an outline of odd width moves by half a pixel so
    // that straight sides cover whole pixels.
    path(std::max(1, outline->width) % 2 == 1 ? 0.5 : 0);
    apply_pen(cr_, *outline);
    cairo_stroke(cr_);
  }
}

void CairoCanvas::arc(double cx, double cy, double radius, double from, double to, const Pen& pen) {
  if (radius <= 0) return;
  cairo_new_path(cr_);
  // Angles are in radians and grow clockwise on screen, since y points down; cairo raises an end
  // angle below the start by full turns.
  cairo_arc(cr_, cx, cy, radius, from, to);
  apply_pen(cr_, pen);
  cairo_stroke(cr_);
}

Rect CairoCanvas::draw_text(std::string_view utf8, const Rect& rect, const Font& font, Color color,
                            unsigned flags) {
  if (rect.empty() || utf8.empty()) return {};
  // Declared out here because utf8 may come to point into it and is read until the layout is
  // configured.
  std::string shown;
  if (flags & text::path_ellipsis) {
    shown = path_ellipsis(utf8, font, rect.width());
    if (shown.empty()) flags |= text::end_ellipsis;
    else utf8 = shown;
  }
  LayoutPtr layout(pango_cairo_create_layout(cr_));
  PangoContext* context = pango_layout_get_context(layout.get());
  pango_cairo_context_set_font_options(context, text_font_options());
  pango_cairo_context_set_resolution(context, 96);
  // The layout was made before the options and resolution changed, so it must be told to drop what
  // it derived from them.
  pango_layout_context_changed(layout.get());
  configure(layout.get(), utf8, font, flags, rect.width(), rect.height());
  const PangoRectangle logical = logical_extents(layout.get());
  const bool aligned_by_layout = pango_layout_get_width(layout.get()) >= 0;
  int x = rect.left;
  if (!aligned_by_layout) {
    // Example: a text 40 wide in a rectangle 100 wide starts 30 to the right of its left edge. A
    // text wider than rect starts left of it and loses both ends to the clip.
    if (flags & text::center) x = rect.left + (rect.width() - logical.width) / 2;
    else if (flags & text::right) x = rect.right - logical.width;
  }
  int y = rect.top;
  if (flags & text::vcenter) y = rect.top + (rect.height() - logical.height) / 2;
  cairo_save(cr_);
  cairo_rectangle(cr_, rect.left, rect.top, rect.width(), rect.height());
  cairo_clip(cr_);
  set_source(cr_, color);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout.get());
  cairo_restore(cr_);
  // logical.x holds the shift that pango's own alignment added; the result is cut to the part
  // within rect.
  return Rect::from_size(x + logical.x, y + logical.y, logical.width, logical.height).intersect(rect);
}

void CairoCanvas::draw_image(const Image& image, const Rect& target, ImageFilter filter) {
  // Cairo reads stride times height bytes without checking, so a buffer shorter than the image
  // claims is not drawn.
  if (image.empty() || target.empty() || image.pixels.size() < image.stride() * static_cast<std::size_t>(image.height)) {
    return;
  }
  // Cairo's ARGB32 wants premultiplied colours. Only straight images are converted, and the copy
  // must outlive the surface, which refers to its pixels without owning them.
  const Image premultiplied = image.alpha == AlphaMode::Premultiplied ? Image{} : to_premultiplied(image);
  const Image& source = image.alpha == AlphaMode::Premultiplied ? image : premultiplied;
  // cairo only reads the pixels of a source surface.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(source.pixels.data()), CAIRO_FORMAT_ARGB32, source.width, source.height,
      static_cast<int>(source.stride()));
  cairo_save(cr_);
  cairo_rectangle(cr_, target.left, target.top, target.width(), target.height());
  cairo_clip(cr_);
  cairo_translate(cr_, target.left, target.top);
  cairo_scale(cr_, static_cast<double>(target.width()) / source.width,
              static_cast<double>(target.height()) / source.height);
  cairo_set_source_surface(cr_, surface, 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr_);
  // Repeats the border pixels outside the image, so that smooth scaling does not blend the edges
  // with transparency.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  // At equal size no pixel needs blending, so the nearest filter keeps the picture sharp.
  const bool same_size = target.width() == source.width && target.height() == source.height;
  cairo_pattern_set_filter(pattern, filter == ImageFilter::Nearest || same_size ? CAIRO_FILTER_NEAREST
                                                                               : CAIRO_FILTER_GOOD);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(surface);
}

void CairoCanvas::focus_rect(const Rect& rect, Color color) {
  if (rect.width() < 2 || rect.height() < 2) return;
  cairo_save(cr_);
  const double dash[] = {1.0, 1.0};
  cairo_set_dash(cr_, dash, 2, 0);
  cairo_set_line_width(cr_, 1);
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  set_source(cr_, color);
  // Half a pixel in and one pixel shorter, the line runs through the centres of the outermost
  // pixels of rect and stays inside it.
  cairo_rectangle(cr_, rect.left + 0.5, rect.top + 0.5, rect.width() - 1, rect.height() - 1);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

// ---------------------------------------------------------------- ImageCanvas

struct ImageCanvas::Surface {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
};

ImageCanvas::ImageCanvas(int width, int height) : surface_(new Surface) {
  // Negative sizes become 0, which cairo accepts as an empty surface.
  surface_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(0, width), std::max(0, height));
  surface_->cr = cairo_create(surface_->surface);
  canvas_.emplace(surface_->cr);
}

ImageCanvas::~ImageCanvas() {
  // The canvas draws through the raw context pointer, so it goes before the context, and the
  // context before its surface.
  canvas_.reset();
  cairo_destroy(surface_->cr);
  cairo_surface_destroy(surface_->surface);
  delete surface_;
}

Image ImageCanvas::image() const {
  // Cairo may hold back drawing; the flush must come before the pixel memory is read directly.
  cairo_surface_flush(surface_->surface);
  Image image = Image::blank(cairo_image_surface_get_width(surface_->surface),
                             cairo_image_surface_get_height(surface_->surface), AlphaMode::Premultiplied);
  const unsigned char* data = cairo_image_surface_get_data(surface_->surface);
  const int stride = cairo_image_surface_get_stride(surface_->surface);
  // A surface in an error state has no data; the image then stays as blank() made it.
  if (!data) return image;
  for (int y = 0; y < image.height; ++y) {
    // Copied row by row because cairo chooses its own stride, while Image packs its rows without
    // padding.
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * image.stride(),
                data + static_cast<std::ptrdiff_t>(y) * stride, image.stride());
  }
  return image;
}

}  // namespace tc::ui
