#include <gtest/gtest.h>

#include <string>

#include "tc/server_marks.hpp"
#include "tc/ui/canvas.hpp"

namespace {

namespace marks = tc::marks;
using tc::ui::Color;

const Color white = Color::rgb(0xFFFFFF), black = Color::rgb(0x000000), card = Color::rgb(0x202020),
            ink = Color::rgb(0x3060C0);

// Draws a mark on a card-coloured image and gives the image and the answer.
struct Drawn {
  tc::ui::Image image;
  bool drew = false;
};
Drawn draw(const std::string& icon, tc::ui::Rect area, Color text, Color background = card, bool dimmed = false,
           tc::ui::Size size = {40, 40}) {
  tc::ui::ImageCanvas surface(size.width, size.height);
  surface.canvas().fill_rect({0, 0, size.width, size.height}, background);
  Drawn out;
  out.drew = tc::draw_server_mark(surface.canvas(), area, icon, 96, ink, text, background, dimmed);
  out.image = surface.image();
  return out;
}

TEST(ServerMarks, SizesOfTheBadgeAndThePanes) {
  EXPECT_EQ(marks::badge_size(28), 16);  // 16.24
  EXPECT_EQ(marks::badge_size(13), 8);   // 7.54 rounds up to the smallest badge
  EXPECT_EQ(marks::badge_size(12), 0);   // 6.96: none
  const auto panes = marks::pane_geometry(28);
  EXPECT_EQ(panes.pane, 11);
  EXPECT_EQ(panes.gap, 1);
  EXPECT_EQ(panes.offset, 2);  // a 23-pixel mark

  // Drawn: the first pane starts 2 pixels into the square, the gap shows the card.
  const auto windows = draw("windows", {0, 0, 28, 28}, white);
  ASSERT_TRUE(windows.drew);
  EXPECT_EQ(windows.image.pixel(1, 1), card);
  EXPECT_EQ(windows.image.pixel(2, 2), Color::rgb(0x0078D4));
  EXPECT_EQ(windows.image.pixel(13, 5), card);
  EXPECT_EQ(windows.image.pixel(14, 5), Color::rgb(0x0078D4));

  // A device with its badge in the bottom-right corner: the plate is the glyph colour.
  const auto device = draw("mac:", {0, 0, 28, 28}, white);
  ASSERT_TRUE(device.drew);
  EXPECT_EQ(device.image.pixel(28 - 16 + 8, 28 - 16 + 3), ink);
}

TEST(ServerMarks, DarkMarksTakeTheTextColourOnDarkThemesAndTheCacheKeyNamesIt) {
  marks::clear_caches();
  EXPECT_EQ(marks::logo_cache_key("synology", 28, marks::recolor_for("synology", black)), "synology/28/");
  EXPECT_EQ(marks::logo_cache_key("synology", 28, marks::recolor_for("synology", white)), "synology/28/16777215");
  EXPECT_EQ(marks::logo_cache_key("ubuntu", 28, marks::recolor_for("ubuntu", white)), "ubuntu/28/");  // never dark
  EXPECT_EQ(marks::badge_cache_key(16, Color::rgb(0x0000FF), white), "16/16711680/16777215");  // red in the low byte
  EXPECT_EQ(marks::recolor_svg(R"(<svg fill="#000000"><path fill="none"/><g fill="#ABCDEF"/></svg>)", "#FFFFFF"),
            R"(<svg fill="#FFFFFF"><path fill="none"/><g fill="#FFFFFF"/></svg>)");

  // On a light card with dark text the black mark stays black; with white text it is drawn white.
  const tc::ui::Rect square{6, 6, 34, 34};
  const auto kept = draw("synology", square, black, white);
  ASSERT_TRUE(kept.drew);
  EXPECT_EQ(kept.image.pixel(20, 6 + 5), black);  // inside the top drive bay
  const auto recoloured = draw("synology", square, white, card);
  ASSERT_TRUE(recoloured.drew);
  EXPECT_EQ(recoloured.image.pixel(20, 6 + 5), white);
  EXPECT_EQ(marks::logo_cache_size(), 2u);
  draw("synology", square, white, card);  // the same name, size and colour: from the cache
  EXPECT_EQ(marks::logo_cache_size(), 2u);

  // Dimmed marks are blended toward the card.
  const auto dimmed = draw("synology", square, white, card, true);
  const Color faded = dimmed.image.pixel(20, 6 + 5);
  EXPECT_GT(faded.r, card.r);
  EXPECT_LT(faded.r, 200);
}

TEST(ServerMarks, NamesWithoutAMarkDrawNothing) {
  for (const char* name : {"remote", "", "no-such-system"}) EXPECT_FALSE(draw(name, {0, 0, 28, 28}, white).drew) << name;
  EXPECT_FALSE(draw("debian", {0, 0, 0, 28}, white).drew);  // no room
  // A wide area draws in its centred square.
  const auto wide = draw("linux", {0, 0, 40, 20}, white, card, false, {40, 20});
  ASSERT_TRUE(wide.drew);
  EXPECT_EQ(wide.image.pixel(5, 10), card);  // left of the square
  EXPECT_EQ(wide.image.pixel(11, 10), ink);
  EXPECT_TRUE(marks::logo_svg("raspberrypi").has_value());
  EXPECT_FALSE(marks::logo_svg("remote").has_value());
}

TEST(ServerMarks, FullCachesAreDroppedWhole) {
  marks::clear_caches();
  // Every light text colour is a key of its own for a dark mark.
  for (int i = 0; i <= static_cast<int>(marks::logo_cache_limit); ++i)
    draw("slackware", {0, 0, 8, 8},
         Color::rgb((0xFFu - static_cast<unsigned>(i) / 256) << 16 | 0xFF00u | static_cast<unsigned>(i) % 256));
  EXPECT_EQ(marks::logo_cache_size(), marks::logo_cache_limit + 1);
  draw("slackware", {0, 0, 8, 8}, Color::rgb(0xF0F0F0));
  EXPECT_EQ(marks::logo_cache_size(), 1u);

  for (int i = 0; i <= static_cast<int>(marks::badge_cache_limit); ++i)
    draw("mac:macmini", {0, 0, 28, 28}, white, Color::rgb(static_cast<unsigned>(i)));
  EXPECT_EQ(marks::badge_cache_size(), marks::badge_cache_limit + 1);
  draw("mac:macmini", {0, 0, 28, 28}, white, white);
  EXPECT_EQ(marks::badge_cache_size(), 1u);
}

}  // namespace
