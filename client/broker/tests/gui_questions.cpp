// The broker's questions and dialogs on the desktop, under a window manager:
// once the window program names its client window, the host-key question,
// the password prompt, the server editor and the remove question open over
// that window's middle and belong to it. The client window is played by a
// window of this process, known to the broker only by its handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tc/server_files.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/stand_in_client_window.hpp"
#include "tc/test/process.hpp"
#include "tc/ui/gtk.hpp"
#include "browser_side.hpp"
#include "private_folders.hpp"

namespace {

using tc::Message;
using tc::test::BrowserSide;
namespace gui = tc::test::gui;

tc::ui::Window* window_titled(const std::string& title) {
  for (tc::ui::Window* window : tc::ui_backend().open_windows())
    if (window->title() == title) return window;
  return nullptr;
}


tc::Server scripted_server(const std::string& name, const std::filesystem::path& key) {
  tc::Server server;
  server.id = tc::create_identifier();
  server.name = name;
  server.host = "127.0.0.1";
  server.user = "root";
  server.password = key.empty();
  server.key_path = key.string();
  return server;
}

TEST(QuestionsOnTheDesktop, OpenOverTheClientWindowTheyConcern) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  tc::test::PrivateFolders folders;
  tc::test::TempDir keys;
  std::ofstream(keys / "key") << "key";
  const tc::Server trust = scripted_server("prompt:trust||SHA256:first", keys / "key");
  const tc::Server password = scripted_server("Build box", {});
  std::filesystem::create_directories(folders.data());
  {
    const auto lock = tc::lock_server_settings(folders.data());
    tc::save_servers(folders.data() / "servers.txt", {trust, password});
  }
  tc::initialize_ui();
  auto manager = gui::WindowManager::start();
  if (!manager) GTEST_SKIP() << "openbox is not installed (scripts/bootstrap)";

  auto client = gui::show_stand_in_client_window(tc::ui_backend());
  ASSERT_TRUE(client) << "the client window did not show";
  const gui::TopWindow placed = client->placed;
  const std::string handle = client->handle;

  std::optional<BrowserSide> browser;
  browser.emplace([] { gui::settle(); },
                  [](tc::BrokerSettings& settings) { settings.ssh_worker_program = TC_SCRIPTED_WORKER; });
  browser->start();
  EXPECT_EQ(browser->request(Message::ClientWindow, {handle}, 2).kind, tc::kind_of(Message::Ok));
  const unsigned long owner = tc::ui::parse_foreign_window(handle)->x11_id;

  // Over the client window's middle, its own for the manager; a picture of the screen.
  const auto sits_over_the_client = [&](GtkWidget* dialog, const std::string& picture) {
    std::optional<gui::TopWindow> shown;
    EXPECT_TRUE(gui::wait_until([&] {
      shown = gui::top_window_of(dialog);
      return shown && gui::over_the_middle_of(*shown, placed);
    })) << picture;
    EXPECT_EQ(gui::transient_for(shown ? shown->id : 0), owner) << picture;
    gui::wait_until([] { return false; }, 1);  // its first frames
    gui::save_artifact(gui::grab_screen(), picture);
  };
  const auto native = [](tc::ui::Window* window) { return GTK_WIDGET(tc::ui::gtk_window_of(*window)); };

  // The host-key question; No.
  browser->send(Message::OpenServer, {trust.id}, 3);
  GtkWidget* question = nullptr;
  ASSERT_TRUE(gui::wait_until([&] { return (question = gui::open_message_dialog()) != nullptr; }));
  sits_over_the_client(question, "broker-trust-question.png");
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_NO);
  EXPECT_EQ(browser->expect(Message::Failed).id, 3u);

  // The password prompt; closed.
  browser->send(Message::OpenServer, {password.id}, 4);
  tc::ui::Window* prompt = nullptr;
  ASSERT_TRUE(gui::wait_until([&] { return (prompt = window_titled(tc::password_prompt_caption)) != nullptr; }));
  sits_over_the_client(native(prompt), "broker-password-prompt.png");
  prompt->close();
  EXPECT_EQ(browser->expect(Message::Failed).id, 4u);

  // The server editor; closed.
  browser->send(Message::EditServer, {""}, 5);
  tc::ui::Window* editor = nullptr;
  ASSERT_TRUE(gui::wait_until([&] { return (editor = window_titled("Configure Server \u2014 Tovel Cove")) != nullptr; }));
  sits_over_the_client(native(editor), "broker-server-editor.png");
  editor->close();
  browser->expect(Message::Ok);

  // The remove question; No.
  browser->send(Message::RemoveServer, {password.id}, 6);
  ASSERT_TRUE(gui::wait_until([&] { return (question = gui::open_message_dialog()) != nullptr; }));
  sits_over_the_client(question, "broker-remove-question.png");
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_NO);
  EXPECT_EQ(browser->expect(Message::Ok).id, 6u);

  browser.reset();
  client->window->close();
  gui::settle();
}

}  // namespace
