// The isolated launcher with real children: the sandbox probe, started by
// this process and by the probe's own builds as launchers, and a real X server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sandbox_probes.hpp"
#include "tc/channel.hpp"
#include "tc/sandbox.hpp"
#include "tc/test/process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tc::sandbox_test;

TEST(IsolatedLauncher, SessionsGetTheirOwnIdentityAndCannotReachEachOther) {
  const tc::test::TempDir temp;
  Probe first = isolated_probe(temp / "first", false);
  Probe second = isolated_probe(temp / "second", false);
  EXPECT_NE(first.child->granted_sid, second.child->granted_sid);
  EXPECT_EQ(first.child->granted_sid.rfind("S-1-5-21-", 0), 0u);
  const auto report = first.ask(1);
  EXPECT_EQ(report.at(0), "restricted");
  for (std::size_t i = 3; i < report.size(); ++i) EXPECT_NE(report[i].rfind("DISPLAY=", 0), 0u) << report[i];
  EXPECT_EQ(first.ask_one(2, {(temp / "first" / "mine").string()}), "created");
  EXPECT_TRUE(refused(first.ask_one(2, {(temp / "second" / "theirs").string()})));
  // Sockets of the user's session, the display's among them, are outside its view.
  const UnixListener display_like(temp / "X0");
  EXPECT_TRUE(refused(first.ask_one(12, {display_like.path().string()})));
  // Not a worker: it may start processes.
  EXPECT_EQ(first.ask_one(4), "forked");
}

// An isolated probe started by one of the probe's own builds as launcher:
// beside the entry program of this kernel, or beside one that confines as on a
// kernel whose Landlock cannot scope abstract sockets (before ABI 6).
constexpr const char* isolated_launchers[] = {TC_SANDBOX_PROBE, TC_SANDBOX_PROBE_ABI5};

Probe isolated_probe_from(const char* launcher, const std::filesystem::path& session, bool setup,
                          const std::vector<std::filesystem::path>& resources = {}, bool pipe_stderr = false) {
  auto [parent, child_end] = tc::create_private_channels();
  tc::test::ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = pipe_stderr;
  options.keep_fds = {child_end->read, child_end->write};
  std::vector<std::string> command = {launcher,
                                      "isolate",
                                      TC_SANDBOX_PROBE,
                                      std::to_string(child_end->read),
                                      std::to_string(child_end->write),
                                      session.string(),
                                      setup ? "setup" : "plain"};
  for (const auto& resource : resources) command.push_back(resource.string());
  Probe probe;
  probe.launcher = std::make_unique<tc::test::Child>(command, options);
  child_end.reset();
  std::string line;
  if (!probe.launcher->read_line(line) || line != "started")
    throw std::runtime_error("the isolated session did not start: " + line);
  probe.channel = std::move(parent);
  return probe;
}

// A real X server on a free display number, listening on its socket file
// and on its abstract socket, as a desktop's does.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for Xvfb");
    tc::test::ChildOptions options;
    options.keep_fds = {ends[1]};
    server_ = std::make_unique<tc::test::Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(ends[1]), "-nolisten", "tcp"}, options);
    ::close(ends[1]);
    // Xvfb writes the number once it accepts connections.
    char c = 0;
    while (::read(ends[0], &c, 1) == 1 && c != '\n') number_ += c;
    ::close(ends[0]);
    if (number_.empty()) throw std::runtime_error("Xvfb did not start");
  }
  // Asked to end, it removes its socket and lock file.
  ~VirtualDisplay() {
    server_->kill(SIGTERM);
    server_->wait();
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  std::string name() const { return ":" + number_; }
  std::string socket() const { return "/tmp/.X11-unix/X" + number_; }

 private:
  std::unique_ptr<tc::test::Child> server_;
  std::string number_;
};

TEST(IsolatedLauncher, SetupModeKeepsWhatItWasGivenAndLosesTheDisplayWhenItFinishes) {
  const tc::test::TempDir temp;
  const VirtualDisplay display;
  // A name the plan the child confines itself by must carry as it is.
  const auto resource = temp / "100% a\nresource";
  const auto outside = temp / "outside";
  std::filesystem::create_directories(resource);
  std::filesystem::create_directories(outside);
  std::ofstream(resource / "data") << "given to the session";
  // The desktop's cookie file, with entries of other displays and another
  // computer beside this display's.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string other_display = ":" + std::to_string(std::stoi(display.name().substr(1)) + 1000);
  for (const std::string& entry : {display.name(), other_display, std::string("elsewhere/unix") + display.name()})
    ASSERT_EQ(tc::test::run_command({"/usr/bin/xauth", "-f", (temp / "cookie").string(), "add", entry, ".",
                                     "00112233445566778899aabbccddeeff"})
                  .exit_code,
              0);
  const UnixListener other(temp / "other.sock");
  const AbstractListener host_socket;
  const AbstractListener host_datagram_socket(SOCK_DGRAM);
  const ScopedVariable display_variable("DISPLAY", display.name());
  const ScopedVariable cookie_variable("XAUTHORITY", (temp / "cookie").string());
  const ScopedVariable no_wayland("WAYLAND_DISPLAY", "");

  for (const char* launcher : isolated_launchers) {
    SCOPED_TRACE(launcher);
    const auto session = temp / ("session-" + std::filesystem::path(launcher).parent_path().filename().string());
    Probe probe = isolated_probe_from(launcher, session, true, {resource});
    struct Case {
      const char* what;
      int kind;
      std::function<std::string(const char* stage)> argument;
      bool before, after;
    };
    const std::string shm = "/dev/shm/tovelcove-setup-" + std::to_string(::getpid()) + "-";
    const Case cases[] = {
        {"its session folder", 2, [&](const char* stage) { return (session / stage).string(); }, true, true},
        {"its resource", 3, [&](const char*) { return (resource / "data").string(); }, true, true},
        {"its /dev/shm", 2, [&](const char* stage) { return shm + stage; }, true, true},
        {"another folder", 2, [&](const char* stage) { return (outside / stage).string(); }, false, false},
        {"another socket", 12, [&](const char*) { return other.path().string(); }, false, false},
        // A copy of it in its session folder, which goes when it finishes
        // (with Landlock or without): the cookie itself is not in its view.
        {"the display's cookie", 3, [&](const char*) { return (session / "display-cookie").string(); }, true, false},
        {"the display's own cookie file", 3, [&](const char*) { return (temp / "cookie").string(); }, false, false},
        {"the display's socket", 12, [&](const char*) { return display.socket(); }, true, false},
        {"the display's abstract socket", 19, [&](const char*) { return display.socket(); }, true, false},
        {"another abstract socket of the host", 19, [&](const char*) { return host_socket.name(); }, true, false},
        {"an abstract datagram socket of the host, by a socket pair", 23,
         [&](const char*) { return host_datagram_socket.name(); }, true, false},
    };
    const auto check = [&](const char* stage, bool finished) {
      SCOPED_TRACE(stage);
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> request = {c.argument(stage)};
        if (c.kind == 23) request.push_back(host_socket.name());
        const std::string answer = probe.ask_one(c.kind, request);
        EXPECT_EQ(!refused(answer), finished ? c.after : c.before) << answer;
      }
    };
    EXPECT_EQ(probe.ask_one(1), "none");
    // Its copy holds this display's entry alone.
    const auto copied = tc::test::run_command({"/usr/bin/xauth", "-f", (session / "display-cookie").string(), "list"});
    EXPECT_EQ(copied.out, std::string(host) + "/unix" + display.name() + "  MIT-MAGIC-COOKIE-1  "
                                                                           "00112233445566778899aabbccddeeff\n");
    check("setting up", false);
    EXPECT_EQ(probe.ask_one(11), "ok");
    EXPECT_EQ(probe.ask_one(1), "restricted");
    check("finished", true);
    EXPECT_FALSE(std::filesystem::exists(outside / "finished"));
  }
}

// Landlock binds only the thread that applies it: with a second thread
// running the confinement is refused, and a session that was to be confined
// does not go on without it. It ends, and says why.
TEST(IsolatedLauncher, ARefusedConfinementEndsTheSession) {
  const tc::test::TempDir temp;
  Probe probe = isolated_probe_from(TC_SANDBOX_PROBE, temp / "session", true, {}, true);
  EXPECT_EQ(probe.ask_one(1), "none");
  tc::write_packet(*probe.channel, tc::Packet{22, 1, {}});
  try {
    const auto reply = tc::read_packet(*probe.channel);
    ADD_FAILURE() << "the session went on after its confinement was refused: "
                  << (reply.parts.empty() ? std::string() : reply.parts[0]);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The isolated session disconnected.");
  }
  tc::test::Child& launcher = *probe.launcher;
  ASSERT_EQ(::write(launcher.stdin_fd(), "wait\n", 5), 5);
  std::string ended;
  ASSERT_TRUE(launcher.read_line(ended, 60s));
  EXPECT_EQ(ended, "exited 1");
  launcher.close_stdin();
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(launcher.stderr_fd(), buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(launcher.wait_exit_code(), 0);
  EXPECT_NE(said.find("Could not lower session integrity (system error " + std::to_string(EBUSY) + ")."),
            std::string::npos)
      << said;
}

TEST(IsolatedLauncher, FinishingSetupOutsideASetupSessionConfinesNothingAnew) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  // A sandboxed child is not an isolated session, and does not become one.
  Probe browser = sandboxed_probe(identity, false, true, temp / "browser");
  EXPECT_EQ(browser.ask_one(11), "Session primary token is not restricted");
  EXPECT_EQ(browser.ask(1).at(0), "app_container");
  // One started without setup mode is confined already.
  Probe isolated = isolated_probe(temp / "isolated", false);
  EXPECT_EQ(isolated.ask_one(11), "ok");
  EXPECT_EQ(isolated.ask(1).at(0), "restricted");
}

TEST(IsolatedLauncher, ReachesNoAbstractSocketOfTheHostWhateverItsKernel) {
  const tc::test::TempDir temp;
  const VirtualDisplay display;
  AbstractListener host_socket;
  AbstractListener host_datagram_socket(SOCK_DGRAM);
  for (const char* launcher : isolated_launchers) {
    SCOPED_TRACE(launcher);
    const auto session = temp / std::filesystem::path(launcher).parent_path().filename();
    Probe probe = isolated_probe_from(launcher, session, false);
    EXPECT_EQ(probe.ask_one(1), "restricted");
    for (const std::string& name : {display.socket(), host_socket.name()})
      EXPECT_TRUE(refused(probe.ask_one(19, {name}))) << name;
    expect_pairs_reach_nothing(probe.ask(23, {host_datagram_socket.name(), host_socket.name()}),
                               host_datagram_socket, host_socket);
    // Where Landlock scopes abstract sockets, it keeps Unix sockets of its
    // own; before that it makes none.
    const UnixListener own(session / "own.sock");
    const std::string answer = probe.ask_one(12, {own.path().string()});
    if (launcher == std::string(TC_SANDBOX_PROBE) && tc::platform::landlock_abi() >= 6) {
      EXPECT_EQ(answer, "connected");
    } else {
      EXPECT_EQ(answer, "denied " + std::to_string(EPERM));
    }
  }
}

}  // namespace
