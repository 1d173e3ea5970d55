// The canvas every view paints on: shapes, text and images in logical pixels.
// CairoCanvas paints with cairo and pango (on a window or on an image in
// memory); RecordingCanvas keeps the operations so that tests can read them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tc/ui/geometry.hpp"
#include "tc/ui/image.hpp"

typedef struct _cairo cairo_t;

namespace tc::ui {

// A font is a role, not a family: the interface font stands for the
// proportional fonts the windows were designed with, the monospace font for
// the fixed-pitch one.
enum class FontRole { Interface, Monospace };

struct Font {
  FontRole role = FontRole::Interface;
  int pixel_size = 13;  // em height in logical pixels
  int weight = 400;     // 100 to 900; 400 regular, 600 semibold, 700 bold
  bool italic = false;

  // A size given in points at the given dpi (the point is 1/72 inch).
  static Font points(int points, int weight, int dpi, FontRole role = FontRole::Interface) {
    return Font{role, mul_div(points, dpi, 72), weight, false};
  }
  // A size given in pixels at 96 dpi, for the given dpi.
  static Font pixels(int pixels, int weight, int dpi, FontRole role = FontRole::Interface) {
    return Font{role, mul_div(pixels, dpi, 96), weight, false};
  }
  friend bool operator==(const Font&, const Font&) = default;
};

// "Consolas" and other fixed-pitch family names give Monospace; any other
// name ("Segoe UI" included) gives Interface.
FontRole font_role_for_family(std::string_view family);
// The installed family that stands for each role. The defaults are the
// fontconfig aliases "Sans" and "Monospace"; the GTK backend takes the
// desktop's interface font, tests pin one installed family.
void set_font_families(std::string interface_family, std::string monospace_family);
std::string font_family(FontRole role);

// Text placement, combined with |. Without SingleLine the text keeps its line
// breaks, and WordBreak also breaks lines between words that do not fit.
// Prefix characters ("&") are never interpreted.
namespace text {
inline constexpr unsigned single_line = 1u << 0;
inline constexpr unsigned vcenter = 1u << 1;  // centre the lines vertically
inline constexpr unsigned center = 1u << 2;
inline constexpr unsigned right = 1u << 3;
inline constexpr unsigned end_ellipsis = 1u << 4;   // "…" at the end when too long
inline constexpr unsigned path_ellipsis = 1u << 5;  // "…" in the middle, keeping the last path part
inline constexpr unsigned word_break = 1u << 6;
}  // namespace text

// Width and height of one line of text (its logical extents).
Size measure_text(std::string_view utf8, const Font& font);
// The size text takes in a rectangle of the given width with the flags.
Size measure_text(std::string_view utf8, const Font& font, unsigned flags, int width);

enum class LineCap { Flat, Round, Square };

struct Pen {
  Color color;
  int width = 1;
  LineCap cap = LineCap::Flat;
  bool round_join = false;
};

enum class ImageFilter { Nearest, Smooth };

class Canvas {
 public:
  virtual ~Canvas() = default;

  // State: translation, clip and opacity are saved and restored together.
  virtual void save() = 0;
  virtual void restore() = 0;
  virtual void translate(int dx, int dy) = 0;
  virtual void clip(const Rect& rect) = 0;
  // Everything drawn until pop_opacity is blended with the opacity (0 to 1).
  virtual void push_opacity(double opacity) = 0;
  virtual void pop_opacity() = 0;

  virtual void fill_rect(const Rect& rect, Color color) = 0;
  // corner is the diameter of the corner arcs (0 gives a plain rectangle);
  // the outline is drawn inside the rectangle.
  virtual void rounded_rect(const Rect& rect, int corner, std::optional<Color> fill,
                            std::optional<Pen> outline) = 0;
  virtual void ellipse(const Rect& bounds, std::optional<Color> fill, std::optional<Pen> outline) = 0;
  // Points name pixels: a 1-pixel line from (0, 5) to (10, 5) covers row 5.
  virtual void polyline(std::span<const Point> points, const Pen& pen) = 0;
  virtual void polygon(std::span<const Point> points, std::optional<Color> fill,
                       std::optional<Pen> outline) = 0;
  // An arc from angle `from` to angle `to` (radians, growing clockwise on
  // screen, 0 pointing right).
  virtual void arc(double cx, double cy, double radius, double from, double to, const Pen& pen) = 0;
  // Draws the text in the rectangle (clipped to it) and returns the part of
  // the rectangle the text covers.
  virtual Rect draw_text(std::string_view utf8, const Rect& rect, const Font& font, Color color,
                         unsigned flags) = 0;
  virtual void draw_image(const Image& image, const Rect& target,
                          ImageFilter filter = ImageFilter::Smooth) = 0;
  // A dotted one-pixel frame just inside the rectangle (keyboard focus).
  virtual void focus_rect(const Rect& rect, Color color) = 0;

  void line(Point a, Point b, const Pen& pen) {
    const Point points[2] = {a, b};
    polyline(points, pen);
  }
};

// Saves the canvas state and restores it when it goes out of scope.
class CanvasState {
 public:
  explicit CanvasState(Canvas& canvas) : canvas_(canvas) { canvas_.save(); }
  ~CanvasState() { canvas_.restore(); }
  CanvasState(const CanvasState&) = delete;
  CanvasState& operator=(const CanvasState&) = delete;

 private:
  Canvas& canvas_;
};

class CairoCanvas : public Canvas {
 public:
  // Paints on the cairo context (not owned); one unit is one logical pixel.
  explicit CairoCanvas(cairo_t* cr);

  void save() override;
  void restore() override;
  void translate(int dx, int dy) override;
  void clip(const Rect& rect) override;
  void push_opacity(double opacity) override;
  void pop_opacity() override;
  void fill_rect(const Rect& rect, Color color) override;
  void rounded_rect(const Rect& rect, int corner, std::optional<Color> fill,
                    std::optional<Pen> outline) override;
  void ellipse(const Rect& bounds, std::optional<Color> fill, std::optional<Pen> outline) override;
  void polyline(std::span<const Point> points, const Pen& pen) override;
  void polygon(std::span<const Point> points, std::optional<Color> fill,
               std::optional<Pen> outline) override;
  void arc(double cx, double cy, double radius, double from, double to, const Pen& pen) override;
  Rect draw_text(std::string_view utf8, const Rect& rect, const Font& font, Color color,
                 unsigned flags) override;
  void draw_image(const Image& image, const Rect& target, ImageFilter filter) override;
  void focus_rect(const Rect& rect, Color color) override;

  cairo_t* context() const noexcept { return cr_; }

 private:
  cairo_t* cr_;
  std::vector<double> opacities_;
};

// A canvas on an image in memory (premultiplied, fully transparent at first).
class ImageCanvas {
 public:
  ImageCanvas(int width, int height);
  ~ImageCanvas();
  ImageCanvas(const ImageCanvas&) = delete;
  ImageCanvas& operator=(const ImageCanvas&) = delete;

  Canvas& canvas() noexcept { return *canvas_; }
  // A copy of the pixels painted so far (premultiplied).
  Image image() const;

 private:
  struct Surface;
  Surface* surface_;
  std::optional<CairoCanvas> canvas_;
};

// Keeps every operation, in canvas coordinates (translations applied), and
// draws nothing.
class RecordingCanvas : public Canvas {
 public:
  enum class Kind { FillRect, RoundedRect, Ellipse, Polyline, Polygon, Arc, Text, Image, FocusRect };
  struct Op {
    Kind kind;
    Rect rect;                  // rectangle, bounds, text rectangle or image target
    std::vector<Point> points;  // polyline and polygon
    std::optional<Color> fill;  // fill colour; text, arc and focus colour
    std::optional<Pen> pen;
    int corner = 0;
    std::string text;
    Font font;
    unsigned flags = 0;
    Rect clip;          // the clip in force (the whole plane when none)
    double opacity = 1;
  };

  const std::vector<Op>& ops() const noexcept { return ops_; }
  void clear() { ops_.clear(); }
  // The text operations' strings, in order.
  std::vector<std::string> texts() const;

  void save() override;
  void restore() override;
  void translate(int dx, int dy) override;
  void clip(const Rect& rect) override;
  void push_opacity(double opacity) override;
  void pop_opacity() override;
  void fill_rect(const Rect& rect, Color color) override;
  void rounded_rect(const Rect& rect, int corner, std::optional<Color> fill,
                    std::optional<Pen> outline) override;
  void ellipse(const Rect& bounds, std::optional<Color> fill, std::optional<Pen> outline) override;
  void polyline(std::span<const Point> points, const Pen& pen) override;
  void polygon(std::span<const Point> points, std::optional<Color> fill,
               std::optional<Pen> outline) override;
  void arc(double cx, double cy, double radius, double from, double to, const Pen& pen) override;
  Rect draw_text(std::string_view utf8, const Rect& rect, const Font& font, Color color,
                 unsigned flags) override;
  void draw_image(const Image& image, const Rect& target, ImageFilter filter) override;
  void focus_rect(const Rect& rect, Color color) override;

 private:
  struct State {
    int dx = 0;
    int dy = 0;
    Rect clip{-(1 << 29), -(1 << 29), 1 << 29, 1 << 29};
    double opacity = 1;
  };
  Op& add(Kind kind, const Rect& rect);

  std::vector<Op> ops_;
  State state_;
  std::vector<State> saved_;
};

}  // namespace tc::ui
