// The three launchers with real children: the sandbox probe, ssh -G, sh and sleep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tc/channel.hpp"
#include "tc/sandbox.hpp"
#include "tc/settings.hpp"
#include "tc/test/process.hpp"

namespace {

using namespace std::chrono_literals;

// True once the process has ended (a zombie counts as ended).
bool process_gone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'Z' || line[end + 2] == 'X';
}

// A probe started by one of the launchers, with the parent's end of its channel.
struct Probe {
  std::unique_ptr<tc::Endpoint> channel;
  std::vector<int> child_numbers;  // the child's channel descriptors
  std::unique_ptr<tc::ChildProcess> child;

  std::vector<std::string> ask(std::int32_t kind, std::vector<std::string> parts = {}) {
    tc::write_packet(*channel, tc::Packet{kind, 1, std::move(parts)});
    return tc::read_packet(*channel).parts;
  }
  std::string ask_one(std::int32_t kind, std::vector<std::string> parts = {}) { return ask(kind, std::move(parts)).at(0); }
};

std::vector<std::string> channel_arguments(const tc::Endpoint& end) {
  return {std::to_string(end.read), std::to_string(end.write)};
}

Probe sandboxed_probe(const tc::SandboxIdentity& identity, bool worker, bool network,
                      const std::filesystem::path& session, const std::vector<tc::platform::FileRule>& files = {}) {
  auto [parent, child_end] = tc::create_private_channels();
  Probe probe;
  probe.child = tc::start_sandbox_process(identity, worker, TC_SANDBOX_PROBE, channel_arguments(*child_end), session,
                                          {child_end->read, child_end->write}, network, files);
  probe.child_numbers = {child_end->read, child_end->write};
  child_end.reset();  // only the child holds its end now
  probe.channel = std::move(parent);
  return probe;
}

Probe isolated_probe(const std::filesystem::path& session, bool setup,
                     const std::vector<std::filesystem::path>& resources = {}) {
  auto [parent, child_end] = tc::create_private_channels();
  Probe probe;
  probe.child = tc::start_isolated_process(TC_SANDBOX_PROBE, channel_arguments(*child_end), session,
                                           {child_end->read, child_end->write}, resources, setup);
  child_end.reset();
  probe.channel = std::move(parent);
  return probe;
}

bool landlock_present() { return tc::platform::landlock_abi() > 0; }

TEST(SandboxLauncher, ChildSeesOnlyItsChannelAndTheMinimalEnvironment) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  struct Case {
    bool worker, network;
    std::size_t capabilities;
    tc::EnvironmentAccess access;
  };
  for (const Case& c : {Case{false, true, 0, {true, false}}, Case{true, true, 3, {false, true}},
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
    EXPECT_EQ(environment, tc::session_environment(session, c.access));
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (c.kind == 3 && !std::filesystem::exists(c.path)) continue;
    const std::string answer = probe.ask_one(c.kind, {c.path.string()});
    if (c.allowed) {
      EXPECT_TRUE(answer == "created" || answer == "read") << answer;
    } else {
      EXPECT_EQ(answer, "denied " + std::to_string(EACCES));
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
  if (tc::platform::landlock_abi() >= 6) {
    // Signals stay inside the sandbox.
    EXPECT_EQ(browser.ask_one(9, {std::to_string(::getpid())}), "denied " + std::to_string(EPERM));
  }
}

TEST(SandboxLauncher, ReleasingTheJobEndsTheChildAndWhatItStarted) {
  const tc::test::TempDir temp;
  const auto identity = tc::create_sandbox_identity();
  Probe browser = sandboxed_probe(identity, false, true, temp / "browser");
  const long sleeper = std::stol(browser.ask_one(8));
  const long pid = browser.child->pid;
  ASSERT_FALSE(process_gone(sleeper));
  EXPECT_TRUE(browser.child->job_running());
  browser.child.reset();
  EXPECT_TRUE(tc::test::wait_until([&] { return process_gone(pid) && process_gone(sleeper); }));
  EXPECT_THROW(tc::read_packet(*browser.channel), std::runtime_error);
}

TEST(SandboxLauncher, TheParentsDeathEndsTheChild) {
  const tc::test::TempDir temp;
  tc::test::ChildOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  tc::test::Child launcher({TC_SANDBOX_PROBE, "launch", TC_SANDBOX_PROBE, (temp / "worker").string()}, options);
  std::string line;
  ASSERT_TRUE(launcher.read_line(line));
  const long worker = std::stol(line);
  ASSERT_FALSE(process_gone(worker));
  launcher.kill(SIGKILL);
  launcher.wait();
  EXPECT_TRUE(tc::test::wait_until([&] { return process_gone(worker); }));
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
  if (landlock_present()) {
    EXPECT_EQ(first.ask_one(2, {(temp / "second" / "theirs").string()}), "denied " + std::to_string(EACCES));
  }
  // Not a worker: it may start processes.
  EXPECT_EQ(first.ask_one(4), "forked");
}

TEST(IsolatedLauncher, SetupModeConfinesOnlyWhenTheChildFinishes) {
  const tc::test::TempDir temp;
  const auto outside = temp / "outside";
  std::filesystem::create_directories(outside);
  Probe probe = isolated_probe(temp / "session", true);
  EXPECT_EQ(probe.ask(1).at(0), "none");
  EXPECT_EQ(probe.ask_one(2, {(outside / "before").string()}), "created");
  EXPECT_EQ(probe.ask_one(11), "ok");
  EXPECT_EQ(probe.ask(1).at(0), "restricted");
  EXPECT_EQ(probe.ask_one(2, {(temp / "session" / "after").string()}), "created");
  if (landlock_present()) {
    EXPECT_EQ(probe.ask_one(2, {(outside / "after").string()}), "denied " + std::to_string(EACCES));
  }
}

}  // namespace
