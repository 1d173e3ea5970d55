// The credential prompt on GTK: drawn in the program's look (kept as a
// screenshot), typed into and confirmed with the keyboard.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "tc/password_prompt.hpp"
#include "tc/test/gui.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"

namespace {

class PasswordPromptOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tc::test::gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    tc::initialize_ui();
    server.name = "Lab";
    server.host = "lab.example";
    server.user = "ops";
    server.port = 2222;
  }
  tc::Server server;
};

TEST_F(PasswordPromptOnGtk, SudoQuestionIsDrawnAndAnswered) {
  int answers = 0;
  std::optional<std::string> answer;
  tc::show_password_prompt(nullptr, server, tc::PasswordPromptKind::Sudo, "/run/grafana/grafana.sock",
                           "Sorry, try again.", [&](std::optional<std::string> value) {
                             ++answers;
                             answer = std::move(value);
                           });
  ASSERT_EQ(tc::ui_backend().open_windows().size(), 1u);
  tc::ui::Window& window = *tc::ui_backend().open_windows().front();
  EXPECT_EQ(window.title(), tc::password_prompt_caption);
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return tc::test::gui::has_content(window.capture()); }));
  tc::test::gui::settle();

  tc::test::gui::press_key("s");
  tc::test::gui::press_key("e");
  tc::test::gui::press_key("c");
  ASSERT_TRUE(tc::test::gui::wait_until([&] {
    tc::test::gui::settle();
    return tc::test::gui::has_content(window.capture());
  }));
  const std::string saved = tc::test::gui::save_artifact(window.capture(), "password-prompt-sudo.png");
  EXPECT_FALSE(saved.empty());

  tc::test::gui::press_key("Return");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return answers == 1; }));
  EXPECT_EQ(answer, "sec");
  tc::shutdown_ui();
}

// A password for an IPv6 server with Caps Lock on: the hint shows; Show
// reveals what was typed, and the answer is the same either way.
TEST_F(PasswordPromptOnGtk, ShowHideAndTheCapsLockHint) {
  server.host = "2001:db8::1";
  int answers = 0;
  std::optional<std::string> answer;
  tc::show_password_prompt(nullptr, server, tc::PasswordPromptKind::Password, "", "",
                           [&](std::optional<std::string> value) {
                             ++answers;
                             answer = std::move(value);
                           });
  ASSERT_EQ(tc::ui_backend().open_windows().size(), 1u);
  tc::ui::Window& window = *tc::ui_backend().open_windows().front();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return tc::test::gui::has_content(window.capture()); }));
  tc::test::gui::settle();
  const auto shows = [&](const char* text) {
    for (const auto& child : window.root().children())
      if (child->text() == text) return true;
    return false;
  };

  tc::test::gui::press_key("Caps_Lock");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return shows("Caps Lock is on"); }));
  for (const char* key : {"s", "e", "c"}) tc::test::gui::press_key(key);
  tc::test::gui::settle();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return tc::test::gui::has_content(window.capture()); }));
  EXPECT_FALSE(tc::test::gui::save_artifact(window.capture(), "password-prompt-caps-lock.png").empty());

  // Tab reaches Show; Space presses it, and the field takes the typing again.
  tc::test::gui::press_key("Tab");
  tc::test::gui::press_key("space");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return shows("Hide"); }));
  tc::test::gui::press_key("Caps_Lock");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return !shows("Caps Lock is on"); }));
  tc::test::gui::press_key("r");
  tc::test::gui::settle();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return tc::test::gui::has_content(window.capture()); }));
  EXPECT_FALSE(tc::test::gui::save_artifact(window.capture(), "password-prompt-revealed.png").empty());

  tc::test::gui::press_key("Return");
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return answers == 1; }));
  EXPECT_EQ(answer, "SECr");
  tc::shutdown_ui();
}

}  // namespace
