// The editor's key step on the desktop: a new key (made by a stand-in), the
// guide picked and opened with real clicks, and a copy button that puts the
// setup command on the clipboard. Screenshots are kept.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tc/key_commands.hpp"
#include "tc/key_setup_guide.hpp"
#include "tc/pairing/identity.hpp"
#include "tc/server_editor.hpp"
#include "tc/server_editor_layout.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/ui.hpp"
#include "tc/ui/gtk.hpp"

namespace {

namespace gui = tc::test::gui;
using tc::EditorControl;

// Drives the real editor window with synthetic clicks and key presses and checks what the user
// would see. The first test walks the new-key path: it confirms the first step, picks Linux in the
// guide, opens the setup command, copies it, and confirms again to get the result. It finds click
// targets by running the same layout functions itself, so its own guide state has to follow the
// clicks one by one. The second test opens a saved server and dismisses it. Both wait for the UI
// by polling, and the UI is shut down only after the wait for the windows to close.
TEST(KeyStepOnTheDesktop, GuideShowsTheSetupCommandAndCopiesIt) {
  // Without a display the test returns here, before the UI is initialized, so there is nothing to
  // shut down.
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  tc::initialize_ui();
  tc::test::TempDir folder;
  // The key data is 139 letters plus "=", 140 characters in all, the length a nistp256 key line
  // needs to pass the check in the setup commands.
  const std::string key_line =
      "ecdsa-sha2-nistp256 " + std::string(139, 'K') + "= " + std::string(tc::pairing::kIdentityComment);
  tc::ServerEditorServices services;
  // Nothing creates this file, so the result does not depend on the OpenSSH configuration of the
  // machine running the test.
  services.ssh_config_path = folder / "no-config";
  // Mimics what a made key leaves behind: its own folder under Keys with an id_ecdsa file in it.
  // It captures key_line by reference, so that string has to outlive the dialog.
  services.make_key = [&](const std::filesystem::path& settings) {
    auto key = std::make_shared<tc::GeneratedKey>();
    key->directory = settings / "Keys" / tc::create_identifier();
    std::filesystem::create_directories(key->directory);
    std::ofstream(key->directory / "id_ecdsa") << "private\n";
    key->public_key = key_line;
    return key;
  };
  tc::Server server;
  server.name = "Build box";
  server.host = "build.example";
  server.user = "ann";
  std::optional<tc::ServerEditorResult> result;
  // Kept apart from the result because an empty result is also an answer: it is what cancelling
  // gives.
  bool answered = false;
  tc::edit_server(nullptr, server, folder.path(), [&](std::optional<tc::ServerEditorResult> r) {
    answered = true;
    result = std::move(r);
  }, services);
  tc::ui::Window& dialog = *tc::ui_backend().open_windows().back();
  ASSERT_TRUE(gui::wait_until([&] { return gui::has_content(dialog.capture()); }));
  gui::settle();
  GtkWidget* content = gtk_window_get_child(tc::ui::gtk_window_of(dialog));
  // Clicks the middle of a rectangle given in content coordinates, after converting it to a screen
  // point. The assertion leaves only this lambda when it fails, so the test records the failure
  // and goes on to the next step.
  const auto click = [&](const tc::ui::Rect& r) {
    int x = 0, y = 0;
    ASSERT_TRUE(gui::screen_point(content, (r.left + r.right) / 2, (r.top + r.bottom) / 2, x, y));
    gui::click_at(x, y);
    gui::settle();
  };
  // One layout serves both steps: Confirm is clicked at the same place for Next and for the final
  // button.
  const auto editor = tc::layout_editor(96, false, tc::SignIn::NewKey).controls;
  click(editor.at(EditorControl::Confirm));  // Next
  ASSERT_TRUE(gui::wait_until([&] { return dialog.title() == "Authorize This Device \u2014 Tovel Cove"; }));

  const tc::ui::Rect guide = editor.at(EditorControl::Guide);
  const auto measure = [](const std::string& text, bool heading, int width) {
    return tc::ui::measure_text(text, tc::ui::Font::pixels(14, heading ? 600 : 400, 96), tc::ui::text::word_break,
                                width)
        .height;
  };
  // A copy of the state the dialog's guide should be in. Each click below is aimed using the state
  // before that click, and the copy is updated afterwards; updating it earlier would aim at a
  // layout not yet on screen.
  tc::GuideState state;
  state.server_name = server.name;
  state.user = server.user;
  state.public_key = key_line;
  const int width = tc::guide_content_width(guide.width(), 96);
  // Guide items are laid out from the guide's own top left corner, so they are moved by the
  // position of the guide within the dialog.
  const auto at = [&](const tc::GuideContent& content_now, int id) {
    for (const auto& item : content_now.items) {
      if (item.id == id) return item.rect.offset(guide.left, guide.top);
    }
    throw std::logic_error("not laid out");
  };
  click(at(tc::layout_guide(state, width, 96, measure), tc::guide::linux_tab));
  state.system = tc::ServerSystem::Linux;
  click(at(tc::layout_guide(state, width, 96, measure), tc::guide::show_setup));
  // Opening the section can move what lies below it, so the next layout must know that it is open.
  state.expanded[tc::guide::show_setup] = true;
  click(at(tc::layout_guide(state, width, 96, measure), tc::guide::copy_setup));
  ASSERT_TRUE(gui::wait_until([&] {
    gui::settle();
    return gui::has_content(dialog.capture());
  }));
  EXPECT_FALSE(gui::save_artifact(dialog.capture(), "server-editor-key-step-linux.png").empty());

  std::optional<std::string> copied;
  // Tells "no answer yet" from "answered without text"; copied is empty in both cases.
  bool read = false;
  tc::ui_backend().read_clipboard_text([&](std::optional<std::string> text) {
    copied = std::move(text);
    read = true;
  });
  ASSERT_TRUE(gui::wait_until([&] { return read; }));
  EXPECT_EQ(copied, tc::key_setup_command_posix(key_line));

  click(editor.at(EditorControl::Confirm));  // I've Authorized the Key — Connect
  ASSERT_TRUE(gui::wait_until([&] { return answered; }));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->connect);
  // The folder name is a fresh identifier, so only the last 8 characters, the length of
  // "id_ecdsa", can be compared.
  EXPECT_EQ(result->server.key_path.substr(result->server.key_path.size() - 8), "id_ecdsa");
  gui::wait_until([] { return tc::ui_backend().open_windows().empty(); }, 5);
  tc::shutdown_ui();
}

}  // namespace

namespace {

// A saved server with a key file, a gateway and an OpenSSH configuration
// beside it: every row of the main step is shown (kept as a screenshot).
TEST(EditorOnTheDesktop, SavedKeyServerShowsEveryRow) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  tc::initialize_ui();
  tc::test::TempDir folder;
  std::ofstream(folder / "config") << "Host lab\n  HostName lab.example\n";
  tc::Server jump;
  jump.name = "Office jump host";
  jump.host = "jump.example";
  jump.user = "ops";
  jump.password = true;
  jump.gateway = true;
  tc::Server server;
  server.name = "Build box";
  server.host = "build.example";
  server.user = "ann";
  server.port = 2222;
  server.key_path = "/home/ann/.ssh/id_ecdsa";
  server.gateways = {jump};
  {
    // The lock is held just for the save; the block ends before the editor is opened on the same
    // folder.
    const auto lock = tc::lock_server_settings(folder.path());
    tc::save_servers(folder / "servers.txt", {server});
  }
  tc::ServerEditorServices services;
  services.ssh_config_path = folder / "config";
  bool answered = false;
  // The server is read back from the file, so the dialog shows what was really stored, gateway
  // included.
  tc::edit_server(nullptr, tc::load_servers(folder / "servers.txt").front(), folder.path(),
                  [&](std::optional<tc::ServerEditorResult>) { answered = true; }, services);
  tc::ui::Window& dialog = *tc::ui_backend().open_windows().back();
  ASSERT_TRUE(gui::wait_until([&] {
    gui::settle();
    return gui::has_content(dialog.capture());
  }));
  EXPECT_FALSE(gui::save_artifact(dialog.capture(), "server-editor-existing-key.png").empty());
  gui::press_key("Escape");
  ASSERT_TRUE(gui::wait_until([&] { return answered; }));
  gui::wait_until([] { return tc::ui_backend().open_windows().empty(); }, 5);
  tc::shutdown_ui();
}

}  // namespace
