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

TEST(PasswordPromptOnGtk, SudoQuestionIsDrawnAndAnswered) {
  if (!tc::test::gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  tc::initialize_ui();
  tc::Server server;
  server.name = "Lab";
  server.host = "lab.example";
  server.user = "ops";
  server.port = 2222;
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

}  // namespace
