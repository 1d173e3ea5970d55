#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tc/ui.hpp"
#include "tc/ui/headless.hpp"
#include "tc/test/errors.hpp"

namespace {

using tc::ThemeColor;
using tc::ui::Color;

class PinnedFonts : public ::testing::Environment {
 public:
  void SetUp() override { tc::ui::set_font_families("DejaVu Sans", "DejaVu Sans Mono"); }
};
const auto* const pinned = ::testing::AddGlobalTestEnvironment(new PinnedFonts);

using tc::test::error_of;

class UiModule : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = tc::ui::HeadlessBackend::create();
    tc::initialize_ui(backend);
  }
  void TearDown() override { tc::shutdown_ui(); }
  std::shared_ptr<tc::ui::HeadlessBackend> backend;
};

TEST_F(UiModule, TasksFromManyThreadsRunInPostingOrderOnTheUiThread) {
  const auto ui_thread = std::this_thread::get_id();
  std::mutex posting;
  std::vector<int> posted, ran;
  bool all_on_ui_thread = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::lock_guard lock(posting);
        posted.push_back(t * 100 + i);
        tc::post_to_ui([&, ticket = t * 100 + i] {
          ran.push_back(ticket);
          all_on_ui_thread = all_on_ui_thread && std::this_thread::get_id() == ui_thread;
          // A task may post: the new one runs after everything queued before it.
          if (ticket == 0) tc::post_to_ui([&] { ran.push_back(-1); });
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(backend->pump(), 61);
  ASSERT_EQ(ran.size(), 61u);
  EXPECT_EQ(ran.back(), -1);
  ran.pop_back();
  EXPECT_EQ(ran, posted);
  EXPECT_TRUE(all_on_ui_thread);
}

TEST_F(UiModule, ThrowingTaskShowsItsMessageAndTheNextRuns) {
  bool next_ran = false;
  tc::post_to_ui([] { throw std::runtime_error("The session closed."); });
  tc::post_to_ui([&] { next_ran = true; });
  backend->pump();
  EXPECT_TRUE(next_ran);
  ASSERT_EQ(backend->messages().size(), 1u);
  const auto& box = backend->messages()[0];
  EXPECT_EQ(box.spec.title, "Tovel Cove");
  EXPECT_EQ(box.spec.text, "The session closed.");
  EXPECT_EQ(box.spec.icon, tc::ui::MessageIcon::Error);
  EXPECT_EQ(box.spec.buttons, tc::ui::MessageButtons::Ok);
  EXPECT_EQ(box.owner, nullptr);
  EXPECT_EQ(error_of([] { tc::show_error(nullptr, "bad \xFF"); }), "Invalid UTF-8 text.");
}

TEST(UiModuleLifetime, TasksBeforeStartAndAfterShutdownAreDroppedWithTheirCaptures) {
  auto capture = std::make_shared<int>(0);
  tc::post_to_ui([capture] { ++*capture; });
  EXPECT_EQ(capture.use_count(), 1);

  auto backend = tc::ui::HeadlessBackend::create();
  tc::initialize_ui(backend);
  tc::post_to_ui([capture] { ++*capture; });
  tc::post_to_ui([capture] { ++*capture; });
  EXPECT_EQ(capture.use_count(), 3);
  tc::shutdown_ui();
  EXPECT_EQ(capture.use_count(), 1);
  tc::post_to_ui([capture] { ++*capture; });
  EXPECT_EQ(capture.use_count(), 1);
  EXPECT_EQ(backend->pump(), 0);
  EXPECT_EQ(*capture, 0);
  tc::shutdown_ui();  // harmless twice
  EXPECT_THROW(tc::ui_backend(), std::logic_error);
}

std::uint32_t rgb(ThemeColor role, const tc::Palette& p) { return p[role].to_rgb(); }

TEST(Theme, PaletteValuesForLightDarkAndHighContrast) {
  const tc::ui::ContrastColors contrast{Color::rgb(0x000000), Color::rgb(0xFFFFFF), Color::rgb(0x1AEBFF),
                                        Color::rgb(0x000001), Color::rgb(0x3FF23F), Color::rgb(0xFFFF00)};
  const tc::Palette light = tc::make_palette(false, false, tc::default_accent, contrast);
  const tc::Palette dark = tc::make_palette(true, false, tc::default_accent, contrast);
  const tc::Palette high = tc::make_palette(true, true, tc::default_accent, contrast);
  struct Row {
    ThemeColor role;
    std::uint32_t light, dark, high;
  };
  using T = ThemeColor;
  const Row rows[] = {
      {T::Window, 0xF6F6F6, 0x202020, 0x000000},        {T::Surface, 0xFFFFFF, 0x2D2D2D, 0x000000},
      {T::Panel, 0xEFF2F6, 0x2D2D2D, 0x000000},         {T::Text, 0x1C2431, 0xF5F5F5, 0xFFFFFF},
      {T::SelectedText, 0x1C2431, 0xF5F5F5, 0x000001},  {T::SecondaryText, 0x606C7E, 0xBEBEBE, 0xFFFFFF},
      {T::DisabledText, 0x9DA4AE, 0x757575, 0x3FF23F},  {T::Link, 0x005FB8, 0x72A7D7, 0xFFFF00},
      {T::Accent, 0x005FB8, 0x005FB8, 0x1AEBFF},        {T::OnAccent, 0xFFFFFF, 0xFFFFFF, 0x000001},
      {T::Border, 0xD2DAE4, 0x505050, 0xFFFFFF},        {T::Hover, 0xEFF2F6, 0x353535, 0x000000},
      {T::Pressed, 0xE2E6EB, 0x414141, 0x000000},       {T::AccentTint, 0xD6E5F3, 0x1D3E5D, 0x1AEBFF},
      {T::LinkAlt, 0x005FB8, 0x72A7D7, 0xFFFF00},       {T::WindowBlend, 0xF9F9F9, 0x242424, 0x000000},
      {T::LinkTint, 0x93B9DD, 0x405669, 0x3FF23F},      {T::Error, 0xA52D2D, 0xFF9191, 0xFFFF00},
      {T::Warning, 0x91550C, 0xFFCC6E, 0xFFFF00},       {T::Success, 0x34C759, 0x30D158, 0x30D158},
  };
  static_assert(std::size(rows) == tc::theme_color_count);
  for (const Row& row : rows) {
    const int index = static_cast<int>(row.role);
    EXPECT_EQ(rgb(row.role, light), row.light) << "light role " << index;
    EXPECT_EQ(rgb(row.role, dark), row.dark) << "dark role " << index;
    EXPECT_EQ(rgb(row.role, high), row.high) << "high contrast role " << index;
  }
  // Success in high contrast keeps the light value in light mode.
  EXPECT_EQ(rgb(T::Success, tc::make_palette(false, true, tc::default_accent, contrast)), 0x34C759u);
  // A yellow accent carries black text; the threshold is 150001.
  EXPECT_EQ(rgb(T::OnAccent, tc::make_palette(false, false, Color::rgb(0xFFFF00), contrast)), 0x000000u);
  EXPECT_EQ(rgb(T::OnAccent, tc::make_palette(false, false, Color{2, 225, 152, 255}, contrast)), 0x000000u);
  EXPECT_EQ(rgb(T::OnAccent, tc::make_palette(false, false, Color{2, 225, 151, 255}, contrast)), 0xFFFFFFu);
  EXPECT_TRUE(tc::is_dark_foreground(Color::rgb(0xFFFFFF)));
  EXPECT_FALSE(tc::is_dark_foreground(Color::rgb(0x000000)));
  EXPECT_FALSE(tc::is_dark_foreground(Color{0, 204, 4, 255}));  // 5 * 204 + 4 = 1024
  EXPECT_TRUE(tc::is_dark_foreground(Color{0, 204, 5, 255}));
}

TEST_F(UiModule, ThemeFollowsTheDesktopAndNotifiesOnTheUiThread) {
  auto window = backend->create_window({});
  tc::apply_window_theme(*window);
  auto& headless = static_cast<tc::ui::HeadlessWindow&>(*window);
  EXPECT_FALSE(tc::theme_is_dark());
  EXPECT_EQ(headless.render().pixel(5, 5), Color::rgb(0xF6F6F6));

  int notified = 0;
  tc::ThemeSubscription subscription([&] { ++notified; });
  tc::ui::SystemAppearance appearance;
  appearance.foreground = Color::rgb(0xFFFFFF);
  appearance.accent = Color::rgb(0xFFFF00);
  backend->set_appearance(appearance);
  EXPECT_EQ(notified, 0);  // the change arrives as a task
  backend->pump();
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(tc::theme_is_dark());
  EXPECT_EQ(tc::theme_color(ThemeColor::OnAccent), Color::rgb(0x000000));
  EXPECT_EQ(headless.render().pixel(5, 5), Color::rgb(0x202020));
  EXPECT_EQ(backend->widget_colors().surface, Color::rgb(0x2D2D2D));

  // Values the desktop stops telling keep their last value.
  backend->set_appearance(tc::ui::SystemAppearance{});
  backend->pump();
  EXPECT_TRUE(tc::theme_is_dark());
  EXPECT_EQ(tc::theme_accent(), Color::rgb(0xFFFF00));

  appearance.high_contrast = true;
  appearance.contrast.window = Color::rgb(0x000000);
  backend->set_appearance(appearance);
  backend->pump();
  EXPECT_TRUE(tc::theme_is_high_contrast());
  EXPECT_EQ(headless.render().pixel(5, 5), Color::rgb(0x000000));
}

TEST(Painting, IconIsCompositedOverTheBackgroundExactly) {
  // Four pixels (blue, green, red, alpha): opaque, transparent, half and a quarter.
  const std::vector<std::uint8_t> pixels = {10, 20, 30, 255, 200, 200, 200, 0, 200, 100, 0, 128, 0, 255, 40, 64};
  const Color background{50, 60, 70, 255};
  tc::ui::ImageCanvas target(2, 2);
  tc::draw_icon(target.canvas(), {0, 0, 2, 2}, pixels, 2, background);
  const tc::ui::Image image = target.image();
  const auto blend = [](unsigned c, unsigned a, unsigned back) {
    return static_cast<std::uint8_t>((c * a + (255 - a) * back + 127) / 255);
  };
  EXPECT_EQ(image.pixel(0, 0), (Color{30, 20, 10, 255}));
  EXPECT_EQ(image.pixel(1, 0), background);
  EXPECT_EQ(image.pixel(0, 1), (Color{blend(0, 128, 50), blend(100, 128, 60), blend(200, 128, 70), 255}));
  EXPECT_EQ(image.pixel(1, 1), (Color{blend(40, 64, 50), blend(255, 64, 60), blend(0, 64, 70), 255}));
  EXPECT_EQ(image.pixel(0, 1).b, 135);  // (200 * 128 + 127 * 70 + 127) / 255

  // Stretched into a larger square, each pixel becomes a block.
  tc::ui::ImageCanvas large(8, 8);
  tc::draw_icon(large.canvas(), {0, 0, 8, 8}, pixels, 2, background);
  EXPECT_EQ(large.image().pixel(3, 3), (Color{30, 20, 10, 255}));
  EXPECT_EQ(large.image().pixel(7, 2), background);

  // A wrong byte count or size draws nothing.
  for (auto [bytes, size] : {std::pair{pixels.size() - 1, 2}, std::pair{pixels.size(), 0}, std::pair{size_t{0}, -1}}) {
    tc::ui::ImageCanvas untouched(2, 2);
    tc::draw_icon(untouched.canvas(), {0, 0, 2, 2}, std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + bytes),
                  size, background);
    EXPECT_EQ(untouched.image().pixel(0, 0).a, 0);
  }
}

TEST_F(UiModule, ServersButtonDrawsItsStatesAtAnyDpi) {
  const tc::ui::Font font{tc::ui::FontRole::Interface, 13, 400};
  struct Case {
    tc::ItemState state;
    bool hot;
    int dpi;
    ThemeColor face;
  };
  const Case cases[] = {{{}, false, 96, ThemeColor::Surface},
                        {{}, true, 96, ThemeColor::Hover},
                        {{true, true, false, false}, true, 96, ThemeColor::Pressed},
                        {{false, true, true, false}, false, 192, ThemeColor::Surface}};
  for (const Case& c : cases) {
    const int s = c.dpi / 96;
    tc::ui::RecordingCanvas canvas;
    const tc::ui::Rect item{0, 0, 108 * s, 36 * s};
    tc::draw_servers_button(canvas, item, c.dpi, font, c.state, c.hot);
    const auto& ops = canvas.ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops[0].fill, tc::theme_color(ThemeColor::Window));
    EXPECT_EQ(ops[1].kind, tc::ui::RecordingCanvas::Kind::RoundedRect);
    EXPECT_EQ(ops[1].corner, 36 * s);
    EXPECT_EQ(ops[1].fill, tc::theme_color(c.face));
    EXPECT_EQ(ops[1].pen->color, tc::theme_color(ThemeColor::Border));
    // Two slabs, each a rounded rectangle and two short lines, inside the clip.
    EXPECT_EQ(ops[2].rect, (tc::ui::Rect{9 * s, 10 * s, 27 * s, 17 * s}));
    EXPECT_EQ(ops[2].clip, (tc::ui::Rect{4 * s, 0, 104 * s, 36 * s}));
    EXPECT_EQ(ops[3].points, (std::vector<tc::ui::Point>{{12 * s, 13 * s}, {14 * s, 13 * s}}));
    EXPECT_EQ(ops[5].rect, (tc::ui::Rect{9 * s, 19 * s, 27 * s, 26 * s}));
    const auto& text = ops[8];
    EXPECT_EQ(text.text, "Servers");
    EXPECT_EQ(text.rect, (tc::ui::Rect{40 * s, 0, 104 * s, 36 * s}));
    const bool focus_drawn = ops.back().kind == tc::ui::RecordingCanvas::Kind::FocusRect;
    EXPECT_EQ(focus_drawn, c.state.focused && !c.state.hide_focus);
    if (focus_drawn) {
      EXPECT_EQ(ops.back().rect, item.inset(5 * s));
    }
  }
}

TEST_F(UiModule, ClipboardTooltipsAndWindowTexts) {
  tc::copy_to_clipboard(nullptr, "ssh -p 22 admin@example.org");
  EXPECT_EQ(backend->clipboard(), "ssh -p 22 admin@example.org");
  EXPECT_EQ(error_of([] { tc::copy_to_clipboard(nullptr, "\xC3"); }), "Invalid UTF-8 text.");
  EXPECT_EQ(backend->clipboard(), "ssh -p 22 admin@example.org");

  auto window = backend->create_window({});
  tc::set_window_text(*window, "Tovel Cove");
  EXPECT_EQ(tc::window_text(*window), "Tovel Cove");
  auto& button = window->root().emplace_child<tc::ui::Button>("Maximize");
  tc::set_window_text(button, "Restore");
  EXPECT_EQ(tc::window_text(button), "Restore");
  EXPECT_EQ(error_of([&] { tc::set_window_text(button, "\xED\xA0\x80"); }), "Invalid UTF-8 text.");
  EXPECT_EQ(tc::window_text(button), "Restore");
  EXPECT_TRUE(tc::add_tooltip(button, "New tab (Ctrl+T)"));
  EXPECT_EQ(button.tooltip(), "New tab (Ctrl+T)");
  EXPECT_FALSE(tc::add_tooltip(button, "\xFF"));
}

}  // namespace
