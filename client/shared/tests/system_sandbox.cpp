// The sandbox and trusted-helper launchers with real children: the sandbox
// probe, ssh -G, sh and sleep (the isolated launcher's in system_isolated_sandbox.cpp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <cstring>
#include <mutex>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tc/channel.hpp"
#include "tc/runtime_folder.hpp"
#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/process.hpp"
#include "tc/test/terminal.hpp"
#include "sandbox_probes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tc::sandbox_test;

// True once the process has ended (a zombie counts as ended).
bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'Z' || line[end + 2] == 'X';
}

// The processes of a job (a process group) that have not ended, as this
// process sees them: a sandbox's PID namespace hides them from each other,
// not from the host.
std::vector<long> job_members(long group) {
  std::vector<long> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto end = line.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + end + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(std::stol(entry->d_name));
  }
  ::closedir(proc);
  return members;
}

// A TCP listener on 127.0.0.1 of the host, on a free port.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("could not listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The three sandboxed programs of a run: the browser, the SSH worker and the local worker.
struct Profile {
  const char* name;
  bool worker, network;
};
constexpr Profile sandbox_profiles[] = {{"browser", false, true}, {"SSH worker", true, true}, {"local worker", true, false}};

bool landlock_present() { return tc::platform::landlock_abi() > 0; }

TEST(SandboxLauncher, ChildSeesOnlyItsChannelAndTheMinimalEnvironment) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  struct Case {
    bool worker, network;
    std::size_t capabilities;
    tc::EnvironmentAccess access;
  };
  for (const Case& c : {Case{false, true, 0, {true, false}}, Case{true, true, 3, {false, false}},
                        Case{true, false, 1, {false, false}}}) {
    SCOPED_TRACE(std::string("worker ") + (c.worker ? "yes" : "no") + ", network " + (c.network ? "yes" : "no"));
    const auto session = temp / ("session-" + std::to_string(c.worker) + std::to_string(c.network));
    Probe probe = sandboxed_probe(identity, c.worker, c.network, session);
    ASSERT_EQ(probe.child->capabilities.size(), c.capabilities);
    if (c.capabilities > 0) {
      EXPECT_EQ(probe.child->capabilities[0], identity.capability_sid);
    }
    if (c.capabilities == 3) {
      EXPECT_EQ(probe.child->capabilities[1], "S-1-15-3-1");
      EXPECT_EQ(probe.child->capabilities[2], "S-1-15-3-3");
    }
    EXPECT_EQ(probe.child->granted_sid, c.worker ? identity.capability_sid : identity.container_sid);

    const auto report = probe.ask(1);
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[0], "app_container");
    const auto& child_numbers = report[1];
    const auto pieces = [](const std::string& list) {
      std::vector<int> out;
      std::size_t start = 0;
      while (start < list.size()) {
        const auto end = list.find(',', start);
        out.push_back(std::stoi(list.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      return out;
    };
    const auto fds = pieces(child_numbers);
    // 0 to 2 and the channel, at the numbers its arguments name.
    std::vector<int> expected = {0, 1, 2, probe.child_numbers[0], probe.child_numbers[1]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fds, expected) << child_numbers;
    EXPECT_EQ(report[2], session.string());
    std::vector<std::string> environment(report.begin() + 3, report.end());
    std::sort(environment.begin(), environment.end());
    auto expected_environment = tc::session_environment(session, c.access);
    if (!c.worker) {
      expected_environment.push_back("GSETTINGS_BACKEND=memory");
      // Started by root, it runs as an account of its own, which reads the
      // desktop's cookie from a copy in its session folder, removed once read.
      const char* cookie = std::getenv("XAUTHORITY");
      if (::geteuid() == 0 && cookie && cookie[0] == '/') {
        const auto copy = session / "display-cookie";
        std::replace(expected_environment.begin(), expected_environment.end(),
                     std::string("XAUTHORITY=") + cookie, "XAUTHORITY=" + copy.string());
        std::ifstream original(cookie, std::ios::binary), copied(copy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}),
                  std::string(std::istreambuf_iterator<char>(original), {}));
      }
    }
    if (tc::sandbox_sanitizer_variable[0] != '\0') expected_environment.push_back(tc::sandbox_sanitizer_variable);
    std::sort(expected_environment.begin(), expected_environment.end());
    EXPECT_EQ(environment, expected_environment);
    struct stat info {};
    ASSERT_EQ(::stat(session.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  // Outside the sandbox the answer is no.
  EXPECT_FALSE(tc::in_app_container());
  EXPECT_FALSE(tc::is_token_restricted());
}

TEST(SandboxLauncher, FileRulesCloseEverythingButTheGrantedFolders) {
  if (!landlock_present()) GTEST_SKIP() << "this kernel has no Landlock; file rules are not applied";
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  const auto session = temp / "session";
  const auto profiles = temp / "profiles";
  const auto elsewhere = temp / "elsewhere";
  std::filesystem::create_directories(profiles);
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "secret") << "not for the sandbox";
  Probe probe = sandboxed_probe(identity, true, true, session, {{profiles, tc::platform::FileAccess::write}});

  struct Case {
    int kind;
    std::filesystem::path path;
    bool allowed;
  };
  const Case cases[] = {
      {2, session / "new", true},
      {2, session / "Temp" / "new", true},
      {2, profiles / "new", true},
      {2, elsewhere / "new", false},
      {2, std::filesystem::temp_directory_path() / ("tovelcove-sandbox-" + std::to_string(::getpid())), false},
      {3, elsewhere / "secret", false},
      {3, "/etc/hostname", true},
      {2, "/etc/tovelcove-sandbox-test", false},
      {3, std::filesystem::path(TC_SANDBOX_PROBE), true},
      // Other processes of the user, the parent first, stay out of reach.
      {3, "/proc/" + std::to_string(::getpid()) + "/environ", false},
      // The user's keys, and system secrets (which a sandbox started by root would otherwise own).
      {3, std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent") / ".ssh", false},
      {3, "/etc/shadow", false},
      {3, "/etc/ssh/ssh_host_ecdsa_key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (c.kind == 3 && !std::filesystem::exists(c.path)) continue;
    const std::string answer = probe.ask_one(c.kind, {c.path.string()});
    if (c.allowed) {
      EXPECT_TRUE(answer == "created" || answer == "read") << answer;
    } else {
      // Outside the sandbox's view (ENOENT), read-only there (EROFS) or closed by the file rules (EACCES).
      EXPECT_TRUE(refused(answer)) << answer;
      EXPECT_FALSE(c.kind == 2 && std::filesystem::exists(c.path));
    }
  }
}

TEST(SandboxLauncher, WorkersCannotStartProcessesAndNoChildCanLeaveItsJob) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  Probe worker = sandboxed_probe(identity, true, true, temp / "worker");
  EXPECT_EQ(worker.ask_one(4), "denied " + std::to_string(EPERM));
  EXPECT_EQ(worker.ask_one(8), "denied " + std::to_string(EPERM));
  EXPECT_EQ(worker.ask_one(6), "ok");  // threads are still fine
  // The launcher's own execve was the last one.
  EXPECT_EQ(worker.ask_one(5, {"/bin/true"}), "denied " + std::to_string(ENOSYS));
  EXPECT_EQ(worker.ask_one(7), "denied " + std::to_string(EPERM));
  EXPECT_EQ(worker.ask_one(10), "Sandboxed processes cannot start trusted helpers.");

  Probe browser = sandboxed_probe(identity, false, true, temp / "browser");
  EXPECT_EQ(browser.ask_one(4), "forked");
  EXPECT_EQ(browser.ask_one(7), "denied " + std::to_string(EPERM));
  // Signals stay inside the sandbox: the PID namespace hides every process outside it.
  EXPECT_TRUE(refused(browser.ask_one(9, {std::to_string(::getpid())})));
}

TEST(SandboxLauncher, ReleasingTheJobEndsTheChildAndWhatItStarted) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  Probe browser = sandboxed_probe(identity, false, true, temp / "browser");
  ASSERT_FALSE(refused(browser.ask_one(8)));
  const long job = browser.child->pid;
  // The launcher's own processes, the probe and its sleeper.
  EXPECT_GE(job_members(job).size(), 3u);
  EXPECT_TRUE(browser.child->job_running());
  browser.child.reset();
  EXPECT_TRUE(tc::test::wait_until([&] { return job_members(job).empty(); }));
  EXPECT_THROW(tc::read_packet(*browser.channel), std::runtime_error);
}

TEST(SandboxLauncher, TheParentsDeathEndsTheJob) {
  for (const bool browser : {false, true}) {
    SCOPED_TRACE(browser ? "browser" : "worker");
    const tc::test::TempDir temp;
    tc::test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    std::vector<std::string> command = {TC_SANDBOX_PROBE, "launch", TC_SANDBOX_PROBE, (temp / "child").string()};
    if (browser) command.push_back("browser");
    tc::test::Child launcher(command, options);
    std::string line;
    ASSERT_TRUE(launcher.read_line(line));
    const long job = std::stol(line);
    ASSERT_FALSE(job_members(job).empty());
    launcher.kill(SIGKILL);
    launcher.wait();
    EXPECT_TRUE(tc::test::wait_until([&] { return job_members(job).empty(); }));
  }
}

TEST(SandboxLauncher, RefusesToStartWhereUserNamespacesAreNotAllowed) {
  const tc::test::TempDir temp;
  tc::test::ChildOptions options;
  options.pipe_stdout = true;
  tc::test::Child launcher({TC_SANDBOX_PROBE, "no-userns", TC_SANDBOX_PROBE, (temp / "worker").string()}, options);
  std::string line;
  ASSERT_TRUE(launcher.read_line(line));
  launcher.wait();
  if (line == "unavailable") GTEST_SKIP() << "cannot forbid user namespaces to a child here";
  EXPECT_EQ(line,
            "This system does not allow unprivileged user namespaces, which the sandbox needs; the program was not "
            "started.");
}

TEST(SandboxLauncher, NoProfileReachesTerminalsSharedMemoryOrOtherProcesses) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  // Another program's shared memory file, and a terminal of the user.
  const std::filesystem::path shared = "/dev/shm/tovelcove-test-" + std::to_string(::getpid());
  std::ofstream(shared) << "another program's";
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string terminal_path = ::ptsname(terminal);
  tc::test::ChildOptions quiet;
  tc::test::Child outsider({"/bin/sleep", "1000"}, quiet);

  for (const Profile& profile : sandbox_profiles) {
    SCOPED_TRACE(profile.name);
    Probe probe = sandboxed_probe(identity, profile.worker, profile.network, temp / profile.name);
    for (const std::string& path : {shared.string(), terminal_path, std::string("/dev/tty"),
                                    std::string("/dev/console"), std::string("/dev/ptmx"), std::string("/dev/mem")})
      EXPECT_TRUE(refused(probe.ask_one(14, {path}))) << path;
    // Its /dev/shm is its own: what it writes there is seen by nobody outside.
    const std::string own = "/dev/shm/tovelcove-own-" + std::to_string(::getpid());
    EXPECT_EQ(probe.ask_one(2, {own}), "created");
    EXPECT_FALSE(std::filesystem::exists(own));
    EXPECT_EQ(probe.ask_one(3, {"/dev/urandom"}), "read");
    // No process outside the job, ours or another one, is there to signal
    // (1 there is the sandbox's own first process, in the job).
    for (const long pid : {static_cast<long>(::getpid()), static_cast<long>(outsider.pid())})
      EXPECT_TRUE(refused(probe.ask_one(9, {std::to_string(pid)}))) << pid;
    // Root outside is nobody inside: no capability is left.
    EXPECT_EQ(probe.ask_one(15), "0000000000000000");
  }
  ::close(terminal);
  std::filesystem::remove(shared);
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Children started from a terminal get no way to it: reopened through
// /proc, their standard descriptors are no terminal, and what the user types
// there stays unread. What they write comes to us through a socket and goes on
// to our standard error, whole lines in each child's order, none lost when
// the child ends.
TEST(SandboxLauncher, ChildrenHoldNoTerminalAndTheirOutputGoesOnToOurStandardError) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  tc::test::TypedTerminal terminal("typed by the user\n");
  std::vector<Probe> probes;
  {
    tc::test::StandardDescriptorsAt started_from_terminal(terminal.slave(), {0, 1, 2});
    for (const Profile& profile : sandbox_profiles)
      probes.push_back(sandboxed_probe(identity, profile.worker, profile.network, temp / profile.name));
  }
  // (A child that still writes into the terminal would block below, once nobody reads it.)
  // Standard input is no terminal; output and error do not reopen at all.
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto reopened = probes[i].ask(20);
    ASSERT_EQ(reopened.size(), 3u);
    ASSERT_EQ(reopened[0], "no terminal") << sandbox_profiles[i].name;
    ASSERT_TRUE(refused(reopened[1]) && refused(reopened[2])) << sandbox_profiles[i].name;
  }

  const auto log_path = temp / "standard-error";
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  constexpr int count = 300;
  {
    tc::test::StandardDescriptorsAt into_log(log, {2});
    for (std::size_t i = 0; i < probes.size(); ++i)
      EXPECT_EQ(probes[i].ask_one(21, {"probe" + std::to_string(i), std::to_string(count)}), "said");
    for (Probe& probe : probes) {
      tc::write_packet(*probe.channel, tc::Packet{99, 1, {}});
      EXPECT_TRUE(probe.child->wait(30s).has_value());
    }
    tc::platform::flush_child_output(30s);
  }
  ::close(log);
  const auto lines = lines_of(log_path);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(sandbox_profiles[i].name);
    const std::string tag = "probe" + std::to_string(i) + " ";
    std::vector<std::string> expected;
    for (int n = 0; n < count; ++n) {
      expected.push_back(tag + "out " + std::to_string(n));
      expected.push_back(tag + "err " + std::to_string(n));
    }
    expected.push_back(tag + "last words");
    std::vector<std::string> got;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(got),
                 [&](const std::string& line) { return line.find(tag.substr(0, tag.size() - 1)) != std::string::npos; });
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(terminal.unread(), "typed by the user\n");
}

// What goes to a child's standard output and error cannot be read back by
// any process that holds those descriptors: not through /proc, where a pipe
// would reopen as its reading end and let the holder take what a sibling of
// its sandbox (a web process, say) wrote. The sibling's lines all reach our
// standard error.
TEST(SandboxLauncher, NoChildCanReadBackWhatGoesToItsOutput) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  const auto log_path = temp / "standard-error";
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  constexpr int count = 200;
  std::vector<std::vector<std::string>> answers;
  {
    tc::test::StandardDescriptorsAt into_log(log, {2});
    for (std::size_t i = 0; i < std::size(sandbox_profiles); ++i) {
      const Profile& profile = sandbox_profiles[i];
      Probe probe = sandboxed_probe(identity, profile.worker, profile.network, temp / profile.name);
      answers.push_back(probe.ask(30, {"sibling" + std::to_string(i), std::to_string(count)}));
      tc::write_packet(*probe.channel, tc::Packet{99, 1, {}});
      EXPECT_TRUE(probe.child->wait(30s).has_value());
    }
    tc::platform::flush_child_output(30s);
  }
  ::close(log);
  const auto lines = lines_of(log_path);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(sandbox_profiles[i].name);
    ASSERT_EQ(answers[i].size(), 2u);
    for (const std::string& answer : answers[i]) EXPECT_TRUE(refused(answer)) << answer;
    const std::string tag = "sibling" + std::to_string(i) + " ";
    std::vector<std::string> got, expected;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(got),
                 [&](const std::string& line) { return line.rfind(tag, 0) == 0; });
    // Only the window program's sandbox may start processes.
    if (!sandbox_profiles[i].worker)
      for (int n = 0; n < count; ++n) expected.push_back(tag + "line " + std::to_string(n));
    EXPECT_EQ(got, expected);
  }
}

// Waits until the descriptor has something to read, at most the limit.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, static_cast<int>(limit.count())) == 1;
}

// A child that writes without pause holds up no other: with both children's
// output waiting (50 KB and more of the flood, 150 KB of a sibling's lines
// written in one write), the copier takes turns, and the sibling's lines come
// in stretches with the flood between them rather than after it or all at
// once. Our standard error is read slowly here, and not at all while the two
// fill their buffers.
TEST(SandboxLauncher, AChildThatFloodsItsOutputHoldsUpNoOther) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  Probe flooder = sandboxed_probe(identity, true, false, temp / "flooder");
  Probe sibling = sandboxed_probe(identity, true, false, temp / "sibling");
  constexpr int count = 8000;
  const std::string sibling_last = "sibling line " + std::to_string(count - 1);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::mutex mutex;
  std::condition_variable resumed;
  bool paused = false;
  std::vector<std::string> sibling_lines;
  std::vector<long> flood_numbers;
  bool sibling_done = false;
  long floods_after_sibling = 0;
  int flood_stretches_within_sibling = 0;  // flood lines between two of the sibling's
  bool last_was_sibling = false;
  std::thread reader([&] {
    std::string pending;
    char buffer[16];
    for (;;) {
      {
        std::unique_lock lock(mutex);
        resumed.wait(lock, [&] { return !paused; });
      }
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        if (line.rfind("flooder flood ", 0) == 0) {
          flood_numbers.push_back(std::stol(line.substr(14)));
          if (sibling_done) ++floods_after_sibling;
          if (last_was_sibling && !sibling_done) ++flood_stretches_within_sibling;
          last_was_sibling = false;
        } else if (line.rfind("sibling ", 0) == 0) {
          sibling_lines.push_back(line);
          sibling_done = line == sibling_last;
          last_was_sibling = true;
        }
      }
    }
  });
  const auto seen = [&](const std::function<bool()>& condition) {
    return tc::test::wait_until([&] {
      std::lock_guard lock(mutex);
      return condition();
    }, 120s);
  };
  const auto pause = [&](bool on) {
    {
      std::lock_guard lock(mutex);
      paused = on;
    }
    resumed.notify_all();
  };

  long flooded = 0;
  {
    tc::test::StandardDescriptorsAt into_pipe(ends[1], {2});
    ASSERT_EQ(flooder.ask_one(31, {"flooder"}), "flooding");
    EXPECT_TRUE(seen([&] { return !flood_numbers.empty(); }));
    pause(true);
    // Its send buffer fills until the child has to wait: more than a quarter of it then waits.
    EXPECT_TRUE(tc::test::wait_until([&] {
      const auto queued = flooder.ask(35);
      return queued.size() == 2 && std::stol(queued[0]) * 4 > std::stol(queued[1]);
    }, 120s)) << "the flooding child's output did not pile up";
    tc::write_packet(*sibling.channel, tc::Packet{34, 1, {"sibling", std::to_string(count)}});
    if (readable(sibling.channel->read, 120s)) {
      EXPECT_EQ(tc::read_packet(*sibling.channel).parts.at(0), "said");
    } else {
      ADD_FAILURE() << "the sibling's write did not complete";
    }
    pause(false);
    EXPECT_TRUE(seen([&] { return sibling_done; })) << "the sibling's lines did not get through";
    // The flood still goes on.
    EXPECT_TRUE(seen([&] { return floods_after_sibling > 0; }));
    flooded = std::stol(flooder.ask_one(32));
    for (Probe* probe : {&flooder, &sibling}) {
      tc::write_packet(*probe->channel, tc::Packet{99, 1, {}});
      EXPECT_TRUE(probe->child->wait(60s).has_value());
    }
    tc::platform::flush_child_output(60s);
  }
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);

  EXPECT_GE(flood_stretches_within_sibling, 2) << "the sibling's lines came all at once";
  // Nothing lost, torn or reordered on either side.
  std::vector<std::string> expected;
  for (int n = 0; n < count; ++n) expected.push_back("sibling line " + std::to_string(n));
  EXPECT_EQ(sibling_lines, expected);
  ASSERT_EQ(static_cast<long>(flood_numbers.size()), flooded);
  for (long n = 0; n < flooded; ++n) ASSERT_EQ(flood_numbers[static_cast<std::size_t>(n)], n);
}

// Control characters in children's output are shown, not obeyed: C0 controls
// other than line end and tab, DEL and C1 controls reach our standard error
// escaped, so that no child sets the terminal's title or clipboard, clears
// it or moves its cursor. Which bytes above ASCII are C1 controls depends on
// the character set of our locale.
TEST(SandboxLauncher, ControlCharactersInChildrenOutputAreShownEscaped) {
  struct Case {
    std::string written;
    std::string shown_utf8;          // in a UTF-8 locale
    std::string shown_single_byte;   // in a locale of single-byte characters
  };
  const Case cases[] = {
      {"plain\ttext", "plain\ttext", "plain\ttext"},
      {"\x1b]52;c;b3duZWQ=\x07", "\\x1b]52;c;b3duZWQ=\\x07", "\\x1b]52;c;b3duZWQ=\\x07"},  // clipboard
      {"\x1b]0;title\x1b\\", "\\x1b]0;title\\x1b\\", "\\x1b]0;title\\x1b\\"},              // window title
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", "\\x1b[2J\\x1b[H"},                             // screen clear
      {"real\rfake", "real\\x0dfake", "real\\x0dfake"},
      {std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f", "a\\x00b\\x08c\\x7f"},
      {"\xc2\x9b" "2J \xc2\x9d" "0;t", "\\u009b2J \\u009d0;t", "\xc2\\x9b" "2J \xc2\\x9d" "0;t"},  // C1 in UTF-8
      {"\x9b" "2J", "\\x9b2J", "\\x9b2J"},                                                       // C1 as one byte
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93",
       "Gr\xc3\xbc\xc3\\x9f" "e \xe2\\x9c\\x93"},
      {"\xc0\xaf \xed\xa0\x80 \xe2\x9c", "\\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x9c", "\xc0\xaf \xed\xa0\\x80 \xe2\\x9c"},
  };
  const tc::test::TempDir temp;
  for (const bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "single-byte");
    tc::test::EnvironmentOverride environment;
    environment.set("LC_ALL", utf8 ? "C.UTF-8" : "C");
    std::vector<std::string> command = {TC_SANDBOX_PROBE, "ask", TC_SANDBOX_PROBE,
                                        (temp / (utf8 ? "utf8" : "single")).string(), "local", "33"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string line = "case " + std::to_string(i) + ": " + cases[i].written;
      std::string hex;
      for (const unsigned char byte : line) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
      }
      command.push_back(hex);
    }
    const auto result = tc::test::run_command(command);
    ASSERT_EQ(result.out, "written\n") << result.err;
    std::istringstream shown(result.err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(shown, line);)
      if (line.rfind("case ", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(cases)) << result.err;
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_EQ(lines[i], "case " + std::to_string(i) + ": " + (utf8 ? cases[i].shown_utf8 : cases[i].shown_single_byte));
  }
}

TEST(SandboxLauncher, UnixSocketsOfTheUserStayClosedTheAgentsToo) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  const std::string tag = std::to_string(::getpid());
  std::filesystem::create_directories(temp / "home");
  const UnixListener home(temp / "home" / "app.sock");
  const UnixListener runtime(tc::runtime_directory() / ("test-" + tag + ".sock"));
  const UnixListener pipe(tc::runtime_subdirectory("pipes") / ("test-" + tag));
  std::filesystem::create_directories(temp / "agent");
  const UnixListener agent(temp / "agent" / "agent.sock");
  const ScopedVariable agent_variable("SSH_AUTH_SOCK", agent.path().string());

  for (const Profile& profile : sandbox_profiles) {
    SCOPED_TRACE(profile.name);
    Probe probe = sandboxed_probe(identity, profile.worker, profile.network, temp / profile.name);
    // The SSH worker gets the agent from the broker as a connection: no child reaches its socket.
    for (const auto* socket : {&home, &runtime, &pipe, &agent})
      EXPECT_TRUE(refused(probe.ask_one(12, {socket->path().string()}))) << socket->path();
  }
}

TEST(SandboxLauncher, TheSshWorkerReachesNoAbstractSocketOfTheHostWhateverItsKernel) {
  const tc::test::TempDir temp;
  AbstractListener host_socket;
  AbstractListener host_datagram_socket(SOCK_DGRAM);
  // The launcher of this kernel, and one whose entry program confines as a
  // kernel whose Landlock cannot scope abstract sockets (before ABI 6).
  for (const char* launcher : {TC_SANDBOX_PROBE, TC_SANDBOX_PROBE_ABI5}) {
    SCOPED_TRACE(launcher);
    const auto ask = [&](std::vector<std::string> request) {
      std::vector<std::string> command = {
          launcher, "ask", TC_SANDBOX_PROBE,
          (temp / std::filesystem::path(launcher).parent_path().filename()).string(), "ssh"};
      command.insert(command.end(), request.begin(), request.end());
      const auto answer = tc::test::run_command(command);
      EXPECT_EQ(answer.exit_code, 0) << answer.err;
      std::vector<std::string> lines;
      for (std::size_t start = 0, end; (end = answer.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(answer.out.substr(start, end - start));
      return lines;
    };
    const auto connected = ask({"19", host_socket.name()});
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_TRUE(refused(connected[0])) << connected[0];
    expect_pairs_reach_nothing(ask({"23", host_datagram_socket.name(), host_socket.name()}), host_datagram_socket,
                               host_socket);
  }
}

// A name that a sandbox with the host's network gave a socket would be taken
// from every program of the host (an X server's display among them), and
// Landlock does not scope binding: the SSH worker names no socket at all,
// and still hears of the host's new addresses.
TEST(SandboxLauncher, TheSshWorkerTakesNoNameFromTheHost) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  const std::string name = "/tmp/.X11-unix/X-tovelcove-test-" + std::to_string(::getpid());
  const std::string path = (temp / "ssh" / "named.sock").string();
  Probe probe = sandboxed_probe(identity, true, true, temp / "ssh");
  const auto answers = probe.ask(24, {name, path});
  ASSERT_EQ(answers.size(), 5u);
  const char* names[] = {"a pair's end, abstract name", "a pair's end, path name", "a pair's end, the kernel's name",
                         "TCP on 127.0.0.1"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(answers[i], "denied " + std::to_string(EPERM)) << names[i];
  EXPECT_EQ(answers[4], "joined") << "the address watch's netlink socket";

  // While the probe lives, the names are free for the host's programs.
  EXPECT_FALSE(std::filesystem::exists(path));
  const int host = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(::bind(host, reinterpret_cast<const sockaddr*>(&address), size), 0) << "@" << name << ": " << errno;
  ::close(host);
}

// Nor does it let the kernel name a socket for it: listen on a socket never
// bound would open a port on every address, and a Unix socket end with
// SO_PASSCRED or SO_PASSPIDFD gets a name of the kernel's choice, one of the
// host's, on connect or send. What its proxy does with the listener made for
// it still works. The local worker, whose network is its own, shows what the
// same steps do where they are allowed.
TEST(SandboxLauncher, TheSshWorkerOpensNoListenerAndTheKernelNamesNoSocketOfIt) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  const std::string name = "tovelcove-test-autobind-" + std::to_string(::getpid());
  const std::string eperm = "denied " + std::to_string(EPERM);
  for (const bool ssh : {true, false}) {
    SCOPED_TRACE(ssh ? "SSH worker" : "local worker");
    Probe probe = sandboxed_probe(identity, true, ssh, temp / (ssh ? "ssh" : "local"));
    const tc::UniqueFd listener = tc::make_loopback_listener();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const tc::UniqueFd waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    tc::write_packet_with_descriptor(*probe.channel, tc::Packet{25, 1, {name}}, listener.get());
    const auto answers = tc::read_packet(*probe.channel).parts;
    ASSERT_EQ(answers.size(), 12u);
    EXPECT_EQ(answers[0], "accepted") << "the listener handed in";
    EXPECT_EQ(answers[11], "set") << "SO_SNDBUF on a pair's end";
    const char* families[] = {"IPv4", "IPv6"};
    const char* options[] = {"SO_PASSCRED, stream", "SO_PASSCRED, seqpacket", "SO_PASSPIDFD, stream",
                             "SO_PASSPIDFD, seqpacket"};
    if (ssh) {
      EXPECT_EQ(answers[1], eperm) << families[0];
      EXPECT_TRUE(refused(answers[2])) << families[1] << ": " << answers[2];
      for (std::size_t i = 0; i < std::size(options); ++i) {
        EXPECT_EQ(answers[3 + 2 * i], eperm) << options[i];
        EXPECT_EQ(answers[4 + 2 * i], "no name") << options[i];
      }
    } else {
      for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(answers[1 + i], "denied " + std::to_string(EAFNOSUPPORT)) << families[i];
      for (std::size_t i = 0; i < std::size(options); ++i) {
        // Kernels before 6.5 have no SO_PASSPIDFD.
        if (i >= 2 && answers[3 + 2 * i] == "denied " + std::to_string(ENOPROTOOPT)) continue;
        EXPECT_EQ(answers[3 + 2 * i], "set") << options[i];
        EXPECT_EQ(answers[4 + 2 * i], "named") << options[i];
      }
    }
  }
}

TEST(SandboxLauncher, OnlyTheBrowserMakesNamespaces) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  struct Case {
    const char* name;
    std::function<Probe()> start;
    bool allowed;
  };
  const Case cases[] = {
      // The browser's web engine builds its own sandbox, also when root started it.
      {"browser", [&] { return sandboxed_probe(identity, false, true, temp / "browser"); }, true},
      {"SSH worker", [&] { return sandboxed_probe(identity, true, true, temp / "ssh"); }, false},
      {"local worker", [&] { return sandboxed_probe(identity, true, false, temp / "local"); }, false},
      {"isolated", [&] { return isolated_probe(temp / "isolated", false); }, false},
      {"isolated in setup", [&] { return isolated_probe(temp / "setup", true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe = c.start();
    // clone with CLONE_NEWUSER, setns, unshare(CLONE_NEWUSER).
    const auto answers = probe.ask(18);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0] == "ok", c.allowed) << answers[0];
    EXPECT_TRUE(refused(answers[1])) << answers[1];
    EXPECT_EQ(answers[2] == "ok", c.allowed) << answers[2];
  }
}

TEST(SandboxLauncher, NetworkModes) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  const LoopbackListener host_port;
  const std::string port = std::to_string(host_port.port());
  const std::string no_such_socket_family = "denied " + std::to_string(EAFNOSUPPORT);

  Probe browser = sandboxed_probe(identity, false, true, temp / "browser");
  // Its loopback is its own: the host's ports are not on it, and nothing else is routed.
  EXPECT_EQ(browser.ask_one(13, {"127.0.0.1", port}), "denied " + std::to_string(ECONNREFUSED));
  EXPECT_TRUE(refused(browser.ask_one(13, {"192.0.2.1", "80"})));

  Probe ssh_worker = sandboxed_probe(identity, true, true, temp / "ssh");
  EXPECT_EQ(ssh_worker.ask_one(13, {"127.0.0.1", port}), "connected");

  Probe local_worker = sandboxed_probe(identity, true, false, temp / "local");
  EXPECT_EQ(local_worker.ask_one(13, {"127.0.0.1", port}), no_such_socket_family);
}

TEST(TrustedHelperLauncher, RunsTheRealSshConfigurationLookUp) {
  if (!std::filesystem::exists("/usr/bin/ssh")) GTEST_SKIP() << "no OpenSSH client at /usr/bin/ssh";
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto helper = tc::start_trusted_helper("/usr/bin/ssh", {"-G", "--", "tovel-alias.example"}, {output[1], nothing},
                                         true, false, output[1], nothing);
  ::close(output[1]);
  ::close(nothing);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(output[0]);
  EXPECT_NE(text.find("\nhostname tovel-alias.example\n"), std::string::npos) << text;
  const auto status = helper->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(helper->granted_sid.empty());
  EXPECT_TRUE(helper->job);
}

TEST(TrustedHelperLauncher, ContainedHelpersEndWithTheirJobAndOthersOutliveIt) {
  for (const bool contain : {true, false}) {
    SCOPED_TRACE(contain ? "contained" : "not contained");
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    auto helper = tc::start_trusted_helper("/bin/sh", {"-c", "sleep 1000 & echo $!; wait"}, {}, contain, false,
                                           output[1]);
    ::close(output[1]);
    std::string text;
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(output[0]);
    const long sleeper = std::stol(text);
    const long shell = helper->pid;
    helper.reset();
    if (contain) {
      EXPECT_TRUE(tc::test::wait_until([&] { return process_gone(shell) && process_gone(sleeper); }));
    } else {
      EXPECT_FALSE(process_gone(shell));
      EXPECT_FALSE(process_gone(sleeper));
      ::kill(static_cast<pid_t>(-shell), SIGKILL);  // the helper leads its own group
      EXPECT_TRUE(tc::test::wait_until([&] { return process_gone(shell) && process_gone(sleeper); }));
    }
  }
}

TEST(TrustedHelperLauncher, StartsInTheProgramFolderWithoutTheCallersDescriptors) {
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const int stray = ::open("/dev/null", O_RDONLY);  // inheritable, but not listed
  auto helper = tc::start_trusted_helper("/bin/sh", {"-c", "pwd -P; ls /proc/self/fd | wc -l; echo \"$TMPDIR\""}, {},
                                         true, false, output[1]);
  ::close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(output[0]);
  ::close(stray);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], std::filesystem::canonical("/bin").string());
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(lines[1], "4");
  EXPECT_EQ(lines[2], (tc::app_data_directory() / "Temp").string());
}

}  // namespace
