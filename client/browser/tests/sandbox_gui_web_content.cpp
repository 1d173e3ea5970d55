// The code of a page runs in the web engine's own sandbox, nested in the
// window program's: tried as the ordinary user the program is made for (the
// test machines run as root; this binary switches to a test user first).
// Its web processes get an empty display of their own: never the desktop's
// socket or cookie, on X11 and on Wayland, and where that display cannot be
// made no page is shown at all.
#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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
using tc::test::exists_in_root_of;
using tc::test::read_text;

std::string namespace_of(int pid, const char* kind) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error).string();
}

// The socket of an X display ":N" or ":N.S".
std::string x_socket_of(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return {};
  return "/tmp/.X11-unix/X" + display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                       : display.find('.') - 1);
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

// The window program below the sandbox's launcher, and every process below
// it: the web engine's, the empty display's and their launchers.
struct ProgramTree {
  int program = 0;
  std::vector<int> web_processes;
  std::map<int, std::string> others;
};

ProgramTree program_tree(tc::ChildProcess& child) {
  ProgramTree tree;
  for (const auto& [pid, name] : tc::test::named_descendants_of(child.pid))
    if (name.rfind("tovel-cove-brow", 0) == 0 && !tree.program) tree.program = pid;
  if (!tree.program) return tree;
  for (const auto& [pid, name] : tc::test::named_descendants_of(tree.program)) {
    if (name.rfind("WebKitWebProces", 0) == 0)
      tree.web_processes.push_back(pid);
    else
      tree.others[pid] = name;
  }
  return tree;
}

// A socket the process can reach by a path under `folder` of its root that
// is the same file as `socket` (whatever it is named there).
bool sees_socket(int pid, const std::string& folder, const std::filesystem::path& socket) {
  struct stat wanted {};
  if (::stat(socket.c_str(), &wanted) != 0) return false;
  std::error_code error;
  const std::filesystem::path root = "/proc/" + std::to_string(pid) + "/root" + folder;
  for (std::filesystem::recursive_directory_iterator it(
           root, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == wanted.st_dev &&
        info.st_ino == wanted.st_ino)
      return true;
  }
  return false;
}

TEST(WebContentSandbox, PagesRunInTheEnginesOwnNamespacesAndFilter) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  if (!tc::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
  gtk_init();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  // The session proxy listens on the socket the window program made in its
  // own network; the test serves the web app through it.
  tc::test::OneAppServer server("<!doctype html><title>Sandboxed app</title>"
                                "<body style='font-family: sans-serif; margin: 48px'>"
                                "<h1>Sandboxed app</h1></body>");
  auto child = tc::test::start_window_program(server.broker, server.session.path());

  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  ASSERT_TRUE(window) << "The sandboxed program showed no window"
                      << (ended ? " and ended (exit status " + std::to_string(*ended) + ")." : ".");

  // Open the server from its card: the page loads the app through the proxy.
  ASSERT_TRUE(tc::test::open_first_server(window));
  const std::string title = "Sandboxed app — Web server — Tovel Cove";
  ASSERT_TRUE(gui::wait_until([&] { return gui::window_title(window->id) == title; }, 90))
      << gui::window_title(window->id) << " after " << server.broker.count(Message::OpenServer)
      << " OpenServer requests; the window: " << gui::save_artifact(gui::grab(*window), "web-sandbox-page-not-shown.png");
  gui::wait_until([] { return false; }, 3);  // let the page paint
  gui::save_artifact(gui::grab(*window), "web-sandbox-page.png");
  bool authorized = false;
  ASSERT_TRUE(server.proxied.with_proxy([&](tc::test::HttpProxy& proxy) {
    for (const auto& request : proxy.requests()) authorized |= request.proxied && request.authorized;
  }));
  EXPECT_TRUE(authorized) << "the page did not come through the session proxy";

  // The window program, and the web processes below it.
  int program = 0;
  int display_server = 0;
  std::vector<int> web_processes;
  for (const auto& [pid, name] : tc::test::named_descendants_of(child->pid)) {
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
  EXPECT_TRUE(tc::test::exists_in_root_of(display_server, "/usr"));
  EXPECT_FALSE(tc::test::exists_in_root_of(display_server, x_socket_of(desktop)));
  EXPECT_FALSE(tc::test::exists_in_root_of(display_server, TC_BROWSER_PROGRAM));
  EXPECT_EQ(interfaces_of(display_server), std::vector<std::string>{"lo"});

  const int program_filters = std::stoi(tc::test::process_status_field(program, "Seccomp_filters"));
  for (const int web : web_processes) {
    SCOPED_TRACE("web process " + std::to_string(web));
    for (const char* kind : {"mnt", "user", "net", "pid"})
      EXPECT_NE(namespace_of(web, kind), namespace_of(program, kind)) << kind;
    // What it sees of the window program's files is what the engine's
    // launcher gave it: not our programs, for one.
    const std::string programs = std::filesystem::path(TC_BROWSER_PROGRAM).parent_path().string();
    EXPECT_TRUE(tc::test::exists_in_root_of(program, programs));
    EXPECT_FALSE(tc::test::exists_in_root_of(web, programs));
    // Its network holds loopback alone (down): pages reach the network only
    // through the engine's network process, which uses the session proxy.
    EXPECT_EQ(interfaces_of(web), std::vector<std::string>{"lo"});
    // The engine's own filter stands on ours: it refuses new user namespaces
    // (unshare, clone with CLONE_NEWUSER), setns and mounts.
    EXPECT_EQ(tc::test::process_status_field(web, "NoNewPrivs"), "1");
    EXPECT_GT(std::stoi(tc::test::process_status_field(web, "Seccomp_filters")), program_filters);
    // The display: one of its own, with nothing on it; neither the desktop's
    // socket nor its cookie (what is missing is seen, as /usr is).
    ASSERT_TRUE(exists_in_root_of(web, "/usr"));
    const auto variables = tc::test::process_environment(web);
    ASSERT_EQ(variables.count("DISPLAY"), 1u);
    EXPECT_NE(variables.at("DISPLAY"), desktop);
    EXPECT_TRUE(tc::test::exists_in_root_of(web, x_socket_of(variables.at("DISPLAY"))));
    EXPECT_FALSE(tc::test::exists_in_root_of(web, x_socket_of(desktop)));
    EXPECT_EQ(variables.count("XAUTHORITY"), 0u);
    if (const char* cookie = std::getenv("XAUTHORITY")) {
      EXPECT_FALSE(tc::test::exists_in_root_of(web, cookie));
    }
  }

  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(child->wait(60s).has_value()) << "the program did not end";
  XCloseDisplay(display);
}

// Where the empty display cannot be made, no page is shown: no web process
// starts, none gets the desktop's display, and the page area says what to
// install. The program runs in a copy of this binary whose mount view has
// no working Xvfb in its place (the window program's sandbox takes /usr
// from that view): a file that is not a program (marked as one or not), or
// a program that ends at once. Once the file becomes the real Xvfb (installed), a reload shows the
// page, on the empty display.
constexpr char xvfb_stand_in_variable[] = "TC_TEST_XVFB_STAND_IN";

void shows_no_page_without_its_display(const std::filesystem::path& stand_in) {
  gtk_init();
  const std::string desktop = std::getenv("DISPLAY");
  const bool installable = stand_in != "/usr/bin/false";
  tc::test::OneAppServer server("<!doctype html><title>App</title><h1>App</h1>");
  auto child = tc::test::start_window_program(server.broker, server.session.path());
  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  ASSERT_TRUE(window) << "no window" << (ended ? " (exit status " + std::to_string(*ended) + ")" : "");
  // The session opens; the page area then shows the sentence and stays so.
  ASSERT_TRUE(tc::test::open_first_server_and_settle(window, server.proxied));
  const std::string name = !installable ? "failing" : ::access(stand_in.c_str(), X_OK) == 0 ? "not-runnable" : "missing";
  std::cout << "The window: " << gui::save_artifact(gui::grab(*window), "web-display-" + name + ".png") << "\n";
  ASSERT_FALSE(child->wait(std::chrono::milliseconds(0))) << "the window program ended";

  const ProgramTree tree = program_tree(*child);
  ASSERT_NE(tree.program, 0);
  EXPECT_TRUE(tree.web_processes.empty()) << tree.web_processes.size() << " web processes run";
  for (const auto& [pid, process_name] : tree.others) {
    SCOPED_TRACE(process_name + " " + std::to_string(pid));
    const auto variables = tc::test::process_environment(pid);
    EXPECT_FALSE(variables.count("DISPLAY") && variables.at("DISPLAY") == desktop);
    EXPECT_FALSE(tc::test::exists_in_root_of(pid, x_socket_of(desktop)));
  }
  EXPECT_FALSE(server.requested()) << "the page was loaded";

  if (installable) {
    // Into the file itself: its place in /usr/bin is a bind of that file.
    std::filesystem::copy_file(stand_in.string() + ".installed", stand_in,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    gui::press_key("r", true);
    const bool page_shown =
        gui::wait_until([&] { return gui::window_title(window->id) == "App — Web server — Tovel Cove"; }, 90);
    gui::wait_until([] { return false; }, 2);  // let the page paint
    const std::string shot = gui::save_artifact(gui::grab(*window), "web-display-installed.png");
    ASSERT_TRUE(page_shown) << "the reload showed no page: " << shot;
    EXPECT_EQ(server.broker.count(tc::Message::OpenServer), 1);  // on the same connection
    const ProgramTree shown = program_tree(*child);
    ASSERT_FALSE(shown.web_processes.empty());
    for (const int web : shown.web_processes) {
      const auto variables = tc::test::process_environment(web);
      ASSERT_EQ(variables.count("DISPLAY"), 1u);
      EXPECT_NE(variables.at("DISPLAY"), desktop);
      EXPECT_TRUE(tc::test::exists_in_root_of(web, x_socket_of(variables.at("DISPLAY"))));
      EXPECT_FALSE(tc::test::exists_in_root_of(web, x_socket_of(desktop)));
    }
  }
  child->close_job();
}

TEST(WebContentSandbox, WithoutItsOwnDisplayNoPageIsShown) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  if (!tc::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
  if (const char* stand_in = std::getenv(xvfb_stand_in_variable)) return shows_no_page_without_its_display(stand_in);

  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  ASSERT_FALSE(self.empty());
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  tc::test::TempDir folder;
  const std::string not_a_program = (folder / "Xvfb").string();
  std::ofstream(not_a_program).put('\n');
  std::filesystem::copy_file("/usr/bin/Xvfb", not_a_program + ".installed");
  // Marked as a program, but none this computer can run (as one made for
  // another kind of computer): the page says so in words.
  const std::string not_runnable = (folder / "Xvfb-not-runnable").string();
  std::ofstream(not_runnable).put('\n');
  std::filesystem::permissions(not_runnable, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  std::filesystem::copy_file("/usr/bin/Xvfb", not_runnable + ".installed");
  for (const std::string& stand_in : {not_a_program, not_runnable, std::string("/usr/bin/false")}) {
    SCOPED_TRACE("Xvfb replaced by " + stand_in);
    std::map<std::string, std::string> environment;
    for (char** entry = ::environ; *entry; ++entry) {
      const std::string text = *entry;
      environment[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
    environment[xvfb_stand_in_variable] = stand_in;
    tc::test::ChildOptions options;
    options.environment = environment;
    tc::test::Child copy({tc::platform::namespace_sandbox_program, "--unshare-user", "--die-with-parent", "--dev-bind",
                          "/", "/", "--ro-bind", stand_in, "/usr/bin/Xvfb", "--", self, filter},
                         options);
    EXPECT_EQ(copy.wait_exit_code(300s), 0) << "the test failed where Xvfb is replaced by " << stand_in;
  }
}

// On a Wayland desktop the web processes get the empty display too: no
// WAYLAND_DISPLAY and no way to the compositor's socket, while the page
// still draws, scrolls and takes typing in the window. Each compositor
// shows its output as a window of the test's X display (their headless
// backends have no seat to click, scroll or type with). weston's socket is
// named wayland-0, the name the engine's launcher binds when none is given.
struct Compositor {
  const char* name;
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
  const char* config;  // written to <runtime>/config when not empty
};

void pages_on_wayland(const Compositor& desktop) {
  tc::test::TempDir runtime;
  std::map<std::string, std::string> environment = desktop.environment;
  environment["XDG_RUNTIME_DIR"] = runtime.path().string();
  environment["PATH"] = "/usr/bin:/bin";
  environment["DISPLAY"] = std::getenv("DISPLAY");
  if (const char* cookie = std::getenv("XAUTHORITY")) environment["XAUTHORITY"] = cookie;
  std::vector<std::string> command = desktop.command;
  if (desktop.config[0] != '\0') {
    std::ofstream(runtime / "config") << desktop.config;
    command.push_back((runtime / "config").string());
  }
  tc::test::ChildOptions options;
  options.environment = environment;
  tc::test::Child compositor(command, options);
  std::string socket_name;
  ASSERT_TRUE(gui::wait_until([&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path(), error))
      if (entry.is_socket(error) && entry.path().filename().string().rfind("wayland-", 0) == 0)
        socket_name = entry.path().filename().string();
    return !socket_name.empty();
  }, 60)) << desktop.name << " did not start";
  const auto socket = runtime.path() / socket_name;

  // It asks for more once it has run, been typed into and scrolled.
  tc::test::OneAppServer server(
      "<!doctype html><title>Wayland app</title>"
      "<body style='font-family: sans-serif; margin: 0'>"
      "<input id=box placeholder='Type here' style='position: fixed; left: 5%; top: 25%; "
      "width: 90%; height: 50%; font-size: 48px'>"
      "<div style='height: 6000px; background: linear-gradient(#fff, #36c)'>"
      "<h1 style='margin: 48px'>Wayland app</h1></div><script>"
      "fetch('/ran');"
      "addEventListener('scroll', () => fetch('/scrolled'), {once: true});"
      "box.addEventListener('input', () => fetch('/typed?' + box.value), {once: true});"
      "</script></body>");
  const std::string test_runtime = std::getenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", socket_name.c_str(), 1);
  auto child = tc::test::start_window_program(server.broker, server.session.path());
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", test_runtime.c_str(), 1);
  // Input again each second until the page tells it arrived.
  const auto until_requested = [&](const std::string& path, const std::function<void()>& input) {
    auto next = std::chrono::steady_clock::now();
    return gui::wait_until([&] {
      if (std::chrono::steady_clock::now() >= next) {
        input();
        next += 1s;
      }
      return server.requested(path);
    }, 30);
  };
  const std::string shot = std::string("wayland-") + desktop.name;

  // The server list, drawn by the compositor into its window.
  std::optional<int> ended;
  ASSERT_TRUE(gui::wait_until([&] {
    ended = child->wait(std::chrono::milliseconds(0));
    return server.broker.count(Message::ListServers) >= 1 || ended.has_value();
  }, 60));
  ASSERT_FALSE(ended) << "the program ended on Wayland (exit status " << *ended << ")";
  std::optional<gui::TopWindow> window;
  gui::painted_client_window(window, 60);
  ASSERT_TRUE(window) << desktop.name << " shows no output window";
  const auto layout = tc::layout_window({window->width, window->height}, 96, 1, 1, false);
  const auto card = tc::card_rects(0, layout.columns, layout.server_list.width(), 0, 96).card;
  gui::click_at(window->x + layout.server_list.left + card.left + card.width() / 3,
                window->y + layout.server_list.top + card.top + card.height() / 2);
  ASSERT_TRUE(gui::wait_until([&] { return server.requested("ran"); }, 90))
      << "the page did not run; the window: " << gui::save_artifact(gui::grab(*window), shot + "-not-run.png");
  gui::wait_until([] { return false; }, 3);  // let the page paint
  gui::save_artifact(gui::grab(*window), shot + "-page.png");

  // Typing into the page's box and scrolling the page.
  const int page_x = window->x + layout.page.left + layout.page.width() / 2;
  const int page_y = window->y + layout.page.top + layout.page.height() / 2;
  gui::click_at(page_x, page_y);
  EXPECT_TRUE(until_requested("typed?h", [] { gui::press_key("h"); })) << "typing did not reach the page";
  EXPECT_TRUE(until_requested("scrolled", [&] { gui::click_at(page_x, page_y, 5); })) << "the page did not scroll";
  gui::wait_until([] { return false; }, 2);
  gui::save_artifact(gui::grab(*window), shot + "-typed-scrolled.png");

  const ProgramTree tree = program_tree(*child);
  ASSERT_NE(tree.program, 0);
  ASSERT_FALSE(tree.web_processes.empty());
  // The walk finds the socket where the window program has it.
  EXPECT_TRUE(sees_socket(tree.program, "/tmp", socket));
  for (const int web : tree.web_processes) {
    SCOPED_TRACE("web process " + std::to_string(web));
    ASSERT_TRUE(tc::test::exists_in_root_of(web, "/usr"));
    for (const char* folder : {"/tmp", "/run"}) EXPECT_FALSE(sees_socket(web, folder, socket)) << folder;
    const auto variables = tc::test::process_environment(web);
    EXPECT_EQ(variables.count("WAYLAND_DISPLAY"), 0u);
    ASSERT_EQ(variables.count("DISPLAY"), 1u);
    EXPECT_TRUE(tc::test::exists_in_root_of(web, x_socket_of(variables.at("DISPLAY"))));
  }
  child->close_job();
  compositor.kill(SIGTERM);
  compositor.wait(30s);
}

TEST(WebContentSandbox, OnWaylandWebProcessesGetNoCompositorSocket) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  if (!tc::test::running_as_user()) GTEST_SKIP() << "needs an ordinary user (scripts/test-users)";
  gtk_init();
  const Compositor compositors[] = {
      {"weston",
       {"/usr/bin/weston", "--backend=x11-backend.so", "--use-pixman", "--width=1024", "--height=768",
        "--shell=kiosk-shell.so", "--socket=wayland-0", "--idle-time=0", "--no-config"},
       {},
       ""},
      {"sway",
       {"/usr/bin/sway", "--config"},
       {{"WLR_BACKENDS", "x11"}, {"WLR_RENDERER", "pixman"}},
       "xwayland disable\noutput * resolution 1024x768 bg #336699 solid_color\ndefault_border none\n"},
  };
  for (const Compositor& compositor : compositors) {
    SCOPED_TRACE(compositor.name);
    if (::access(compositor.command[0].c_str(), X_OK) != 0) {
      ADD_FAILURE() << compositor.name << " is not installed (scripts/bootstrap)";
      continue;
    }
    pages_on_wayland(compositor);
  }
}

}  // namespace
