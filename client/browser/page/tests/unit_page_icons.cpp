// Page icons: the cache keys of a page URL, the icon files in the profile
// folder, and a page finding, caching and dropping its icon as the fake
// engine answers its icon script.
#include <gtest/gtest.h>

#include <fstream>

#include "page_test_fixture.hpp"
#include "tc/page_icons.hpp"

namespace {

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string side_field(std::int32_t n) {
  const auto u = static_cast<std::uint32_t>(n);
  return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16), static_cast<char>(u >> 24)};
}

// The script's answer for a size x size icon of one RGBA colour.
std::string rgba_json(int size, int r, int g, int b, int a, int extra = 0) {
  std::string json = "[";
  for (int i = 0; i < size * size + extra; ++i) {
    if (i) json += ",";
    json += std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + "," + std::to_string(a);
  }
  return json + "]";
}

TEST(PageIconKeys, ExactPageThenOrigin) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(tc::page_icon_keys("https://LocalHost:8443/Docs/Page?x=1#top"),
            (Keys{"https://localhost:8443/Docs/Page", "https://localhost:8443"}));
  EXPECT_EQ(tc::page_icon_keys("http://localhost"), (Keys{"http://localhost/", "http://localhost"}));
  EXPECT_EQ(tc::page_icon_keys("http://localhost?x"), (Keys{"http://localhost/", "http://localhost"}));
  EXPECT_EQ(tc::page_icon_keys("HTTP://a.b/#f"), (Keys{"http://a.b/", "http://a.b"}));
  EXPECT_TRUE(tc::page_icon_keys("about:blank").empty());
  EXPECT_TRUE(tc::page_icon_keys("file:///C:/x").empty());
  EXPECT_TRUE(tc::page_icon_keys("://").empty());
  // FNV-1a of the key's bytes names the file.
  EXPECT_EQ(tc::page_icon_path("/p", ""), std::filesystem::path("/p/PageIcons/cbf29ce484222325.bgra"));
  EXPECT_EQ(tc::page_icon_path("/p", "a").filename(), "af63dc4c8601ec8c.bgra");
}

TEST(PageIconFiles, SizeFieldAndLengthDecide) {
  const tc::test::TempDir folder;
  const auto file = folder / "icon.bgra";
  struct Case {
    std::string bytes;
    bool present;
  };
  const Case cases[] = {
      {side_field(1) + "\x01\x02\x03\x04", true},       // a 1 x 1 icon
      {side_field(0), false},                           // no side
      {side_field(129) + std::string(129 * 129 * 4, 'x'), false},  // too big
      {side_field(-1), false},
      {side_field(2) + std::string(15, 'x'), false},    // shorter than announced
      {"\x01\x00", false},                              // no whole size field
      {side_field(128) + std::string(128 * 128 * 4, 'x'), true},
  };
  for (const Case& c : cases) {
    write_bytes(file, c.bytes);
    const auto icon = tc::read_page_icon_file(file);
    EXPECT_EQ(icon.present, c.present) << c.bytes.size() << " bytes";
    if (icon.present) {
      EXPECT_EQ(icon.pixels.size(), static_cast<std::size_t>(icon.size * icon.size * 4));
    }
  }
  EXPECT_FALSE(tc::read_page_icon_file(folder / "missing.bgra").present);
  // Written files read back; nothing is left beside them.
  ASSERT_TRUE(tc::write_page_icon_file(file, {1, 2, 3, 4}, 1));
  EXPECT_EQ(tc::read_page_icon_file(file).pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_FALSE(std::filesystem::exists(folder / "icon.bgra.tmp"));
  EXPECT_FALSE(tc::write_page_icon_file(file, {1, 2, 3}, 1));
}

TEST(PageIconAnswers, OnlyTheRightCountMakesAnIcon) {
  const auto icon = tc::read_favicon_answer({true, rgba_json(2, 255, 128, 0, 200), {}}, 2);
  ASSERT_EQ(icon.kind, tc::FaviconAnswer::Kind::Icon);
  EXPECT_EQ(icon.bgra, (std::vector<std::uint8_t>{0, 128, 255, 200, 0, 128, 255, 200, 0, 128, 255, 200, 0, 128, 255, 200}));
  EXPECT_EQ(tc::read_favicon_answer({true, "\"fallback\"", {}}, 2).kind, tc::FaviconAnswer::Kind::Fallback);
  for (const std::string& bad : {rgba_json(2, 1, 2, 3, 4, 1), std::string("null"), std::string("\"other\""),
                                 std::string("[1,2,3,\"x\"]"), std::string("{not json"), std::string()})
    EXPECT_EQ(tc::read_favicon_answer({true, bad, {}}, 1).kind, tc::FaviconAnswer::Kind::None) << bad;
  EXPECT_EQ(tc::read_favicon_answer({false, rgba_json(1, 1, 2, 3, 4), "boom"}, 1).kind, tc::FaviconAnswer::Kind::None);
}

class PageIconTest : public tc::test::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    tc::page_icon_cache().clear();
  }
  // The icon script the page asked for last, answered.
  void answer_icon(const std::string& json, bool ok = true) {
    auto& scripts = view().pending_scripts;
    ASSERT_FALSE(scripts.empty());
    EXPECT_TRUE(scripts.back().async_function);
    while (scripts.size() > 1) scripts.pop_front();
    view().answer_script({ok, json, {}});
    backend_->pump();
  }
};

TEST_F(PageIconTest, AnIconIsFoundCachedAndShownAtTheNextVisit) {
  auto page = ready_page();
  load(*page, "http://127.0.0.1:8080/app/");
  ASSERT_FALSE(view().pending_scripts.empty());
  EXPECT_NE(view().pending_scripts.back().script.find("const size = 16;"), std::string::npos);
  answer_icon(rgba_json(16, 10, 20, 30, 255));
  ASSERT_EQ(page->favicon_size, 16);
  EXPECT_EQ(page->favicon[0], 30);
  // Both keys were written to the profile folder.
  const auto folder = session_->profile_folder();
  for (const auto& key : tc::page_icon_keys("http://127.0.0.1:8080/app/"))
    EXPECT_TRUE(tc::read_page_icon_file(tc::page_icon_path(folder, key)).present) << key;

  // Another page of the same origin shows the origin's icon when it starts.
  tc::page_icon_cache().clear();
  view().begin_navigation("http://127.0.0.1:8080/other");
  EXPECT_EQ(page->favicon_size, 16);
  // A wrong count clears it.
  view().commit_navigation();
  view().complete_navigation();
  backend_->pump();
  answer_icon(rgba_json(16, 1, 1, 1, 1, 1));
  EXPECT_TRUE(page->favicon.empty());
}

// A failure page has no site icon: the page's icon goes when the session
// proxy answers for the next address, and the web view, which still holds
// the page before, cannot bring it back; the address box shows its globe.
TEST_F(PageIconTest, AFailurePageShowsNoEarlierPagesIcon) {
  auto page = ready_page();
  load(*page, "http://127.0.0.1:8080/app/");
  answer_icon(rgba_json(16, 10, 20, 30, 255));
  ASSERT_EQ(page->favicon_size, 16);
  const auto images_in_address_box = [&] {
    tc::ui::RecordingCanvas canvas;
    window_->host().paint(canvas, window_->root().local_bounds());
    int images = 0;
    for (const auto& op : canvas.ops())
      if (op.kind == tc::ui::RecordingCanvas::Kind::Image && page->address_rect.contains({op.rect.left, op.rect.top})) ++images;
    return images;
  };
  EXPECT_EQ(images_in_address_box(), 1);

  view().answer("http://127.0.0.1:8081/", 502, {{"TovelSSH-Proxy-Failure", "nothing-listening"}});
  backend_->pump();
  ASSERT_TRUE(page->shown_failure.has_value());
  EXPECT_TRUE(page->favicon.empty());
  // The icon script asked at the end of the navigation finds the page before.
  if (!view().pending_scripts.empty()) answer_icon(rgba_json(16, 10, 20, 30, 255));
  EXPECT_TRUE(page->favicon.empty());
  EXPECT_EQ(images_in_address_box(), 0);
  // The page's own news of its icon changes nothing while the failure shows.
  page->refresh_favicon();
  answer_icon(rgba_json(16, 10, 20, 30, 255));
  EXPECT_EQ(images_in_address_box(), 0);
}

TEST_F(PageIconTest, FallbackLateAnswersAndDpi) {
  auto page = ready_page();
  load(*page, "http://127.0.0.1:8080/");
  // "fallback": the engine's favicon at the same size.
  tc::web::Favicon engine_icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x7f)};
  view().set_favicon(engine_icon);
  answer_icon("\"fallback\"");
  EXPECT_EQ(page->favicon, engine_icon.bgra);

  // A request superseded by a navigation is dropped.
  page->refresh_favicon();
  view().begin_navigation("http://127.0.0.1:9090/");
  EXPECT_TRUE(page->favicon.empty());
  answer_icon(rgba_json(16, 1, 2, 3, 4));
  EXPECT_TRUE(page->favicon.empty());
  EXPECT_FALSE(std::filesystem::exists(tc::page_icon_path(session_->profile_folder(), "http://127.0.0.1:9090")));

  // At 144 dpi the page asks for 24 x 24 and takes exactly 2304 numbers.
  view().commit_navigation();
  view().complete_navigation();
  backend_->pump();
  headless().set_dpi(144);
  page->layout();
  ASSERT_FALSE(view().pending_scripts.empty());
  EXPECT_NE(view().pending_scripts.back().script.find("const size = 24;"), std::string::npos);
  answer_icon(rgba_json(24, 1, 2, 3, 4));
  EXPECT_EQ(page->favicon.size(), 2304u);
  EXPECT_EQ(page->favicon_size, 24);
}

// The icon beside the address is that address's site's: the icon of the
// site left goes as the address changes, the page is not asked for its icon
// while it still holds the page left (it would give that page's), and the
// new site's icon shows once the page names it, or at once from the cache.
TEST_F(PageIconTest, TheIconOfTheSiteLeftNeverStandsBesideTheNextAddress) {
  auto page = ready_page();
  load(*page, "http://127.0.0.1:8888/");
  answer_icon(rgba_json(16, 10, 20, 30, 255));
  ASSERT_EQ(page->favicon_size, 16);

  page->navigate("http://127.0.0.1:8384/");
  backend_->pump();
  EXPECT_TRUE(page->favicon.empty());
  const std::size_t asked = view().pending_scripts.size();
  tc::web::Favicon engine_icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x7f)};
  view().set_favicon(engine_icon);  // the engine's news of the page left's icon
  view().begin_navigation(view().navigations.back());
  view().set_favicon(engine_icon);
  backend_->pump();
  EXPECT_EQ(view().pending_scripts.size(), asked);
  EXPECT_TRUE(page->favicon.empty());

  view().commit_navigation();
  view().complete_navigation();
  backend_->pump();
  answer_icon(rgba_json(16, 40, 50, 60, 255));
  ASSERT_EQ(page->favicon_size, 16);
  EXPECT_EQ(page->favicon[0], 60);
  const auto stored = tc::read_page_icon_file(tc::page_icon_path(session_->profile_folder(), "http://127.0.0.1:8384"));
  ASSERT_TRUE(stored.present);
  EXPECT_EQ(stored.pixels[0], 60);

  // Back to the first site: its icon, known, shows with its address.
  page->navigate("http://127.0.0.1:8888/");
  backend_->pump();
  ASSERT_EQ(page->favicon_size, 16);
  EXPECT_EQ(page->favicon[0], 30);
}

// A long session of an app with many paths: the memory cache keeps a bounded
// number of icons (absent ones too), and an icon it let go of is read from
// its file again.
TEST_F(PageIconTest, TheMemoryCacheStaysBoundedOverManyPages) {
  auto page = ready_page();
  load(*page, "http://127.0.0.1:8080/first");
  answer_icon(rgba_json(16, 10, 20, 30, 255));
  ASSERT_EQ(page->favicon_size, 16);
  for (int path = 0; path < 3 * static_cast<int>(tc::max_cached_page_icons); ++path) {
    view().begin_navigation("http://127.0.0.1:9090/item/" + std::to_string(path));
    EXPECT_LE(tc::page_icon_cache().size(), tc::max_cached_page_icons);
  }
  view().begin_navigation("http://127.0.0.1:8080/first");
  EXPECT_EQ(page->favicon_size, 16);
  ASSERT_FALSE(page->favicon.empty());
  EXPECT_EQ(page->favicon[0], 30);
}

}  // namespace
