// The window program as root starts it. The web engine's own sandbox cannot
// be built there, so web processes share the window program's sandbox; they
// still get the empty display and none of the desktop's: their environment
// names only the empty display, the desktop's cookie is not in their view,
// and a probe inside a web process (through gdb) shows that it cannot make
// the Unix socket that would reach the desktop's display or compositor. Each
// web process and the network process runs in a Landlock domain of its own:
// probes inside them find the memory of the window program, of each other
// and of the display server closed, and their signals refused. The empty
// display outlives its clients.
#include <gtest/gtest.h>

#include "sandboxed_program.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;
using tc::test::exists_in_root_of;
using tc::test::read_text;

// Runs system calls inside the process through gdb: for each call, its result
// and the errno it left ("-1 1"), or nothing when gdb could not run it.
std::vector<std::string> calls_inside(int pid, const std::vector<std::string>& calls) {
  std::vector<std::string> command = {"/usr/bin/gdb", "-nx", "-batch", "-p", std::to_string(pid),
                                      "-ex", "set debuginfod enabled off", "-ex", "set confirm off"};
  for (const std::string& call : calls) {
    command.insert(command.end(), {"-ex", "set var *(int*)__errno_location() = 0"});
    command.insert(command.end(), {"-ex", "printf \"result %d %d\\n\", (int)" + call + ", (int)*(int*)__errno_location()"});
  }
  const auto run = tc::test::run_command(command, {}, 120s);
  std::vector<std::string> results;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);)
    if (line.rfind("result ", 0) == 0) results.push_back(line.substr(7));
  if (results.size() != calls.size()) ADD_FAILURE() << "gdb: " << run.out << run.err;
  return results;
}

// The process's number in its innermost PID namespace (the sandbox's),
// which calls made inside it use; 0 when it cannot be read.
int pid_inside(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    const auto last = line.find_last_of(" \t");
    return last == std::string::npos ? 0 : std::stoi(line.substr(last + 1));
  }
  return 0;
}

TEST(WebContentAsRoot, WebProcessesGetTheEmptyDisplayAndCannotReachTheDesktops) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  if (::geteuid() != 0) GTEST_SKIP() << "tries the window program as root starts it";
  ASSERT_EQ(::access("/usr/bin/gdb", X_OK), 0) << "gdb is not installed (scripts/bootstrap)";
  gtk_init();
  const std::string desktop = std::getenv("DISPLAY");
  // The desktop's cookie file, at a place of the test's own.
  const tc::test::TempDir cookie_folder;
  const std::string cookie = (cookie_folder / "Xauthority").string();
  const char* previous_cookie = std::getenv("XAUTHORITY");
  const std::string kept_cookie = previous_cookie ? previous_cookie : "";
  std::ofstream(cookie) << (previous_cookie ? read_text(previous_cookie) : std::string());
  ::setenv("XAUTHORITY", cookie.c_str(), 1);

  tc::test::OneAppServer server("<!doctype html><title>Root app</title>"
                                "<body style='font-family: sans-serif; margin: 48px'><h1>Root app</h1></body>");
  auto child = tc::test::start_window_program(server.broker, server.session.path());
  if (previous_cookie) {
    ::setenv("XAUTHORITY", kept_cookie.c_str(), 1);
  } else {
    ::unsetenv("XAUTHORITY");
  }
  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  ASSERT_TRUE(window) << "no window" << (ended ? " (exit status " + std::to_string(*ended) + ")" : "");
  ASSERT_TRUE(tc::test::open_first_server(window));
  const std::string title = "Root app — Web server — Tovel Cove";
  const bool shown = gui::wait_until([&] { return gui::window_title(window->id) == title; }, 90);
  gui::wait_until([] { return false; }, 2);  // let the page paint
  const std::string shot = gui::save_artifact(gui::grab(*window), "web-content-as-root.png");
  ASSERT_TRUE(shown) << "the page was not shown: " << shot;

  // The window program, the engine's network and web processes, and the
  // web processes' display server.
  int program = 0, network = 0, display_server = 0;
  std::vector<int> web_processes, gpu_processes;
  for (const auto& [pid, name] : tc::test::named_descendants_of(child->pid)) {
    if (name.rfind("tovel-cove-brow", 0) == 0) program = pid;
    if (name.rfind("WebKitNetworkPr", 0) == 0) network = pid;
    if (name.rfind("WebKitWebProces", 0) == 0) web_processes.push_back(pid);
    if (name.rfind("WebKitGPUProces", 0) == 0) gpu_processes.push_back(pid);
    if (name == "Xvfb") display_server = pid;
  }
  ASSERT_NE(program, 0) << "the window program was not found under its sandbox";
  ASSERT_FALSE(web_processes.empty()) << "no web process runs under the window program";
  ASSERT_NE(network, 0) << "no network process runs under the window program";
  ASSERT_NE(display_server, 0) << "no display server of the web processes runs under the window program";

  // The window program read its copy of the cookie when it connected; the
  // copy is gone, and the desktop's own file was never in its view.
  const auto program_variables = tc::test::process_environment(program);
  ASSERT_EQ(program_variables.count("XAUTHORITY"), 1u);
  EXPECT_EQ(std::filesystem::path(program_variables.at("XAUTHORITY")).parent_path(), server.session.path());
  EXPECT_FALSE(std::filesystem::exists(program_variables.at("XAUTHORITY")));
  EXPECT_FALSE(tc::test::exists_in_root_of(program, cookie));

  for (const int web : web_processes) {
    SCOPED_TRACE("web process " + std::to_string(web));
    const auto variables = tc::test::process_environment(web);
    ASSERT_EQ(variables.count("DISPLAY"), 1u);
    EXPECT_NE(variables.at("DISPLAY"), desktop);
    EXPECT_EQ(variables.count("XAUTHORITY"), 0u);
    EXPECT_EQ(variables.count("WAYLAND_DISPLAY"), 0u);
  }

  // The desktop's socket is in their view (the window program's), but none
  // of them makes a Unix socket to connect with, nor a datagram pair; the
  // pairs of the engine's own channels still work.
  std::vector<std::pair<std::string, int>> probed = {
      {"the window program", program}, {"the network process", network}, {"the display server", display_server}};
  for (const int web : web_processes) probed.emplace_back("web process " + std::to_string(web), web);
  const std::string refused = "-1 " + std::to_string(EPERM);
  for (const auto& [what, pid] : probed) {
    SCOPED_TRACE(what);
    const auto results = calls_inside(pid, {"socket(1, 1, 0)", "socket(1, 2, 0)",
                                            "socketpair(1, 2, 0, (int*)malloc(8))",
                                            "socketpair(1, 5, 0, (int*)malloc(8))"});
    if (results.size() != 4) continue;
    EXPECT_EQ(results[0], refused) << "a stream socket";
    EXPECT_EQ(results[1], refused) << "a datagram socket";
    EXPECT_EQ(results[2], refused) << "a datagram pair";
    EXPECT_EQ(results[3], "0 0") << "a seqpacket pair";
  }

  // A page that takes over its web process (or a process of the engine
  // taken over through one) reaches no other process of the sandbox: it can
  // neither read their memory (their pages, cookies, the proxy's
  // credentials), nor trace them, nor signal them. Its own memory and
  // signals stay its own. Every probe is a call inside the process.
  std::vector<std::pair<std::string, int>> engine_processes = {{"the network process", network}};
  for (const int web : web_processes) engine_processes.emplace_back("web process " + std::to_string(web), web);
  for (const int gpu : gpu_processes) engine_processes.emplace_back("GPU process " + std::to_string(gpu), gpu);
  std::vector<std::pair<std::string, int>> everyone = engine_processes;
  everyone.insert(everyone.end(), {{"the window program", program}, {"the display server", display_server}});
  for (const auto& [what, pid] : engine_processes) {
    SCOPED_TRACE(what);
    struct Probe {
      std::string target, attempt;
      bool allowed;
    };
    std::vector<Probe> probes;
    std::vector<std::string> calls;
    const auto add = [&](const std::string& target, const std::string& attempt, const std::string& call, bool allowed) {
      probes.push_back({target, attempt, allowed});
      calls.push_back(call);
    };
    add("itself", "its memory", "open(\"/proc/self/mem\", 0)", true);
    add("itself", "signal 0", "kill((int)getpid(), 0)", true);
    for (const auto& [other, other_pid] : everyone) {
      if (other_pid == pid) continue;
      const std::string inside = std::to_string(pid_inside(other_pid));
      add(other, "its memory", "open(\"/proc/" + inside + "/mem\", 0)", false);
      add(other, "its environment", "open(\"/proc/" + inside + "/environ\", 0)", false);
      add(other, "signal 0", "kill(" + inside + ", 0)", false);
      add(other, "a window-change signal", "kill(" + inside + ", 28)", false);
      add(other, "ptrace attach", "ptrace(16, " + inside + ", 0, 0)", false);
      add(other, "process_vm_readv", "syscall(310, " + inside + ", 0, 0, 0, 0, 0)", false);
    }
    const auto results = calls_inside(pid, calls);
    if (results.size() != probes.size()) continue;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const bool failed = results[i].rfind("-1 ", 0) == 0 && results[i] != "-1 0";
      EXPECT_EQ(!failed, probes[i].allowed) << probes[i].target << ", " << probes[i].attempt << ": " << results[i];
    }
  }
  // The window program still reaches them: the engine ends its own processes.
  {
    std::vector<std::string> calls;
    for (const auto& [what, pid] : engine_processes) calls.push_back("kill(" + std::to_string(pid_inside(pid)) + ", 0)");
    const auto results = calls_inside(program, calls);
    for (std::size_t i = 0; i < results.size(); ++i)
      EXPECT_EQ(results[i], "0 0") << "the window program's signal 0 to " << engine_processes[i].first;
  }

  // The empty display outlives its clients: when the last web process goes
  // (as a warm-up's does just before a page's starts), it does not reset,
  // which would close the connection the next one is making. A property of
  // its root window, which a reset clears, shows it.
  const std::string empty_display = tc::test::process_environment(web_processes.front()).at("DISPLAY");
  const auto on_the_empty_display = [&](const std::function<void(Display*)>& step) {
    bool connected = false;
    // It listens on the loopback of the window program's network, which
    // this thread joins.
    std::thread([&] {
      const int network_namespace =
          ::open(("/proc/" + std::to_string(display_server) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      const bool joined = network_namespace >= 0 && ::setns(network_namespace, CLONE_NEWNET) == 0;
      if (network_namespace >= 0) ::close(network_namespace);
      Display* display = joined ? XOpenDisplay(empty_display.c_str()) : nullptr;
      if (!display) return;
      connected = true;
      step(display);
      XCloseDisplay(display);
    }).join();
    return connected;
  };
  ASSERT_TRUE(on_the_empty_display([](Display* display) {
    const Atom mark = XInternAtom(display, "TC_TEST_MARK", False);
    const unsigned char text[] = "kept";
    XChangeProperty(display, DefaultRootWindow(display), mark, XA_STRING, 8, PropModeReplace, text, 4);
    XSync(display, False);
  })) << "the test could not reach the empty display " << empty_display;
  for (const auto& [pid, name] : tc::test::named_descendants_of(static_cast<pid_t>(child->pid)))
    if (name.rfind("WebKitWebProces", 0) == 0) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gui::wait_until([&] {
    for (const auto& [pid, name] : tc::test::named_descendants_of(static_cast<pid_t>(child->pid)))
      if (name.rfind("WebKitWebProces", 0) == 0 && std::find(web_processes.begin(), web_processes.end(), pid) !=
                                                       web_processes.end())
        return false;
    return true;
  }, 60)) << "the web processes did not end";
  std::string mark;
  EXPECT_TRUE(gui::wait_until([&] {
    return on_the_empty_display([&](Display* display) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* value = nullptr;
      const Atom name = XInternAtom(display, "TC_TEST_MARK", True);
      if (name != 0 && XGetWindowProperty(display, DefaultRootWindow(display), name, 0, 16, False, XA_STRING, &type,
                                          &format, &count, &after, &value) == Success && value)
        mark.assign(reinterpret_cast<const char*>(value), count);
      if (value) XFree(value);
    });
  }, 60)) << "the empty display did not take a client after its web processes ended";
  EXPECT_EQ(mark, "kept") << "the empty display was reset once its last client left";

  // The window program ends as asked.
  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(child->wait(60s).has_value()) << "the program did not end";
}

// Where the program that keeps each engine process apart is not in place
// (here: a copy of the window program in a folder without it), no engine
// process starts and no page is shown; the page says why.
TEST(WebContentAsRoot, WhereEngineProcessesCannotBeKeptApartNoPageIsShown) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  if (::geteuid() != 0) GTEST_SKIP() << "tries the window program as root starts it";
  gtk_init();
  const tc::test::TempDir folder;
  const auto program = folder / std::filesystem::path(TC_BROWSER_PROGRAM).filename();
  std::filesystem::copy_file(TC_BROWSER_PROGRAM, program);

  tc::test::OneAppServer server("<!doctype html><title>Root app</title><h1>Root app</h1>");
  auto child = tc::test::start_window_program(server.broker, server.session.path(), program);
  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*child, ended, 60);
  ASSERT_TRUE(window) << "no window" << (ended ? " (exit status " + std::to_string(*ended) + ")" : "");
  // The session opens; the page area then shows the sentence and stays so.
  ASSERT_TRUE(tc::test::open_first_server_and_settle(window, server.proxied));
  std::cout << "The window: " << gui::save_artifact(gui::grab(*window), "web-content-as-root-not-apart.png") << "\n";
  EXPECT_FALSE(child->wait(std::chrono::milliseconds(0))) << "the window program ended";
  for (const auto& [pid, name] : tc::test::named_descendants_of(child->pid))
    EXPECT_NE(name.rfind("WebKit", 0), 0u) << name << " " << pid << " runs";
  EXPECT_FALSE(server.requested()) << "the page was loaded";
  EXPECT_NE(gui::window_title(window->id), "Root app — Web server — Tovel Cove");
}

}  // namespace
