#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include <pango/pangocairo.h>

#include "tc/ui/canvas.hpp"
#include "tc/ui/image.hpp"
#include "tc/ui/run_breaks.hpp"

namespace {

using namespace tc::ui;

// Pinned fonts keep measured sizes the same on every machine.
class PinnedFonts : public ::testing::Environment {
 public:
  void SetUp() override { set_font_families("DejaVu Sans", "DejaVu Sans Mono"); }
};
const auto* const pinned = ::testing::AddGlobalTestEnvironment(new PinnedFonts);

TEST(Geometry, MulDivRoundsHalvesAwayFromZero) {
  struct Case {
    int a, b, c, expected;
  };
  for (const Case& k : {Case{10, 96, 96, 10}, Case{1, 144, 96, 2}, Case{-1, 144, 96, -2}, Case{3, 1, 2, 2},
                        Case{-3, 1, 2, -2}, Case{3, -1, 2, -2}, Case{1, 1, 3, 0}, Case{2, 1, 3, 1},
                        Case{36, 120, 96, 45}, Case{7, 85, 100, 6}, Case{10, 120, 72, 17}, Case{5, 1, 0, -1},
                        Case{INT_MAX, 2, 1, -1}, Case{INT_MAX, 2, 2, INT_MAX}, Case{INT_MIN, 1, 1, INT_MIN}}) {
    EXPECT_EQ(mul_div(k.a, k.b, k.c), k.expected) << k.a << " * " << k.b << " / " << k.c;
  }
}

TEST(Geometry, RectangleEdges) {
  const Rect r{10, 20, 30, 40};
  EXPECT_TRUE(r.contains({10, 20}));
  EXPECT_FALSE(r.contains({30, 25}));
  EXPECT_FALSE(r.contains({15, 40}));
  EXPECT_EQ(r.intersect({25, 35, 50, 50}), (Rect{25, 35, 30, 40}));
  EXPECT_TRUE(r.intersect({30, 20, 40, 40}).empty());
  EXPECT_EQ(r.inset(5), (Rect{15, 25, 25, 35}));
  EXPECT_EQ(Rect{}.unite(r), r);
}

TEST(Canvas, ShapesCoverExactlyTheirPixels) {
  ImageCanvas target(20, 20);
  Canvas& canvas = target.canvas();
  const Color red = Color::rgb(0xFF0000), blue = Color::rgb(0x0000FF);
  canvas.fill_rect({2, 3, 5, 6}, red);
  canvas.line({10, 10}, {14, 10}, Pen{blue, 1});  // covers x 10..13 of row 10
  const Image image = target.image();
  EXPECT_EQ(image.pixel(2, 3), red);
  EXPECT_EQ(image.pixel(4, 5), red);
  EXPECT_EQ(image.pixel(5, 5).a, 0);
  EXPECT_EQ(image.pixel(4, 6).a, 0);
  for (int x = 10; x < 14; ++x) EXPECT_EQ(image.pixel(x, 10), blue) << x;
  EXPECT_EQ(image.pixel(14, 10).a, 0);
  EXPECT_EQ(image.pixel(9, 10).a, 0);
  EXPECT_EQ(image.pixel(12, 9).a, 0);
  EXPECT_EQ(image.pixel(12, 11).a, 0);
}

TEST(Canvas, ClipAndOpacity) {
  ImageCanvas target(10, 10);
  Canvas& canvas = target.canvas();
  {
    CanvasState state(canvas);
    canvas.clip({0, 0, 5, 10});
    canvas.fill_rect({0, 0, 10, 10}, Color::rgb(0x00FF00));
  }
  canvas.push_opacity(0.5);
  canvas.fill_rect({5, 0, 10, 10}, Color::rgb(0x0000FF));
  canvas.pop_opacity();
  const Image image = target.image();
  EXPECT_EQ(image.pixel(4, 4), Color::rgb(0x00FF00));
  EXPECT_NEAR(image.pixel(7, 4).a, 128, 1);
  EXPECT_EQ(image.pixel(7, 4).b, 255);
}

TEST(Text, FontRolesMapAndMonospaceIsFixedPitch) {
  EXPECT_EQ(font_role_for_family("Segoe UI"), FontRole::Interface);
  EXPECT_EQ(font_role_for_family("Consolas"), FontRole::Monospace);
  const Font mono{FontRole::Monospace, 14, 400};
  const Font sans{FontRole::Interface, 14, 400};
  EXPECT_EQ(measure_text("iiiiiiii", mono).width, measure_text("MMMMMMMM", mono).width);
  EXPECT_LT(measure_text("iiiiiiii", sans).width, measure_text("MMMMMMMM", sans).width);
  EXPECT_GT(measure_text("Servers", Font::points(10, 400, 192)).width,
            measure_text("Servers", Font::points(10, 400, 96)).width);
  EXPECT_GT(measure_text("Servers", Font{FontRole::Interface, 14, 700}).width, measure_text("Servers", sans).width);
}

TEST(Text, EllipsisKeepsTextInsideItsRectangle) {
  const std::string text = "A rather long server name that never fits in a narrow tab";
  const Font font{FontRole::Interface, 13, 400};
  ASSERT_GT(measure_text(text, font).width, 200);
  for (int width : {30, 57, 120, 200}) {
    for (unsigned flags : {text::single_line | text::end_ellipsis | text::vcenter,
                           text::single_line | text::end_ellipsis | text::center,
                           text::single_line | text::path_ellipsis}) {
      ImageCanvas target(240, 40);
      const Rect rect{5, 5, 5 + width, 35};
      const Rect covered = target.canvas().draw_text(text, rect, font, Color::rgb(0), flags);
      EXPECT_FALSE(covered.empty()) << width;
      EXPECT_LE(covered.width(), width) << width << " flags " << flags;
      EXPECT_GE(covered.left, rect.left);
      EXPECT_LE(covered.right, rect.right);
      EXPECT_LE(measure_text(text, font, flags, width).width, width) << width << " flags " << flags;
      // Nothing was painted outside the rectangle.
      const Image image = target.image();
      for (int y = 0; y < image.height; ++y) {
        for (int x = rect.right; x < image.width; ++x) ASSERT_EQ(image.pixel(x, y).a, 0) << x << "," << y;
      }
    }
  }
  // Word breaking wraps into more lines in a narrower rectangle.
  const Size wide = measure_text(text, font, text::word_break, 400);
  const Size narrow = measure_text(text, font, text::word_break, 120);
  EXPECT_GT(narrow.height, wide.height);
  EXPECT_LE(narrow.width, 120);
}

// A word too long for its line breaks between two letters, and nothing is
// added there: a host name keeps exactly its own characters.
TEST(Text, AWordBrokenAcrossLinesGetsNoHyphen) {
  // Each "l" is a stroke from the top of the line; a hyphen would be the one
  // mark that stays in its middle.
  const std::string word(60, 'l');
  const Font font{FontRole::Interface, 20, 400};
  const int width = measure_text(word, font).width / 2;
  ImageCanvas target(width + 10, 120);
  target.canvas().draw_text(word, {0, 0, width, 120}, font, Color::rgb(0), text::word_break);
  const Image image = target.image();
  const int line = measure_text("l", font).height;
  ASSERT_GT(measure_text(word, font, text::word_break, width).height, line);  // it wrapped
  int marks_in_the_middle = 0;
  for (int x = 0; x < image.width; ++x) {
    bool top = false, middle = false;
    for (int y = 0; y < line; ++y) {
      if (image.pixel(x, y).a < 128) continue;
      (y < line / 3 ? top : middle) = true;
    }
    if (middle && !top) ++marks_in_the_middle;
  }
  EXPECT_EQ(marks_in_the_middle, 0);
}

// Paths and commands break only at spaces: never after a "-", "\\" or "/"
// inside them, where the usual line breaking would. Each such run that fits
// a line stands whole on one, so the widest line is the widest run.
TEST(Text, PathsAndCommandsBreakOnlyAtSpaces) {
  const Font font{FontRole::Interface, 14, 400};
  struct Case {
    std::string before, run, after;
  };
  const Case cases[] = {
      {"add the line to", "/home/ann/.local/share/TovelSSH/http-pipe.allow,", "then reload."},
      {"add the line", "\\\\.\\pipe\\notes-app-with-a-long-name", "to the allowlist."},
      {"run", "--reinstall", "xvfb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    const std::string text = c.before + " " + c.run + " " + c.after;
    const int run = measure_text(c.run, font).width;
    // Room for the run and a little more, though not for the words around it.
    const int width = run + 4;
    ASSERT_GT(measure_text(c.before + " " + c.run, font).width, width);
    EXPECT_EQ(measure_text(text, font, text::word_break, width).width, run);
  }
  // A run wider than the line stays within it, on lines of its own.
  const std::string wide = "/home/ann/.local/share/TovelSSH/http-pipe.allow";
  const int narrow = measure_text(wide, font).width * 2 / 3;
  const std::string said = "add it to " + wide + " then reload.";
  EXPECT_LE(measure_text(said, font, text::word_break, narrow).width, narrow);
  EXPECT_EQ(measure_text(said, font, text::word_break, narrow).height,
            measure_text("add\n/home\n.allow then", font, text::word_break, narrow).height);
}

// A run wider than the line stands on lines of its own, and is cut between
// characters only where a line is full: never at its "-" or "/" first,
// where the cut would read as part of the name.
TEST(Text, ARunWiderThanTheLineIsCutOnlyWhereALineIsFull) {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* scratch = pango_layout_new(context);
  PangoFontDescription* description = pango_font_description_from_string("DejaVu Sans 11");
  pango_layout_set_font_description(scratch, description);
  const auto width_of = [&](const std::string& text) {
    pango_layout_set_width(scratch, -1);
    pango_layout_set_attributes(scratch, nullptr);
    pango_layout_set_text(scratch, text.data(), static_cast<int>(text.size()));
    PangoRectangle logical;
    pango_layout_get_extents(scratch, nullptr, &logical);
    return logical.width;
  };
  const std::string wide = "/home/ann-marie/.local/share/TovelSSH-data/http-pipe.allow";
  const int line = width_of(wide) * 2 / 3;
  PangoAttrList* attributes = pango_attr_list_new();
  const std::string shown =
      tc::ui::keep_runs_whole(scratch, "add the line to " + wide + " then reload.", line, attributes);
  EXPECT_EQ(shown, "add the line to\n" + wide + " then reload.");
  // Laid out as the canvas lays it out: the path's first line is as full as
  // a line can be (one more character would not fit), and what follows it
  // goes on after its end.
  pango_layout_set_text(scratch, shown.data(), static_cast<int>(shown.size()));
  pango_layout_set_attributes(scratch, attributes);
  pango_layout_set_width(scratch, line);
  pango_layout_set_wrap(scratch, PANGO_WRAP_WORD_CHAR);
  std::vector<std::string> lines;
  for (GSList* item = pango_layout_get_lines_readonly(scratch); item; item = item->next) {
    const auto* laid = static_cast<const PangoLayoutLine*>(item->data);
    lines.push_back(shown.substr(static_cast<std::size_t>(laid->start_index), static_cast<std::size_t>(laid->length)));
  }
  ASSERT_EQ(lines.size(), 3u) << shown;
  EXPECT_EQ(lines[0], "add the line to");
  EXPECT_EQ(lines[1] + lines[2], wide + " then reload.");
  const std::string first = lines[1];
  EXPECT_LE(width_of(first), line);
  EXPECT_GT(width_of(first + wide.substr(first.size(), 1)), line);
  // A text that fits one line is left as it is.
  EXPECT_EQ(tc::ui::keep_runs_whole(scratch, "to " + wide, width_of("to " + wide), attributes), "to " + wide);
  pango_attr_list_unref(attributes);
  pango_font_description_free(description);
  g_object_unref(scratch);
  g_object_unref(context);
}

TEST(Images, PngRoundTripScalingAndRefusals) {
  Image image = Image::blank(3, 2, AlphaMode::Straight);
  const Color colors[] = {Color::rgb(0xFF0000), Color::rgb(0x00FF00), Color::rgb(0x0000FF),
                          Color::rgb(0x123456), Color{9, 8, 7, 255}, Color{0, 0, 0, 0}};
  for (int i = 0; i < 6; ++i) {
    std::uint8_t* p = image.pixels.data() + 4 * i;
    p[0] = colors[i].b, p[1] = colors[i].g, p[2] = colors[i].r, p[3] = colors[i].a;
  }
  const std::vector<std::uint8_t> png = encode_png(image);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  const Image back = decode_png(png);
  ASSERT_EQ(back.width, 3);
  ASSERT_EQ(back.height, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back.pixel(i % 3, i / 3), colors[i]) << i;

  const Image scaled = decode_png(png, 12, 8);
  EXPECT_EQ(scaled.width, 12);
  EXPECT_EQ(scaled.height, 8);

  const auto refused = [](std::span<const std::uint8_t> bytes) {
    try {
      decode_png(bytes);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5};
  EXPECT_EQ(refused(junk), "Could not read the image.");
  EXPECT_EQ(refused(std::span(png).first(png.size() / 2)), "Could not read the image.");
  const std::vector<std::uint8_t> wide = encode_png(Image::blank(max_image_side + 1, 1));
  EXPECT_EQ(refused(wide), "Could not read the image.");
}

TEST(Images, SvgRendersAndQrCodeHasFinderPatterns) {
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 10 10'>"
      "<rect x='0' y='0' width='10' height='5' fill='#ff0000'/>"
      "<image href='file:///etc/passwd' x='0' y='5' width='10' height='5'/></svg>";
  const Image image = render_svg(std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()), 20, 20);
  EXPECT_EQ(image.pixel(10, 4), Color::rgb(0xFF0000));
  EXPECT_EQ(image.pixel(10, 15).a, 0);
  EXPECT_THROW(render_svg(std::span(reinterpret_cast<const std::uint8_t*>("<svg"), 4), 10, 10), std::runtime_error);

  const QrCode code = make_qr_code("tovelcove://pair/?v=2&relay=example&token=abc#key");
  ASSERT_GE(code.size, 21);
  EXPECT_EQ((code.size - 17) % 4, 0);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{code.size - 1, 0}, std::pair{0, code.size - 1}}) {
    EXPECT_TRUE(code.dark(x, y));
  }
  EXPECT_FALSE(code.dark(7, 7));
  EXPECT_THROW(make_qr_code(std::string(3000, 'x')), std::runtime_error);
}

}  // namespace
