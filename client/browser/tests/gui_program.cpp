#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "tc/sandbox.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"
#include "sandboxed_program.hpp"
#include "saved_home_server.hpp"

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;
using tc::Message;

tc::ui::Image painted(std::optional<gui::TopWindow>& window) {
  return gui::painted_client_window(window, 60 * tc::test::patience_scale);
}

// The program as the broker starts it: in the sandbox, on a private
// channel, with the start-up packet first. It shows the saved servers and
// ends with its last window.
TEST(BrowserProgramOnTheDesktop, StartsInTheSandboxShowsTheServersAndEndsWithItsWindow) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  tc::test::FakeBroker broker;
  broker.serve_servers(tc::test::sample_servers());
  tc::test::TempDir session;
  auto child = tc::test::start_window_program(broker, session.path());

  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  if (!window) {
    XCloseDisplay(display);
    FAIL() << "The sandboxed program showed no window"
           << (ended ? " and ended (exit status " + std::to_string(*ended) + ")." : ".");
  }
  EXPECT_GE(broker.count(Message::ListServers), 1);
  const auto shot = painted(window);
  ASSERT_TRUE(window);
  gui::save_artifact(shot, "browser-program-window.png");
  EXPECT_TRUE(gui::has_content(shot));

  // The Close button at the right end of the title bar.
  gui::click_at(window->x + window->width - 23, window->y + 20);
  const auto status = child->wait(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  XCloseDisplay(display);
}

// On a Wayland session the window program is given the compositor's socket
// and nothing of X: no DISPLAY, no X server socket, no cookie, whatever the
// environment also names. A headless compositor stands in for the desktop.
TEST(BrowserProgramOnTheDesktop, OnWaylandTheProgramGetsOnlyTheCompositorsSocket) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  if (::access("/usr/bin/weston", X_OK) != 0) GTEST_SKIP() << "weston is not installed (scripts/bootstrap)";
  const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string socket_name = "tc-wayland-" + std::to_string(::getpid());
  std::map<std::string, std::string> environment{{"XDG_RUNTIME_DIR", runtime.string()}, {"PATH", "/usr/bin:/bin"}};
  tc::test::ChildOptions options;
  options.environment = environment;
  tc::test::Child compositor({"/usr/bin/weston", "--backend=headless-backend.so", "--shell=kiosk-shell.so",
                              "--socket=" + socket_name, "--idle-time=0"},
                             options);
  const auto socket = runtime / socket_name;
  ASSERT_TRUE(gui::wait_until([&] { return std::filesystem::exists(socket); }, 60)) << "weston did not start";

  tc::test::FakeBroker broker;
  broker.serve_servers(tc::test::sample_servers());
  tc::test::TempDir session;
  ::setenv("WAYLAND_DISPLAY", socket_name.c_str(), 1);
  auto child = tc::test::start_window_program(broker, session.path());
  ::unsetenv("WAYLAND_DISPLAY");

  // It asks for the servers once its window is up, and stays.
  std::optional<int> ended;
  ASSERT_TRUE(gui::wait_until([&] {
    ended = child->wait(std::chrono::milliseconds(0));
    return broker.count(Message::ListServers) >= 1 || ended.has_value();
  }, 60));
  ASSERT_FALSE(ended) << "the program ended on Wayland (exit status " << *ended << ")";
  gui::wait_until([] { return false; }, 2);
  ASSERT_FALSE(child->wait(std::chrono::milliseconds(0))) << "the program ended on Wayland";

  // The window program: found under its sandbox by name.
  int program = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(entry.path() / "status");
    if (name.rfind("tovel-cove-brow", 0) != 0) continue;
    // Ours, not another test's: its session folder is its working folder.
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "cwd", error) == session.path()) program = std::stoi(pid);
  }
  ASSERT_NE(program, 0);
  std::ifstream environ("/proc/" + std::to_string(program) + "/environ", std::ios::binary);
  std::map<std::string, std::string> variables;
  for (std::string entry; std::getline(environ, entry, '\0');)
    variables[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  EXPECT_EQ(variables["WAYLAND_DISPLAY"], socket_name);
  EXPECT_EQ(variables["GDK_BACKEND"], "wayland");
  EXPECT_EQ(variables.count("DISPLAY"), 0u);
  EXPECT_EQ(variables.count("XAUTHORITY"), 0u);
  const std::string root = "/proc/" + std::to_string(program) + "/root";
  std::error_code error;
  EXPECT_TRUE(std::filesystem::exists(root + socket.string(), error));
  EXPECT_FALSE(std::filesystem::exists(root + "/tmp/.X11-unix", error));
  if (const char* cookie = std::getenv("XAUTHORITY")) {
    EXPECT_FALSE(std::filesystem::exists(root + cookie, error));
  }

  child->close_job();
  compositor.kill(SIGTERM);
}

// The whole road: the real tovel-cove with a saved server (the sshd
// fixture, its host key pinned), the sandboxed window program and the real
// SSH worker. A click on the server's card opens the remote web app's page;
// its title reaches the tab, and the Servers button goes back to the list.
TEST(BrowserProgramOnTheDesktop, OpensARemoteWebAppFromTheServerList) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  TC_REQUIRE_SSHD();
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  const tc::test::SavedHomeServer saved("Fixture",
                                       "<!doctype html><html><head><title>Remote app</title></head>"
                                       "<body style=\"font-family: sans-serif; margin: 48px; background: #f3f7fb\">"
                                       "<h1>Remote app</h1><p>Served on the server, through SSH.</p></body></html>");

  tc::test::Child broker({TC_BROKER_PROGRAM});
  std::optional<gui::TopWindow> window;
  std::optional<int> ended;
  ASSERT_TRUE(gui::wait_until([&] {
    window = gui::find_client_window();
    if (!window) ended = broker.wait(std::chrono::milliseconds(0));
    return window.has_value() || ended.has_value();
  }, 90)) << "the program showed no window; the screen: "
          << gui::save_artifact(gui::grab(gui::TopWindow{DefaultRootWindow(display), 0, 0, 1280, 1024}),
                                "end-to-end-no-window.png");
  if (!window) {
    XCloseDisplay(display);
    FAIL() << "The sandboxed program ended without a window (exit status " << *ended << ").";
  }
  ASSERT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == "Servers — Tovel Cove"; }, 60))
      << gui::window_title(window->id);
  const auto list = painted(window);
  ASSERT_TRUE(window);
  gui::save_artifact(list, "end-to-end-server-list.png");

  // The one card of the list, as the window lays it out at this size.
  const int dpi = 96;
  const auto layout = tc::layout_window({window->width, window->height}, dpi, 1, 1, false);
  const auto card = tc::card_rects(0, layout.columns, layout.server_list.width(), 0, dpi).card;
  gui::click_at(window->x + layout.server_list.left + card.left + card.width() / 3,
                window->y + layout.server_list.top + card.top + card.height() / 2);

  // The page opens the server's home page: the web app.
  const std::string page_title = "Remote app — Fixture — Tovel Cove";
  const bool shown = gui::wait_until([&] { return gui::window_title(window->id) == page_title; }, 90);
  ASSERT_TRUE(shown) << "title: " << gui::window_title(window->id) << "; the window: "
                     << gui::save_artifact(gui::grab(*window), "end-to-end-page-not-shown.png");
  gui::wait_until([] { return false; }, 3);  // let the page paint
  gui::save_artifact(gui::grab(*window), "end-to-end-remote-page.png");

  // The page toolbar's Servers button brings the list back.
  gui::click_at(window->x + layout.servers_button.left + layout.servers_button.width() / 2,
                window->y + layout.servers_button.top + layout.servers_button.height() / 2);
  EXPECT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == "Servers — Tovel Cove"; }, 60))
      << gui::window_title(window->id);

  // Closing the last window ends the program.
  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(broker.wait(60s).has_value()) << "the program did not end";
  XCloseDisplay(display);
}

}  // namespace
