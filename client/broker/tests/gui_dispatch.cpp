// The broker's requests that reach the desktop, on GTK under a real display:
// the clipboard and the save dialog.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tc/server_list.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_command.hpp"
#include "tc/test/gui.hpp"
#include "browser_side.hpp"
#include "private_folders.hpp"

namespace {

using tc::Message;
using tc::test::BrowserSide;
using tc::test::PrivateFolders;

// Runs a broker with one saved server on the real GTK desktop and checks what its requests do
// there. SetUp builds the private folders, the saved list, the UI and the broker in that order,
// since each relies on the one before. The tests then send packets as the browser would and look
// at the clipboard or the open windows.
class OnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tc::test::gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
    folders_.emplace();
    lab_.name = "Lab";
    lab_.host = "lab.example";
    lab_.port = 2222;
    lab_.user = "ann";
    lab_.key_path = "/home/ann/.ssh/id_ecdsa";
    std::filesystem::create_directories(folders_->data());
    const auto lock = tc::lock_server_settings(folders_->data());
    tc::save_servers(folders_->data() / "servers.txt", {lab_});
    tc::initialize_ui();
    browser_.emplace([] { tc::test::gui::settle(); }, BrowserSide::Adjust{});
    browser_->start();
  }
  void TearDown() override {
    // The broker goes first, while its folders and environment still stand. After a skipped SetUp
    // both are empty and the resets do nothing.
    browser_.reset();
    folders_.reset();
  }

  std::optional<PrivateFolders> folders_;
  tc::Server lab_;
  std::optional<BrowserSide> browser_;
};

TEST_F(OnTheDesktop, CopiedSshCommandIsOnTheClipboard) {
  const tc::Packet reply = browser_->request(Message::CopyServerSshCommand, {lab_.id}, 1);
  EXPECT_EQ(reply.kind, tc::kind_of(Message::Ok)) << (reply.parts.empty() ? "" : reply.parts[0]);
  std::optional<std::string> text;
  // Kept apart from `text`, because an empty answer also leaves `text` unset.
  bool read = false;
  tc::ui_backend().read_clipboard_text([&](std::optional<std::string> value) {
    text = std::move(value);
    read = true;
  });
  ASSERT_TRUE(tc::test::gui::wait_until([&] { return read; }));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, tc::ssh_command(lab_));
  // The literal pins the exact quoting and port, which comparing with ssh_command alone would not.
  EXPECT_EQ(*text, "ssh -i '/home/ann/.ssh/id_ecdsa' -p 2222 -- 'ann@lab.example'");
}

TEST_F(OnTheDesktop, SaveDialogOffersTheNameAndCancellingAnswersDownloadFailed) {
  browser_->send(Message::DownloadBegin, {"reports/summary.pdf"}, 2);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(tc::test::gui::wait_until([&] {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
      if (GTK_IS_FILE_CHOOSER(window) && gtk_widget_get_mapped(GTK_WIDGET(window))) dialog = GTK_WIDGET(window);
      // The list model hands out a new reference for each item; `dialog` stays a borrowed pointer.
      g_object_unref(window);
    }
    return dialog != nullptr;
  }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Save download \u2014 Tovel Cove");
  char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
  ASSERT_NE(name, nullptr);
  // Of "reports/summary.pdf" only the last component is offered.
  EXPECT_STREQ(name, "summary.pdf");
  g_free(name);
  // The condition never holds, so the wait runs to its limit.
  tc::test::gui::wait_until([] { return false; }, 1);  // let it draw
  tc::test::gui::save_artifact(tc::test::gui::picture_of(dialog), "broker-save-download-dialog.png");

  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  const tc::Packet reply = browser_->expect(Message::DownloadFailed);
  EXPECT_EQ(reply.id, 2u);
  // Cancelling carries no failure text, only the request's id.
  EXPECT_TRUE(reply.parts.empty());
}

}  // namespace
