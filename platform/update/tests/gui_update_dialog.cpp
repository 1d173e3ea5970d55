// The update dialog on GTK, drawn in the program's look: an offered update
// with its notes, and a download under way (both kept as screenshots).
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>

#include "tc/test/gui.hpp"
#include "tc/ui.hpp"
#include "update_dialog.hpp"

namespace {

namespace update = tc::platform::update;

TEST(UpdateDialogOnGtk, OfferAndDownloadAreDrawn) {
  if (!tc::test::gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  // A critical or error message from GTK or GLib aborts the process from here on, so a widget
  // misused while drawing ends the test instead of only leaving a line in the output.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  tc::initialize_ui();
  int dismissed = 0;
  update::DialogActions actions;
  actions.dismiss = [&] { ++dismissed; };
  auto dialog = update::UpdateDialog::open(actions);
  update::DialogFacts facts;
  facts.current_version = "0.1.10";
  facts.new_version = "0.1.11";
  facts.notes =
      "• Servers open noticeably faster after waking the computer.\n"
      "• The server list keeps its order after an edit.\n"
      "• Fixes a rare hang when a gateway drops the connection.";
  facts.total = 48'000'000;
  dialog->show(update::DialogState::available, facts);
  dialog->present();
  tc::ui::Window& window = *dialog->window();
  EXPECT_EQ(window.title(), update::update_dialog_caption);
  // Drawing happens some time after present(), so the test polls until a capture shows content; a
  // picture taken at once could be blank.
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return tc::test::gui::has_content(window.capture()); }));
  tc::test::gui::settle();
  EXPECT_FALSE(tc::test::gui::save_artifact(window.capture(), "update-dialog-available.png").empty());

  dialog->show(update::DialogState::downloading, facts);
  // 19,000,000 of 48,000,000 bytes is about 40 percent, so the screenshot catches the transfer
  // part way rather than at either end.
  dialog->progress(19'000'000, facts.total);
  tc::test::gui::settle();
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return tc::test::gui::has_content(window.capture()); }));
  EXPECT_FALSE(tc::test::gui::save_artifact(window.capture(), "update-dialog-downloading.png").empty());

  // Escape is the dialog's Cancel.
  tc::ui::KeyEvent escape;
  escape.key = tc::ui::Key::Escape;
  window.host().dispatch_key(escape);
  // The count is checked before close(), so the dismissal can only come from the key, and a second
  // call for the same key would fail as well.
  EXPECT_EQ(dismissed, 1);
  dialog->close();
  EXPECT_FALSE(dialog->is_open());
  tc::shutdown_ui();
}

}  // namespace
