// The server editor as the browser reaches it: an EditServer request opens
// the dialog on the desktop, typed into and saved with real input, and the
// saved server is in the list the browser asks for next.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tc/server_editor_layout.hpp"
#include "tc/server_list_text.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_config.hpp"
#include "tc/test/gui.hpp"
#include "tc/ui/gtk.hpp"
#include "browser_side.hpp"
#include "private_folders.hpp"

namespace {

using tc::EditorControl;
using tc::Message;
using tc::test::BrowserSide;
namespace gui = tc::test::gui;

tc::ui::Window* window_titled(const std::string& title) {
  for (tc::ui::Window* window : tc::ui_backend().open_windows()) {
    if (window->title() == title) return window;
  }
  return nullptr;
}

void type_text(const std::string& text) {
  for (const char c : text) {
    const std::string name = c == '.' ? "period" : std::string(1, c);
    gui::press_key(name.c_str(), false, c >= 'A' && c <= 'Z');
  }
}

TEST(EditorOnTheDesktop, EditServerOpensTheDialogAndTheSavedServerIsListed) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  tc::test::PrivateFolders folders;
  tc::initialize_ui();
  std::optional<BrowserSide> browser;
  browser.emplace([] { gui::settle(); }, BrowserSide::Adjust{});
  browser->start();

  browser->send(Message::EditServer, {""}, 7);
  tc::ui::Window* dialog = nullptr;
  ASSERT_TRUE(gui::wait_until([&] {
    dialog = window_titled("Configure Server \u2014 Tovel Cove");
    return dialog && gui::has_content(dialog->capture());
  }));
  gui::settle();
  GtkWidget* content = gtk_window_get_child(tc::ui::gtk_window_of(*dialog));
  ASSERT_NE(content, nullptr);
  std::error_code error;
  const bool config = std::filesystem::is_regular_file(tc::ssh_config_path(), error);
  const auto click = [&](EditorControl control, tc::SignIn mode) {
    const tc::ui::Rect r = tc::layout_editor(96, config, mode).controls.at(control);
    int x = 0, y = 0;
    ASSERT_TRUE(gui::screen_point(content, (r.left + r.right) / 2, (r.top + r.bottom) / 2, x, y));
    gui::click_at(x, y);
    gui::settle();
  };

  type_text("lab.example");  // the host field has the focus
  click(EditorControl::Password, tc::SignIn::Password);
  click(EditorControl::User, tc::SignIn::Password);
  type_text("ann");
  click(EditorControl::Name, tc::SignIn::Password);
  type_text("Lab");
  ASSERT_TRUE(gui::wait_until([&] {
    gui::settle();
    return gui::has_content(dialog->capture());
  }));
  EXPECT_FALSE(gui::save_artifact(dialog->capture(), "server-editor.png").empty());
  click(EditorControl::Confirm, tc::SignIn::Password);

  const tc::Packet reply = browser->expect(Message::Ok);
  EXPECT_EQ(reply.id, 7u);
  EXPECT_TRUE(reply.parts.empty()) << "a password server is saved, not connected to";
  const tc::Packet list = browser->request(Message::ListServers, {}, 8);
  ASSERT_EQ(list.parts.size(), 1u);
  const auto listed = tc::decode_server_list(list.parts[0]);
  const auto lab = std::find_if(listed.begin(), listed.end(), [](const tc::Server& s) { return s.name == "Lab"; });
  ASSERT_NE(lab, listed.end());
  EXPECT_EQ(lab->host, "lab.example");
  EXPECT_EQ(lab->user, "ann");
  EXPECT_EQ(lab->port, 22);
  EXPECT_TRUE(lab->password);
  browser.reset();
}

}  // namespace
