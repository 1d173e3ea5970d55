// The terminal that the window program and a worker were started from, as an
// ordinary user's sandboxed programs see it (this binary switches to a test
// user first): neither they nor the web processes of a page hold it, and a
// line typed there stays unread.
#include <gtest/gtest.h>

// Before Xlib, whose macros (None, Bool) would clash with its names.
#include "tc/window_layout.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tc/sandbox.hpp"
#include "tc/test/fake_broker.hpp"
#include "tc/test/gui.hpp"
#include "tc/test/http_proxy.hpp"
#include "tc/test/process.hpp"
#include "tc/test/terminal.hpp"
#include "sandboxed_program.hpp"

namespace {

namespace gui = tc::test::gui;
using namespace std::chrono_literals;

// The error of reopening the process's descriptor for reading through /proc,
// as the process itself could; 0 when it reopens.
int reopen_error(int pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const int reopened = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (reopened < 0) return errno;
  ::close(reopened);
  return 0;
}

TEST(SandboxedTerminal, NeitherTheWindowProgramNorItsPagesNorAWorkerHoldTheTerminal) {
  if (!gui::prepare_environment()) GTEST_SKIP() << "No display: run the gui tests under xvfb-run.";
  TC_REQUIRE_SANDBOX();
  gtk_init();

  tc::test::TempDir session;
  tc::test::TempDir worker_session;  // apart: a root run gives the window program's folder to its own account
  const std::string app = "http://127.0.0.1:8080/";
  tc::test::ProxiedSession proxied(session.path() / "Profile", app);
  tc::test::FakeBroker broker;
  broker.serve_servers({tc::test::sample_servers()[1]});
  proxied.serve(broker, [&](tc::test::HttpProxy& proxy) {
    proxy.add_page(app, tc::test::HttpResponse::html("<!doctype html><title>Terminal app</title><h1>Terminal app</h1>"));
  });

  // Both started as from a terminal the user then types into.
  tc::test::TypedTerminal terminal("typed by the user\n");
  std::unique_ptr<tc::ChildProcess> program;
  std::unique_ptr<tc::ChildProcess> worker;
  auto [worker_channel, worker_end] = tc::create_private_channels();
  {
    tc::test::StandardDescriptorsAt started_from_terminal(terminal.slave(), {0, 1, 2});
    program = tc::test::start_window_program(broker, session.path());
    worker = tc::start_sandbox_process(tc::create_sandbox_identity(), true, TC_SSH_WORKER_PROGRAM,
                                       {std::to_string(worker_end->read), std::to_string(worker_end->write)},
                                       worker_session.path(), {worker_end->read, worker_end->write}, true);
  }
  worker_end.reset();

  std::optional<int> ended;
  std::optional<gui::TopWindow> window = tc::test::wait_for_window(*program, ended, 60);
  ASSERT_TRUE(window) << "The sandboxed program showed no window"
                      << (ended ? " and ended (exit status " + std::to_string(*ended) + ")." : ".");
  ASSERT_TRUE(tc::test::open_first_server(window));
  ASSERT_TRUE(gui::wait_until(
      [&] { return gui::window_title(window->id) == "Terminal app — Web server — Tovel Cove"; }, 90))
      << gui::window_title(window->id);

  // Every process of both sandboxes, the page's web processes among them.
  std::vector<int> processes = {static_cast<int>(program->pid), static_cast<int>(worker->pid)};
  int web_processes = 0;
  for (const int root : {program->pid, worker->pid})
    for (const pid_t pid : tc::test::descendants_of(static_cast<pid_t>(root))) {
      processes.push_back(pid);
      if (tc::test::command_name(pid).rfind("WebKitWebProces", 0) == 0) ++web_processes;
    }
  EXPECT_GT(web_processes, 0) << "no web process runs under the window program";
  for (const int pid : processes)
    for (int fd = 0; fd < 3; ++fd)
      EXPECT_FALSE(tc::test::reopens_as_terminal(pid, fd))
          << tc::test::command_name(pid) << " (" << pid << "), descriptor " << fd;
  // Nor can any of them read back what goes to standard output and error:
  // those do not reopen for reading at all (a socket), or are /dev/null.
  for (const int pid : processes)
    for (int fd = 1; fd < 3; ++fd) {
      const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
      std::error_code error;
      if (std::filesystem::read_symlink(path, error) == "/dev/null") continue;
      EXPECT_EQ(reopen_error(pid, fd), ENXIO) << tc::test::command_name(pid) << " (" << pid << "), descriptor " << fd;
    }

  gui::click_at(window->x + window->width - 23, window->y + 20);
  EXPECT_TRUE(program->wait(60s).has_value()) << "the program did not end";
  worker->close_job();
  EXPECT_EQ(terminal.unread(), "typed by the user\n");
}

}  // namespace
