// Apps of this PC in the real program, as a person meets them: the This PC
// card, a port where nothing listens, a named pipe that is not on the
// allowlist yet, the allowlist mended and the page reloaded, and a form sent
// at once; then a word typed into the address box by mistake. A small
// Python web app on a Unix socket of the pipe folder stands for the pipe app.
#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tc/pipe_access.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/process.hpp"
#include "sandboxed_program.hpp"

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;

// The app logs each request's line to the file its second argument names.
constexpr char kPipeApp[] = R"PY(
import os, socketserver, sys
from http.server import BaseHTTPRequestHandler

path, log = sys.argv[1], sys.argv[2]
page = (b"<!doctype html><html><head><title>Notes</title></head><body style='margin:40px;background:#fff'>"
        b"<form method=post action=/save><input name=note autofocus style='width:400px;height:40px'>"
        b"</form><script>document.querySelector('input').focus()</script></body></html>")

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def address_string(self):
        return "pipe"
    def log_message(self, format, *args):
        pass
    def reply(self, status, body):
        with open(log, "a") as out:
            out.write(self.requestline + "\n")
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.reply(200 if self.path == "/" else 404, page if self.path == "/" else b"")
    def do_POST(self):
        note = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        self.reply(200, ("<!doctype html><title>Saved %s</title><p>Saved" % note).encode())

class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
if os.path.exists(path):
    os.unlink(path)
server = Server(path, Handler)
print("listening", flush=True)
server.serve_forever()
)PY";

// Each step may take long on a busy machine: the program's first window, a
// web process for each new site, the sandboxed workers.
constexpr int patience = 180 * tc::test::patience_scale;

std::string title_of(const gui::TopWindow& window) { return gui::window_title(window.id); }

// Types text as keys (letters, digits and the few marks of an address).
void type_text(const std::string& text) {
  for (const char c : text) {
    std::string key(1, c);
    if (c == '\\') key = "backslash";
    if (c == '.') key = "period";
    if (c == '-') key = "minus";
    gui::press_key(key.c_str());
  }
}

// A loopback port where nothing listens: one the system gave and took back.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

TEST(ThisPcOnTheDesktop, APipeAppFromItsRefusalToAFormSentAtOnce) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();
  const tc::test::TempDir temp;
  const auto log = temp / "requests.log";
  std::ofstream(temp / "pipe_app.py") << kPipeApp;
  tc::test::ChildOptions options;
  options.pipe_stdout = true;
  tc::test::Child app({"/usr/bin/python3", (temp / "pipe_app.py").string(),
                       (tc::pipe_directory() / "notes-app").string(), log.string()},
                      options);
  std::string line;
  ASSERT_TRUE(app.read_line(line, std::chrono::seconds(patience)) && line == "listening")
      << "the pipe app did not start";
  // The requests of pages and forms (the engine asks for the site's icon too).
  const auto requests = [&] {
    std::istringstream lines(tc::test::read_text(log));
    std::string said;
    for (std::string request; std::getline(lines, request);)
      if (request.find(" /favicon.ico ") == std::string::npos) said += request + "\n";
    return said;
  };

  tc::test::Child broker({TC_BROKER_PROGRAM});
  std::optional<gui::TopWindow> window;
  ASSERT_TRUE(gui::wait_until([&] {
    window = gui::find_client_window();
    return window && title_of(*window) == "Servers — Tovel Cove";
  }, patience)) << "the program showed no server list: "
                 << (window ? "a window titled " + title_of(*window) : std::string("no window"))
                 << (broker.wait(0s) ? ", and it ended" : "") << "; the screen: "
                 << gui::save_artifact(gui::grab_screen(), "this-pc-no-server-list.png");
  gui::painted_client_window(window, patience);
  ASSERT_TRUE(window);
  // With no server saved, This PC is the list's one card. Its box takes an
  // address once the session is ready: the home page then offers to start
  // Tovel Dunes, its button in the accent colour down the middle.
  tc::test::click_first_card(*window);
  ASSERT_TRUE(gui::wait_until([&] {
    const tc::ui::Image shot = gui::grab(*window);
    for (int y = window->height * 2 / 5; y < window->height * 4 / 5; ++y)
      if (shot.pixel(window->width / 2, y) == tc::ui::Color::rgb(0x005FB8)) return true;
    return false;
  }, patience)) << title_of(*window) << "; " << gui::save_artifact(gui::grab(*window), "this-pc-not-ready.png");
  const auto open = [&](const std::string& address) {
    gui::click_at(window->x + window->width / 2, window->y + 28);
    gui::settle();
    gui::press_key("l", true);
    type_text(address);
    gui::press_key("Return");
  };
  const auto shows = [&](const std::string& title, const char* artifact) {
    const bool shown =
        gui::wait_until([&] { return title_of(*window) == title + " — This PC — Tovel Cove"; }, patience);
    gui::wait_until([] { return false; }, 1);  // let it paint
    const std::string shot = gui::save_artifact(gui::grab(*window), artifact);
    EXPECT_TRUE(shown) << "title: " << title_of(*window) << "; the window: " << shot;
    return shown;
  };
  const auto no_download = [] { return !gui::find_window_titled("Save download — Tovel Cove").has_value(); };

  // The status line under the page says the failure's sentence too: text
  // of the window's secondary colour on the bottom strip.
  const auto status_line_says_it = [&] {
    const tc::ui::Image shot = gui::grab(*window);
    const tc::ui::Color background = shot.pixel(window->width - 2, window->height - 12);
    int marks = 0;
    for (int y = window->height - 20; y < window->height - 4; ++y)
      for (int x = 0; x < window->width / 2; ++x) marks += shot.pixel(x, y) != background;
    return marks > 100;
  };

  // Nothing listens on the port: the window's own failure page says so.
  const int port = free_port();
  open(std::to_string(port));
  ASSERT_TRUE(shows("Nothing Answers on Port " + std::to_string(port), "this-pc-nothing-listening.png"));
  EXPECT_TRUE(status_line_says_it());

  // The pipe is not on the allowlist: the page names the file and the line.
  open("\\\\.\\pipe\\notes-app");
  ASSERT_TRUE(shows("Named Pipe Not on the Allowlist", "this-pc-pipe-not-allowlisted.png"));
  EXPECT_EQ(requests(), "");

  // The line added, F5, and the note typed as soon as the app's page has
  // come (its title), before it has drawn: the keys reach its field, and the
  // form is sent. Then the page shows (white where the failure page was the
  // window's grey).
  std::string allowlist;
  ASSERT_TRUE(tc::user_pipe_allowlist_path(allowlist, nullptr));
  std::filesystem::create_directories(std::filesystem::path(allowlist).parent_path());
  std::ofstream(allowlist) << "\\\\.\\pipe\\notes-app\n";
  gui::press_key("F5");
  ASSERT_TRUE(gui::wait_until([&] { return title_of(*window) == "Notes — This PC — Tovel Cove"; }, patience))
      << title_of(*window) << "; " << gui::save_artifact(gui::grab(*window), "this-pc-pipe-not-reloaded.png");
  type_text("hi");
  gui::press_key("Return");
  EXPECT_TRUE(shows("Saved note=hi", "this-pc-pipe-form-sent.png"));
  EXPECT_EQ(gui::grab(*window).pixel(window->width / 2, window->height / 2), tc::ui::Color::rgb(0xFFFFFF));
  EXPECT_EQ(requests(), "GET / HTTP/1.1\nPOST /save HTTP/1.1\n");
  EXPECT_TRUE(no_download());

  // A word typed into the box is no app of this PC: its address (https://hi/)
  // is refused by the proxy, which the window says; nothing is saved.
  open("hi");
  EXPECT_TRUE(shows("Could Not Open the Connection", "this-pc-not-an-app.png"));
  EXPECT_TRUE(no_download());

  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(broker.wait(std::chrono::seconds(patience)).has_value()) << "the program did not end";
}

}  // namespace
