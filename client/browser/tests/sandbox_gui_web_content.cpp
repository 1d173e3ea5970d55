// The code of a page runs in the web engine's own sandbox, nested in the
// window program's: tried as the ordinary user the program is made for (the
// test machines run as root; this binary switches to a test user first).
// Its web processes get an empty display of their own: never the desktop's
// socket or cookie.
#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tc/sandbox.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/test/process.hpp"
#include "tc/test/test_user.hpp"
#include "sandboxed_program.hpp"

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;
using tc::Message;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A line "Name:\tvalue" of /proc/<pid>/status.
std::string status_field(int pid, const std::string& name) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return {};
}

std::string namespace_of(int pid, const char* kind) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error).string();
}

// Every process below `root`, with its command name.
std::map<int, std::string> descendants(int root) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const int id = std::stoi(pid);
    const std::string ppid = status_field(id, "PPid");
    if (ppid.empty()) continue;
    parent[id] = std::stoi(ppid);
    name[id] = status_field(id, "Name");
  }
  std::map<int, std::string> below;
  for (const auto& [id, up] : parent) {
    for (int at = up; at > 1; at = parent.count(at) ? parent[at] : 0) {
      if (at != root) continue;
      below[id] = name[id];
      break;
    }
  }
  return below;
}

// The environment a process started with.
std::map<std::string, std::string> environment_of(int pid) {
  std::istringstream environ(read_text("/proc/" + std::to_string(pid) + "/environ"));
  std::map<std::string, std::string> variables;
  for (std::string entry; std::getline(environ, entry, '\0');)
    variables[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  return variables;
}

// The socket of an X display ":N" or ":N.S".
std::string x_socket_of(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return {};
  return "/tmp/.X11-unix/X" + display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                       : display.find('.') - 1);
}

bool exists_in_root_of(int pid, const std::string& path) {
  std::error_code error;
  return std::filesystem::exists("/proc/" + std::to_string(pid) + "/root" + path, error);
}

// The interfaces of the process's network namespace.
std::vector<std::string> interfaces_of(int pid) {
  std::istringstream table(read_text("/proc/" + std::to_string(pid) + "/net/dev"));
  std::vector<std::string> names;
  std::string line;
  std::getline(table, line);
  std::getline(table, line);
  while (std::getline(table, line)) {
    const auto colon = line.find(':');
    const auto start = line.find_first_not_of(' ');
    if (colon != std::string::npos && start < colon) names.push_back(line.substr(start, colon - start));
  }
  return names;
}

TEST(WebContentSandbox, PagesRunInTheEnginesOwnNamespacesAndFilter) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  if (!tc::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  tc::test::TempDir session;
  // The session proxy listens on the socket the window program made in its
  // own network; the test serves the web app through it.
  const std::string app = "http://127.0.0.1:8080/";
  tc::test::ProxiedSession proxied(session.path() / "Profile", app);
  tc::test::FakeBroker broker;
  const auto servers = tc::test::sample_servers();
  broker.serve_servers({servers[1]});
  proxied.serve(broker, [&](tc::test::HttpProxy& proxy) {
    proxy.add_page(app, tc::test::HttpResponse::html("<!doctype html><title>Sandboxed app</title>"
                                                  "<body style='font-family: sans-serif; margin: 48px'>"
                                                  "<h1>Sandboxed app</h1></body>"));
  });
  auto child = tc::test::start_window_program(broker, session.path());

  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  ASSERT_TRUE(window) << "The sandboxed program showed no window"
                      << (ended ? " and ended (exit status " + std::to_string(*ended) + ")." : ".");

  // Open the server from its card: the page loads the app through the proxy.
  ASSERT_TRUE(tc::test::open_first_server(window));
  const std::string title = "Sandboxed app — Web server — Tovel Cove";
  ASSERT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == title; }, 90))
      << gui::window_title(window->id) << " after " << broker.count(Message::OpenServer)
      << " OpenServer requests; the window: " << gui::save_artifact(gui::grab(*window), "web-sandbox-page-not-shown.png");
  gui::wait_until([] { return false; }, 3);  // let the page paint
  gui::save_artifact(gui::grab(*window), "web-sandbox-page.png");
  bool authorized = false;
  ASSERT_TRUE(proxied.with_proxy([&](tc::test::HttpProxy& proxy) {
    for (const auto& request : proxy.requests()) authorized |= request.proxied && request.authorized;
  }));
  EXPECT_TRUE(authorized) << "the page did not come through the session proxy";

  // The window program, and the web processes below it.
  int program = 0;
  int display_server = 0;
  std::vector<int> web_processes;
  for (const auto& [pid, name] : descendants(static_cast<int>(child->pid))) {
    if (name.rfind("tovel-cove-brow", 0) == 0) program = pid;
    if (name.rfind("WebKitWebProces", 0) == 0) web_processes.push_back(pid);
    if (name == "Xvfb") display_server = pid;
  }
  ASSERT_NE(program, 0) << "the window program was not found under its sandbox";
  ASSERT_FALSE(web_processes.empty()) << "no web process runs under the window program";
  const std::string desktop = std::getenv("DISPLAY");

  // The web processes' display server runs in a sandbox of its own, which
  // has no network and sees neither the desktop's display nor the window
  // program's programs.
  ASSERT_NE(display_server, 0) << "no display server of the web processes runs under the window program";
  EXPECT_NE(namespace_of(display_server, "mnt"), namespace_of(program, "mnt"));
  EXPECT_TRUE(exists_in_root_of(display_server, "/usr"));
  EXPECT_FALSE(exists_in_root_of(display_server, x_socket_of(desktop)));
  EXPECT_FALSE(exists_in_root_of(display_server, TC_BROWSER_PROGRAM));
  EXPECT_EQ(interfaces_of(display_server), std::vector<std::string>{"lo"});

  const int program_filters = std::stoi(status_field(program, "Seccomp_filters"));
  for (const int web : web_processes) {
    SCOPED_TRACE("web process " + std::to_string(web));
    for (const char* kind : {"mnt", "user", "net", "pid"})
      EXPECT_NE(namespace_of(web, kind), namespace_of(program, kind)) << kind;
    // What it sees of the window program's files is what the engine's
    // launcher gave it: not our programs, for one.
    const std::string programs = std::filesystem::path(TC_BROWSER_PROGRAM).parent_path().string();
    EXPECT_TRUE(exists_in_root_of(program, programs));
    EXPECT_FALSE(exists_in_root_of(web, programs));
    // Its network holds loopback alone (down): pages reach the network only
    // through the engine's network process, which uses the session proxy.
    EXPECT_EQ(interfaces_of(web), std::vector<std::string>{"lo"});
    // The engine's own filter stands on ours: it refuses new user namespaces
    // (unshare, clone with CLONE_NEWUSER), setns and mounts.
    EXPECT_EQ(status_field(web, "NoNewPrivs"), "1");
    EXPECT_GT(std::stoi(status_field(web, "Seccomp_filters")), program_filters);
    // The display: one of its own, with nothing on it; neither the desktop's
    // socket nor its cookie (what is missing is seen, as /usr is).
    ASSERT_TRUE(exists_in_root_of(web, "/usr"));
    const auto variables = environment_of(web);
    ASSERT_EQ(variables.count("DISPLAY"), 1u);
    EXPECT_NE(variables.at("DISPLAY"), desktop);
    EXPECT_TRUE(exists_in_root_of(web, x_socket_of(variables.at("DISPLAY"))));
    EXPECT_FALSE(exists_in_root_of(web, x_socket_of(desktop)));
    EXPECT_EQ(variables.count("XAUTHORITY"), 0u);
    if (const char* cookie = std::getenv("XAUTHORITY")) {
      EXPECT_FALSE(exists_in_root_of(web, cookie));
    }
  }

  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(child->wait(60s).has_value()) << "the program did not end";
  XCloseDisplay(display);
}

}  // namespace
