#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tc/runtime_folder.hpp"
#include "tc/sandbox.hpp"
#include "tc/servers.hpp"
#include "tc/settings.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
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

// The program's window once it shows the server list, drawn into `list`;
// nothing when the program ended or showed something else.
std::optional<gui::TopWindow> server_list_of(tc::test::Child& broker, tc::ui::Image& list) {
  std::optional<gui::TopWindow> window;
  gui::wait_until([&] {
    window = gui::find_client_window();
    return window.has_value() || broker.wait(std::chrono::milliseconds(0)).has_value();
  }, 90);
  if (!window || !gui::wait_until([&] { return gui::window_title(window->id) == "Servers — Tovel Cove"; }, 60))
    return std::nullopt;
  list = painted(window);
  return window;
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
  // It names its window to the broker, whose questions belong to it.
  const auto named = broker.next_request(Message::ClientWindow, 60s);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->parts, std::vector<std::string>{"x11:" + std::to_string(window->id)});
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

// A download in flight when the windows close, as a person closes them or as
// an update asks the program to (Close): the page ends it at once, the
// broker hears DownloadFailed for it before the program ends, the program
// ends, and the web engine stops fetching it.
TEST(BrowserProgramOnTheDesktop, ClosingTheWindowsEndsADownloadInFlightAndTellsTheBroker) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const std::string app = "http://127.0.0.1:8080/";
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "closed for an update" : "closed by a person");
    tc::test::TempDir session;
    std::filesystem::create_directories(session.path() / "Downloads");
    const auto staging = session.path() / "Downloads" / "{download-1}";
    // What the broker's rules use outlives the broker's thread.
    std::mutex lock;
    std::vector<std::vector<std::string>> failed, done;
    tc::test::ProxiedSession proxied(session.path() / "Profile", app);
    tc::test::FakeBroker broker;
    broker.serve_servers({tc::test::sample_servers()[1]});
    proxied.serve(broker, [&](tc::test::HttpProxy& proxy) {
      proxy.add_page(app, tc::test::HttpResponse::html(
                              "<!doctype html><title>Exports</title><h1>Exports</h1>"
                              "<script>setTimeout(() => { location.href = '/export.bin'; }, 0)</script>"));
      tc::test::HttpResponse endless = tc::test::HttpResponse::of_type("application/octet-stream",
                                                                       std::string(64 * 1024, 'x'));
      endless.headers.emplace_back("Content-Disposition", "attachment; filename=\"export.bin\"");
      endless.endless = true;
      proxy.add_page(app + "export.bin", endless);
    });
    broker.on(Message::DownloadBegin, [&](const tc::Packet&) -> std::optional<tc::Packet> {
      return tc::Packet{tc::kind_of(Message::DownloadBegin), 0, {"{download-1}", staging.string()}};
    });
    broker.on(Message::DownloadFailed, [&](const tc::Packet& request) -> std::optional<tc::Packet> {
      std::lock_guard guard(lock);
      failed.push_back(request.parts);
      return tc::Packet{tc::kind_of(Message::Ok), 0, {}};
    });
    broker.on(Message::DownloadDone, [&](const tc::Packet& request) -> std::optional<tc::Packet> {
      std::lock_guard guard(lock);
      done.push_back(request.parts);
      return tc::Packet{tc::kind_of(Message::Ok), 0, {}};
    });
    auto child = tc::test::start_window_program(broker, session.path());
    std::optional<int> ended;
    std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
    ASSERT_TRUE(window) << "no window" << (ended ? ", exit status " + std::to_string(*ended) : std::string());
    ASSERT_TRUE(tc::test::open_first_server(window));

    // The download runs: it fills while the app keeps sending (the engine
    // writes beside the staging file and renames it over it at the end).
    const auto filling = [&] {
      std::error_code error;
      for (const auto& file : {staging, std::filesystem::path(staging.string() + ".wkdownload")})
        if (std::filesystem::file_size(file, error) > 0 && !error) return true;
      return false;
    };
    ASSERT_TRUE(gui::wait_until([&] {
      int sending = 0;
      proxied.with_proxy([&](tc::test::HttpProxy& proxy) { sending = proxy.endless_sending(); });
      return sending == 1 && filling();
    }, 90)) << gui::window_title(window->id) << "; the window: "
            << gui::save_artifact(gui::grab(*window), update ? "download-closing-update-not-started.png"
                                                              : "download-closing-not-started.png");
    gui::save_artifact(gui::grab(*window), update ? "download-in-flight-update.png" : "download-in-flight.png");

    if (update)
      broker.send(tc::Packet{tc::kind_of(Message::Close), 0, {}});
    else
      gui::click_at(window->x + window->width - 23, window->y + 20);
    const auto status = child->wait(60s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Told before the program ended: what the channel carried is all there is.
    EXPECT_TRUE(gui::wait_until([&] { return broker.child_closed(); }, 30));
    {
      std::lock_guard guard(lock);
      EXPECT_EQ(failed, (std::vector<std::vector<std::string>>{{"{download-1}"}}));
      EXPECT_TRUE(done.empty());
    }
    EXPECT_TRUE(gui::wait_until([&] {
      int sending = 1;
      proxied.with_proxy([&](tc::test::HttpProxy& proxy) { sending = proxy.endless_sending(); });
      return sending == 0;
    }, 30)) << "the download is still being fetched";
    child->close_job();
  }
  XCloseDisplay(display);
}

// The desktop's display goes away under a running window program: an X
// server that ends, a Wayland compositor that ends. The program ends by
// itself rather than hanging, and nothing of its sandbox stays (no web
// process, no helper).
TEST(BrowserProgramOnTheDesktop, EndsWhenItsDisplayGoesAway) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string x_display = std::getenv("DISPLAY");
  for (const bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "Wayland compositor" : "X server");
    if (wayland && ::access("/usr/bin/weston", X_OK) != 0) {
      ADD_FAILURE() << "weston is not installed (scripts/bootstrap)";
      continue;
    }
    std::unique_ptr<tc::test::Child> server;
    tc::test::ChildOptions options;
    options.environment = std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.string()},
                                                             {"PATH", "/usr/bin:/bin"}};
    if (wayland) {
      const std::string socket_name = "tc-lost-wayland-" + std::to_string(::getpid());
      server = std::make_unique<tc::test::Child>(
          std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so", "--shell=kiosk-shell.so",
                                   "--socket=" + socket_name, "--idle-time=0"},
          options);
      ASSERT_TRUE(gui::wait_until([&] { return std::filesystem::exists(runtime / socket_name); }, 60));
      ::setenv("WAYLAND_DISPLAY", socket_name.c_str(), 1);
    } else {
      // A display of its own: Xvfb names the free number it took.
      int pipe_ends[2];
      ASSERT_EQ(::pipe(pipe_ends), 0);
      options.keep_fds = {pipe_ends[1]};
      server = std::make_unique<tc::test::Child>(
          std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe_ends[1]), "-screen", "0",
                                   "1024x768x24", "-nolisten", "tcp"},
          options);
      ::close(pipe_ends[1]);
      std::string number;
      char c = 0;
      while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') number += c;
      ::close(pipe_ends[0]);
      ASSERT_FALSE(number.empty()) << "Xvfb did not start";
      ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }

    tc::test::FakeBroker broker;
    broker.serve_servers(tc::test::sample_servers());
    tc::test::TempDir session;
    auto child = tc::test::start_window_program(broker, session.path());
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", x_display.c_str(), 1);
    std::optional<int> ended;
    ASSERT_TRUE(gui::wait_until([&] {
      ended = child->wait(std::chrono::milliseconds(0));
      return broker.count(Message::ListServers) >= 1 || ended.has_value();
    }, 60));
    ASSERT_FALSE(ended) << "the program ended early (exit status " << *ended << ")";

    server->kill(SIGKILL);
    server->wait(30s);
    EXPECT_TRUE(child->wait(60s).has_value()) << "the program outlived its display";
    EXPECT_TRUE(gui::wait_until([&] { return !child->job_running(); }, 30)) << "processes of its sandbox stayed";
    child->close_job();
  }
}

// On a Wayland session the window program is given the compositor's socket
// and nothing of X: no DISPLAY, no X server socket, no cookie, whatever the
// environment also names. The socket is named by a path outside the runtime
// folder, where the web engine's launcher never looks. Started by root, the
// program runs as an account that may not connect to root's compositor: it
// is handed a connection instead, and has no socket at all. A headless
// compositor stands in for the desktop.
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
  // weston has no xdg-foreign: the window has no handle to name, and the
  // broker's questions go where the compositor puts them.
  EXPECT_EQ(broker.count(Message::ClientWindow), 0);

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
  EXPECT_EQ(variables["GDK_BACKEND"], "wayland");
  EXPECT_EQ(variables.count("DISPLAY"), 0u);
  EXPECT_EQ(variables.count("XAUTHORITY"), 0u);
  const std::string root = "/proc/" + std::to_string(program) + "/root";
  std::error_code error;
  if (::geteuid() == 0) {
    EXPECT_EQ(variables.count("WAYLAND_DISPLAY"), 0u);
    EXPECT_EQ(variables.count("WAYLAND_SOCKET"), 1u);
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp/.tovel-cove-desktop", error));
  } else {
    ASSERT_EQ(variables["WAYLAND_DISPLAY"].rfind('/', 0), 0u) << variables["WAYLAND_DISPLAY"];
    EXPECT_TRUE(std::filesystem::is_socket(root + variables["WAYLAND_DISPLAY"], error));
  }
  EXPECT_FALSE(std::filesystem::exists(root + socket.string(), error));
  // Its /tmp is its own: the socket there, if any, is the empty display of
  // its web processes, never the desktop's X server.
  struct stat desktop_socket {};
  const std::string desktop = std::getenv("DISPLAY");
  ASSERT_EQ(::stat(("/tmp/.X11-unix/X" + desktop.substr(1, desktop.find('.') - 1)).c_str(), &desktop_socket), 0);
  for (const auto& entry : std::filesystem::directory_iterator(root + "/tmp/.X11-unix", error)) {
    struct stat found {};
    if (::stat(entry.path().c_str(), &found) == 0) {
      EXPECT_FALSE(found.st_dev == desktop_socket.st_dev && found.st_ino == desktop_socket.st_ino) << entry.path();
    }
  }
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

// An app of this PC, opened as a person opens it: the This PC card, then the
// app's port typed into the address box. The page and the WebSocket it opens
// go through This PC's proxy, which reads both ways; the page names itself
// with what the app sent back over the WebSocket.
TEST(BrowserProgramOnTheDesktop, OpensAnAppOfThisPcWhosePageTalksOverAWebSocket) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();
  const tc::test::WebApp app(
      "<!doctype html><html><head><title>Connecting</title></head>"
      "<body style=\"font-family: sans-serif; margin: 48px; background: #eef6ee\"><h1 id=said>Connecting</h1>"
      "<script>const socket = new WebSocket('ws://' + location.host + '" +
          std::string(tc::test::WebApp::echo_path) +
          "');"
          "socket.onopen = () => socket.send('hi');"
          "socket.onmessage = (message) => { document.title = message.data;"
          " document.getElementById('said').textContent = message.data; };"
          "socket.onerror = () => { document.title = 'No WebSocket'; };</script></body></html>",
      "text/html");

  tc::test::Child broker({TC_BROKER_PROGRAM});
  tc::ui::Image list;
  const auto window = server_list_of(broker, list);
  ASSERT_TRUE(window) << "the program showed no server list";
  // Where the page's address box will be: the list's title bar, empty here.
  const auto pixel = [](const tc::ui::Image& image, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
    return std::array<std::uint8_t, 3>{image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
  };
  const int box_x = window->width / 2, box_y = 28;
  // With no server saved, This PC is the list's one card.
  tc::test::click_first_card(*window);
  // Its home page (Tovel Dunes is not running here), drawn with its toolbar.
  ASSERT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == "Home — This PC — Tovel Cove"; }, 90))
      << gui::window_title(window->id);
  ASSERT_TRUE(gui::wait_until([&] { return pixel(gui::grab(*window), box_x, box_y) != pixel(list, box_x, box_y); }, 60))
      << gui::save_artifact(gui::grab(*window), "end-to-end-this-pc-no-toolbar.png");
  // The box takes an address once the session is ready (it says
  // "Connecting…" until then): the page then offers to start Tovel Dunes,
  // its button in the accent colour down the middle of the page.
  const auto offers_start = [&] {
    const tc::ui::Image shot = gui::grab(*window);
    for (int y = window->height * 2 / 5; y < window->height * 4 / 5; ++y)
      if (shot.pixel(window->width / 2, y) == tc::ui::Color::rgb(0x005FB8)) return true;
    return false;
  };
  ASSERT_TRUE(gui::wait_until(offers_start, 60)) << gui::save_artifact(gui::grab(*window), "end-to-end-this-pc-home.png");

  // Into the address box; the app's port.
  gui::click_at(window->x + box_x, window->y + box_y);
  gui::settle();
  gui::press_key("l", true);
  for (const char digit : std::to_string(app.port())) gui::press_key(std::string(1, digit).c_str());
  gui::press_key("Return");
  const std::string page_title = "echo: hi — This PC — Tovel Cove";
  const bool talked = gui::wait_until([&] { return gui::window_title(window->id) == page_title; }, 90);
  gui::wait_until([] { return false; }, 1);  // let the page paint
  const std::string shot = gui::save_artifact(gui::grab(*window), "end-to-end-this-pc-websocket.png");
  ASSERT_TRUE(talked) << "title: " << gui::window_title(window->id) << "; the window: " << shot;
  std::vector<std::string> lines;
  for (const auto& request : app.requests()) lines.push_back(request.line);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET / HTTP/1.1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("GET ") + tc::test::WebApp::echo_path + " HTTP/1.1"),
            lines.end());

  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(broker.wait(60s).has_value()) << "the program did not end";
}

// A sign-in form of the server's web app, filled with the real keyboard in
// the sandboxed program: the user, Tab, the password, Enter. The app receives
// both fields, and Enter pressed no button of the window (a new tab would
// have shown the server list).
TEST(BrowserProgramOnTheDesktop, ASignInFormIsFilledWithTheKeyboard) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  TC_REQUIRE_SSHD();
  gtk_init();
  const tc::test::SavedHomeServer saved(
      "Fixture",
      "<!doctype html><html><head><title>Sign in</title></head><body style=\"margin:0;background:#f3f7fb\">"
      "<form method=post action=/login>"
      "<input name=user onfocus=\"document.title='Signing in'\""
      " style=\"position:absolute;left:40px;top:40px;width:400px;height:40px\">"
      "<input name=password type=password style=\"position:absolute;left:40px;top:120px;width:400px;height:40px\">"
      "<button style=\"position:absolute;left:40px;top:200px\">Sign in</button></form></body></html>");

  tc::test::Child broker({TC_BROKER_PROGRAM});
  tc::ui::Image list;
  const auto window = server_list_of(broker, list);
  ASSERT_TRUE(window) << "the program showed no server list";
  tc::test::click_first_card(*window);
  const std::string page_title = "Sign in — Fixture — Tovel Cove";
  ASSERT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == page_title; }, 90))
      << gui::window_title(window->id);

  // Into the user field (below the page's 56-pixel toolbar; the page names
  // itself anew once the field has the keyboard), then the keys.
  ASSERT_TRUE(gui::wait_until([&] {
    gui::click_at(window->x + 240, window->y + 56 + 60);
    return gui::wait_until([&] { return gui::window_title(window->id) == "Signing in — Fixture — Tovel Cove"; }, 3);
  }, 60)) << gui::window_title(window->id);
  for (const char* key : {"a", "n", "n", "Tab", "p", "w", "1"}) gui::press_key(key);
  gui::wait_until([] { return false; }, 1);
  gui::save_artifact(gui::grab(*window), "end-to-end-sign-in-filled.png");
  gui::press_key("Return");
  const auto posted = [&] {
    for (const auto& request : saved.app().requests())
      if (request.line == "POST /login HTTP/1.1") return request.body;
    return std::string();
  };
  EXPECT_TRUE(gui::wait_until([&] { return !posted().empty(); }, 60))
      << "the form was not sent; the window: " << gui::window_title(window->id);
  EXPECT_EQ(posted(), "user=ann&password=pw1");
  EXPECT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == page_title; }, 30));
  gui::wait_until([] { return false; }, 1);
  EXPECT_EQ(gui::window_title(window->id), page_title);

  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(broker.wait(60s).has_value()) << "the program did not end";
}

// Options for a child with this process's environment but another home folder.
tc::test::ChildOptions with_home(const std::filesystem::path& home) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    environment[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
  }
  environment["HOME"] = home.string();
  tc::test::ChildOptions options;
  options.environment = std::move(environment);
  return options;
}

// Processes of this machine whose command name starts with `prefix`.
std::vector<int> processes_named(const std::string& prefix) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) found.push_back(std::stoi(pid));
  }
  return found;
}

// Gone, or a zombie its new parent has yet to reap.
bool process_ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0);
}

// The top-level window of this display with that title (no window manager
// runs here: top-level windows are the root's children).
std::optional<gui::TopWindow> window_titled(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::optional<gui::TopWindow> found;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (gui::window_title(children[i]) == title)
      found = gui::TopWindow{children[i], attributes.x, attributes.y, attributes.width, attributes.height};
  }
  if (children) XFree(children);
  return found;
}

// A broker lost in the middle of a download: killed while the page saves a
// download that never ends. Its window program, the web engine's processes
// and its SSH worker end with it; the download never reaches the place the
// user chose; and a new tovel-cove starts at once (no lock or socket left
// blocks it) and clears the dead run's folder with the half-written staging
// file. The downloads list lives in the window program only: it goes with it.
TEST(BrowserProgramOnTheDesktop, AKilledBrokerTakesItsRunAlongAndANewStartRunsAtOnce) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  TC_REQUIRE_SSHD();
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  const tc::test::SavedHomeServer saved(
      "Fixture", std::string("<!doctype html><title>Exports</title><h1>Exports</h1><script>setTimeout(() => { "
                             "location.href = '") + tc::test::WebApp::endless_path + "'; }, 0)</script>");
  // The save dialog opens in the home folder (there is no Downloads folder).
  const tc::test::TempDir home;
  const tc::test::ChildOptions options = with_home(home.path());
  const auto runs = tc::app_data_directory() / "Sessions";

  auto broker = std::make_unique<tc::test::Child>(std::vector<std::string>{TC_BROKER_PROGRAM}, options);
  std::optional<gui::TopWindow> window;
  ASSERT_TRUE(gui::wait_until([&] { return (window = gui::find_client_window()).has_value(); }, 90));
  ASSERT_TRUE(tc::test::open_first_server(window));

  // The broker asks where to save it; Enter takes the name it offers.
  std::optional<gui::TopWindow> dialog;
  ASSERT_TRUE(gui::wait_until([&] { return (dialog = window_titled(display, "Save download — Tovel Cove")).has_value(); },
                              90))
      << gui::window_title(window->id) << "; the screen: "
      << gui::save_artifact(gui::grab(gui::TopWindow{DefaultRootWindow(display), 0, 0, 1280, 1024}),
                            "lost-broker-no-save-dialog.png");
  gui::wait_until([] { return false; }, 1);  // let it take input
  gui::click_at(dialog->x + dialog->width / 2, dialog->y + 15);
  gui::press_key("Return");

  // The download runs: a staging file of the run fills while the app keeps sending.
  std::filesystem::path staging;
  ASSERT_TRUE(gui::wait_until([&] {
    std::error_code error;
    for (auto run = std::filesystem::directory_iterator(runs, error); !error && run != std::filesystem::directory_iterator();
         run.increment(error))
      for (auto file = std::filesystem::directory_iterator(run->path() / "Downloads", error);
           !error && file != std::filesystem::directory_iterator(); file.increment(error))
        if (std::filesystem::file_size(file->path(), error) > 0 && !error) staging = file->path();
    return !staging.empty();
  }, 90)) << "no download runs; the screen: "
          << gui::save_artifact(gui::grab(gui::TopWindow{DefaultRootWindow(display), 0, 0, 1280, 1024}),
                                "lost-broker-no-download.png");
  gui::save_artifact(gui::grab(*window), "lost-broker-download-in-flight.png");
  const std::vector<pid_t> run = tc::test::descendants_of(broker->pid());
  bool web_process = false;
  for (const int pid : processes_named("WebKitWebProces"))
    web_process |= std::find(run.begin(), run.end(), pid) != run.end();
  EXPECT_TRUE(web_process) << "no web process ran under the broker";

  broker->kill(SIGKILL);
  ASSERT_TRUE(broker->wait(30s).has_value());
  // Everything of the run ends with it: window program, web processes, SSH worker.
  EXPECT_TRUE(gui::wait_until([&] { return std::all_of(run.begin(), run.end(), process_ended); }, 60))
      << "processes of the run outlived its broker";
  EXPECT_TRUE(gui::wait_until([&] { return !gui::find_client_window().has_value(); }, 30)) << "its window stayed";
  EXPECT_FALSE(std::filesystem::exists(home / "endless.bin")) << "a half-written download reached the chosen place";
  const auto dead_run = staging.parent_path().parent_path();
  EXPECT_TRUE(std::filesystem::exists(dead_run)) << "the dead run's folder stays until the next start";

  // A new start runs at once and clears what the dead run left.
  broker = std::make_unique<tc::test::Child>(std::vector<std::string>{TC_BROKER_PROGRAM}, options);
  std::optional<int> ended;
  EXPECT_TRUE(gui::wait_until([&] {
    window = gui::find_client_window();
    if (!window) ended = broker->wait(std::chrono::milliseconds(0));
    return window.has_value() || ended.has_value();
  }, 90));
  ASSERT_TRUE(window) << "the new start showed no window" << (ended ? " and ended" : "");
  EXPECT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == "Servers — Tovel Cove"; }, 60));
  gui::painted_client_window(window, 60);
  ASSERT_TRUE(window);
  EXPECT_FALSE(std::filesystem::exists(dead_run));
  EXPECT_FALSE(std::filesystem::exists(home / "endless.bin"));
  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(broker->wait(60s).has_value()) << "the program did not end";
  XCloseDisplay(display);
}


// Asked to end from outside (a logout's SIGTERM, Ctrl+C's SIGINT, the
// terminal's SIGHUP), tovel-cove ends its run as when the windows are closed:
// the window program closes them and ends, every process of the run ends,
// the run's folder goes, and tovel-cove exits well.
TEST(BrowserProgramOnTheDesktop, AskedToEndFromOutsideItEndsItsRunAsWhenTheWindowsClose) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();
  const tc::test::TempDir home;
  const tc::test::ChildOptions options = with_home(home.path());
  const auto runs = tc::app_data_directory() / "Sessions";
  const auto run_folders = [&] {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(runs, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
      found.push_back(it->path());
    return found;
  };

  // A closing terminal sends SIGHUP twice (the shell, then the kernel); under
  // nohup SIGHUP is not a request at all, and SIGTERM still is.
  struct Case {
    const char* name;
    bool nohup;
    std::vector<int> signals;
  };
  const Case cases[] = {{"SIGTERM", false, {SIGTERM}},
                        {"SIGINT", false, {SIGINT}},
                        {"SIGHUP twice", false, {SIGHUP, SIGHUP}},
                        {"nohup, SIGHUP then SIGTERM", true, {SIGHUP, SIGTERM}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {TC_BROKER_PROGRAM};
    if (c.nohup) argv.insert(argv.begin(), "/usr/bin/nohup");  // it execs the program: one process
    tc::test::Child broker(argv, options);
    std::optional<gui::TopWindow> window;
    ASSERT_TRUE(gui::wait_until([&] { return (window = gui::find_client_window()).has_value(); }, 90));
    ASSERT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == "Servers — Tovel Cove"; }, 60));
    const std::vector<pid_t> run = tc::test::descendants_of(broker.pid());
    EXPECT_FALSE(processes_named("tovel-cove-brow").empty());
    EXPECT_EQ(run_folders().size(), 1u);

    std::optional<int> status;
    for (size_t i = 0; i < c.signals.size() && !status; ++i) {
      broker.kill(c.signals[i]);
      if (c.nohup && c.signals[i] == SIGHUP) {
        EXPECT_FALSE(status = broker.wait(2s)) << "SIGHUP ended it under nohup";
      } else if (i + 1 < c.signals.size()) {
        status = broker.wait(50ms);  // apart, as a shell and the kernel send them
      }
    }
    if (!status) status = broker.wait(60s);
    ASSERT_TRUE(status.has_value()) << "tovel-cove did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_TRUE(std::all_of(run.begin(), run.end(), process_ended)) << "processes of the run outlived it";
    EXPECT_FALSE(gui::find_client_window().has_value()) << "its window stayed";
    EXPECT_TRUE(run_folders().empty()) << "the run's folder stayed";
  }
}

// Asked to end in its first moments, tovel-cove ends as when asked later:
// with 0, every process of its start ended, no run folder, no hand-off
// socket, its lock free for the next start, no window left. The request
// comes at points of the start: waiting for the program from its first
// instruction on; once it holds its lock (its display not yet open); once
// it listens for other starts (its display open, the run not yet on); once
// its window program runs (before its window shows, or as it does). Sent right after the start, it may also come while the
// program is still being loaded, before any of its code runs: the signal's
// own action ends it then, before it has made anything.
TEST(BrowserProgramOnTheDesktop, AskedToEndInItsFirstMomentsItEndsAsLaterOn) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();
  const tc::test::TempDir home;
  const auto runs = tc::app_data_directory() / "Sessions";
  const auto hand_off = tc::runtime_directory() / "broker.sock";
  const auto lock_free = [] {
    const int fd = ::open((tc::runtime_directory() / "broker.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  const auto no_run_folder = [&] {
    std::error_code error;
    return std::filesystem::directory_iterator(runs, error) == std::filesystem::directory_iterator();
  };
  // Whether the process holds the lock on the file, as /proc/locks shows
  // ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF").
  const auto holds_lock = [](pid_t pid, const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, type, mode, access, owner, device;
      if (!(fields >> number >> type >> mode >> access >> owner >> device) || owner != std::to_string(pid)) continue;
      if (device.substr(device.rfind(':') + 1) == std::to_string(info.st_ino)) return true;
    }
    return false;
  };
  const auto window_program_runs = [](pid_t broker) {
    for (const pid_t pid : tc::test::descendants_of(broker)) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind("tovel-cove-brow", 0) == 0) return true;
    }
    return false;
  };

  enum class Point { pending, started, locked, listening, window_program };
  struct Case {
    const char* name;
    Point point;
    int signal;
  };
  const Case cases[] = {
      {"waiting from its first instruction on", Point::pending, SIGTERM},
      {"right after the start", Point::started, SIGINT},
      {"once it holds its lock", Point::locked, SIGHUP},
      {"once it listens for other starts", Point::listening, SIGINT},
      {"once its window program runs", Point::window_program, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc::test::ChildOptions options = with_home(home.path());
    if (c.point == Point::pending) options.pending_signals = {c.signal};
    tc::test::Child broker({TC_BROKER_PROGRAM}, options);
    if (c.point == Point::locked) {
      ASSERT_TRUE(gui::wait_until([&] { return holds_lock(broker.pid(), tc::runtime_directory() / "broker.lock"); }, 60));
    }
    if (c.point == Point::listening) {
      ASSERT_TRUE(gui::wait_until([&] { return std::filesystem::exists(hand_off); }, 60));
    }
    if (c.point == Point::window_program) {
      ASSERT_TRUE(gui::wait_until([&] { return window_program_runs(broker.pid()); }, 60));
    }
    const std::vector<pid_t> started = tc::test::descendants_of(broker.pid());
    if (c.point != Point::pending) broker.kill(c.signal);
    const auto status = broker.wait(60s);
    ASSERT_TRUE(status.has_value()) << "tovel-cove did not end";
    if (c.point == Point::started && WIFSIGNALED(*status)) {
      EXPECT_EQ(WTERMSIG(*status), c.signal);
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
    EXPECT_TRUE(gui::wait_until([&] { return std::all_of(started.begin(), started.end(), process_ended); }, 60))
        << "processes of its start outlived it";
    EXPECT_TRUE(no_run_folder()) << "the run's folder stayed";
    EXPECT_FALSE(std::filesystem::exists(hand_off)) << "the hand-off socket stayed";
    EXPECT_TRUE(lock_free()) << "the lock is still held";
    EXPECT_FALSE(gui::find_client_window().has_value()) << "a window stayed";
  }
}

}  // namespace
