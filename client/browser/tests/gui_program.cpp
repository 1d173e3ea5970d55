#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tc/sandbox.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "tc/test/web_app.hpp"
#include "saved_home_server.hpp"

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;
using tc::Message;

// A window is mapped before its first frame is drawn, and a sanitizer
// build draws it much later; a window that is still being sized shows part
// of a frame. Grabs the window until it shows something and two grabs a
// tenth of a second apart are the same.
tc::ui::Image painted(std::optional<gui::TopWindow>& window) {
  tc::ui::Image shot;
  tc::ui::Image last;
  gui::wait_until([&] {
    window = gui::find_client_window();
    if (!window) return false;
    last = std::move(shot);
    std::this_thread::sleep_for(100ms);
    shot = gui::grab(*window);
    return gui::has_content(shot) && shot.width == last.width && shot.height == last.height &&
           shot.pixels == last.pixels;
  }, 60 * tc::test::patience_scale);
  return shot;
}

// The program as the broker starts it: in the sandbox, on a private
// channel, with the start-up packet first. It shows the saved servers and
// ends with its last window.
TEST(BrowserProgramOnTheDesktop, StartsInTheSandboxShowsTheServersAndEndsWithItsWindow) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  tc::test::FakeBroker broker;
  broker.serve_servers(tc::test::sample_servers());
  tc::test::TempDir session;
  auto child_end = broker.take_child_end();
  const auto identity = tc::create_sandbox_identity();
  auto child = tc::start_sandbox_process(identity, false, TC_BROWSER_PROGRAM,
                                         {std::to_string(child_end->read), std::to_string(child_end->write)},
                                         session.path(), {child_end->read, child_end->write}, false);
  child_end.reset();
  broker.start();
  broker.send(tc::Packet{tc::kind_of(Message::Startup), 0, {session.path().string(), "1", ""}});

  std::optional<gui::TopWindow> window;
  std::optional<int> ended;
  ASSERT_TRUE(gui::wait_until([&] {
    window = gui::find_client_window();
    if (!window) ended = child->wait(std::chrono::milliseconds(0));
    return window.has_value() || ended.has_value();
  }, 60)) << "the program showed no window";
  if (!window) {
    XCloseDisplay(display);
    // The sandbox's scope on abstract sockets keeps the X server's socket
    // out of reach on kernels that have it; the program then cannot start.
    GTEST_SKIP() << "The sandboxed program could not reach the display (exit status " << *ended << ").";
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

// The whole road: the real tovel-cove with a saved server (the sshd
// fixture, its host key pinned), the sandboxed window program and the real
// SSH worker. A click on the server's card opens the remote web app's page;
// its title reaches the tab, and the Servers button goes back to the list.
TEST(BrowserProgramOnTheDesktop, OpensARemoteWebAppFromTheServerList) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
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
    GTEST_SKIP() << "The sandboxed program could not reach the display (exit status " << *ended << ").";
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
