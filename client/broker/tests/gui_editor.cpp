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
    const std::string name = c == '.' ? "period" : c == '@' ? "at" : std::string(1, c);
    gui::press_key(name.c_str(), false, (c >= 'A' && c <= 'Z') || c == '@');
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

  // The hint line: what the chosen sign-in means, or why Save is greyed out.
  const auto hint = [&] {
    const tc::ui::Rect r = tc::layout_editor(96, config, tc::SignIn::Password).controls.at(EditorControl::Hint);
    for (const auto& child : dialog->root().children())
      if (child->bounds() == r) return tc::window_text(*child);
    return std::string("(no hint line)");
  };
  const auto replace_text = [&](EditorControl control, const std::string& text) {
    click(control, tc::SignIn::Password);
    gui::press_key("a", true);
    type_text(text);
    gui::settle();
  };
  const auto hint_is = [&](const std::string& expected) {
    const bool shown = gui::wait_until([&] {
      gui::settle();
      return hint() == expected;
    }, 10);
    EXPECT_TRUE(shown) << hint();
    return shown;
  };
  const auto keep = [&](const std::string& name) {
    tc::ui::Image shot;
    ASSERT_TRUE(gui::wait_until([&] {
      gui::settle();
      shot = dialog->capture();
      return gui::has_content(shot);
    })) << name;
    EXPECT_FALSE(gui::save_artifact(shot, name).empty());
  };

  // An empty form: Next (or Save) is greyed, and the hint line says first
  // what it waits for.
  ASSERT_TRUE(gui::wait_until([&] {
    gui::settle();
    return hint().rfind("Enter the server\u2019s host name or address. ", 0) == 0;
  }, 10)) << hint();
  keep("server-editor-empty.png");
  type_text("lab.example");  // the host field has the focus
  click(EditorControl::Password, tc::SignIn::Password);
  click(EditorControl::User, tc::SignIn::Password);
  type_text("ann");
  // A port outside 1 to 65535, and the host typed into the user name: Save
  // stays greyed out and the hint says why.
  replace_text(EditorControl::Port, "70000");
  hint_is("Enter a port from 1 to 65535 (SSH servers usually listen on 22).");
  keep("server-editor-port-out-of-range.png");
  replace_text(EditorControl::Port, "22");
  replace_text(EditorControl::User, "ann@lab");
  hint_is("Enter the user name without \u201c@\u201d: the account name alone, with the server in Host.");
  keep("server-editor-user-with-at.png");
  replace_text(EditorControl::User, "ann");
  hint_is("You\u2019ll enter your password when connecting. It is never saved.");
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
