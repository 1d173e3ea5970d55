// The window program as root starts it. The web engine's own sandbox cannot
// be built there, so web processes share the window program's sandbox; they
// still get the empty display and none of the desktop's: their environment
// names only the empty display, the desktop's cookie is not in their view,
// and a probe inside a web process (through gdb) shows that it cannot make
// the Unix socket that would reach the desktop's display or compositor.
#include <gtest/gtest.h>

#include "sandboxed_program.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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
  std::vector<int> web_processes;
  for (const auto& [pid, name] : tc::test::named_descendants_of(static_cast<pid_t>(child->pid))) {
    if (name.rfind("tovel-cove-brow", 0) == 0) program = pid;
    if (name.rfind("WebKitNetworkPr", 0) == 0) network = pid;
    if (name.rfind("WebKitWebProces", 0) == 0) web_processes.push_back(pid);
    if (name == "Xvfb") display_server = pid;
  }
  ASSERT_NE(program, 0) << "the window program was not found under its sandbox";
  ASSERT_FALSE(web_processes.empty()) << "no web process runs under the window program";
  ASSERT_NE(network, 0) << "no network process runs under the window program";
  ASSERT_NE(display_server, 0) << "no display server of the web processes runs under the window program";

  // The window program read its copy of the cookie when it connected; the
  // copy is gone, and the desktop's own file was never in its view.
  const auto program_variables = tc::test::environment_of(program);
  ASSERT_EQ(program_variables.count("XAUTHORITY"), 1u);
  EXPECT_EQ(std::filesystem::path(program_variables.at("XAUTHORITY")).parent_path(), server.session.path());
  EXPECT_FALSE(std::filesystem::exists(program_variables.at("XAUTHORITY")));
  EXPECT_FALSE(tc::test::exists_in_view_of(program, cookie));

  for (const int web : web_processes) {
    SCOPED_TRACE("web process " + std::to_string(web));
    const auto variables = tc::test::environment_of(web);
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

  // Still a working page after the probe: the window program ends as asked.
  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(child->wait(60s).has_value()) << "the program did not end";
}

}  // namespace
