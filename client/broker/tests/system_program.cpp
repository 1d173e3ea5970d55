// The real tovel-cove program: its command lines, the hand-off of a link to
// the running instance, and who may hand links over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tc/sandbox.hpp"
#include "tc/single_instance.hpp"
#include "tc/test/environment.hpp"
#include "tc/test/hidden_folder.hpp"
#include "tc/test/process.hpp"
#include "tc/test/sshd.hpp"
#include "first_instance.hpp"
#include "private_folders.hpp"

namespace {

using namespace std::chrono_literals;

// Private folders, and no display: a first instance ends before it opens a window.
class ProgramFolders : public tc::test::PrivateFolders {
 public:
  ProgramFolders() {
    environment().unset("DISPLAY");
    environment().unset("WAYLAND_DISPLAY");
  }
};

tc::test::CommandResult run_broker(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {TC_BROKER_PROGRAM};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return tc::test::run_command(argv);
}

TEST(BrokerProgram, CommandLinesThatAreRefused) {
  const ProgramFolders folders;
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string longest = "tovelcove://" + std::string(8192 - 12, 'a');
  const Case cases[] = {
      {{"--open", ""}, "Invalid startup arguments."},
      {{"--Open", "tovelcove://x"}, "Invalid startup arguments."},
      {{"tovelcove://x"}, "Invalid startup arguments."},
      {{"--open", "tovelcove://x", "more"}, "Invalid startup arguments."},
      {{"--open", longest + "a"}, "Invalid startup arguments."},
      {{"--open", "x"}, "Invalid Tovel Cove link."},
      {{"--open", "https://example.com/"}, "Invalid Tovel Cove link."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const auto result = run_broker(c.arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "tovel-cove: " + c.message + "\n");
  }
  // The longest link passes the checks; without a display this start ends there.
  const auto longest_start = run_broker({"--open", longest});
  EXPECT_EQ(longest_start.exit_code, 1);
  EXPECT_NE(longest_start.err.find("no display was found"), std::string::npos) << longest_start.err;
}

TEST(BrokerProgram, SecondStartHandsItsLinkToTheRunningInstance) {
  const ProgramFolders folders;
  tc::test::FirstInstance first;
  const std::string link = "tovelcove://open-hosted-app?server=x&port=8080";
  const auto handed = run_broker({"--open", link});
  EXPECT_EQ(handed.exit_code, 0) << handed.err;
  const auto bare = run_broker({});
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  // The desktop entry's start from the menu: "--open" with its link left out.
  const auto menu = run_broker({"--open"});
  EXPECT_EQ(menu.exit_code, 0) << menu.err;
  EXPECT_EQ(first.links(), (std::vector<std::string>{link, "", ""}));
}

TEST(BrokerProgram, RunningInstanceThatDoesNotTakeTheLink) {
  const ProgramFolders folders;
  auto lock = tc::InstanceLock::acquire();
  ASSERT_TRUE(lock.has_value());
  // The socket exists but nobody takes links yet (the instance is still starting).
  tc::HandOffListener listener;
  const auto result = run_broker({"--open", "tovelcove://x"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "tovel-cove: Tovel Cove is already running but did not respond.\n");
}

TEST(BrokerProgram, OnADesktopTheSecondStartShowsThatTheFirstDidNotRespond) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
  const tc::test::PrivateFolders folders;
  auto lock = tc::InstanceLock::acquire();
  ASSERT_TRUE(lock.has_value());
  tc::HandOffListener listener;
  const tc::test::TempDir output;
  const auto said = output / "said";
  tc::test::Child second({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", TC_BROKER_PROGRAM, said.string()});
  EXPECT_TRUE(tc::test::wait_until([&] {
    std::ifstream in(said);
    for (std::string line; std::getline(in, line);)
      if (line == "tovel-cove: Tovel Cove is already running but did not respond.") return true;
    return false;
  }));
  // Still there: the error box waits for the person to read it.
  EXPECT_FALSE(second.wait(1s));
  // Asked to end from outside, it closes the box and ends as it would then.
  second.kill(SIGTERM);
  const auto status = second.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
}

// Started by root on a computer without the window's account, it says how
// to make it, as root runs it (no sudo), in a box titled by what it says
// (and no word of GTK's about a box without a parent window).
TEST(BrokerProgram, AsRootWithoutTheWindowsAccountItSaysHowToMakeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a start by root needs the window's account";
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (xvfb-run)";
  const tc::test::PrivateFolders folders;
  const tc::test::TempDir output;
  // The account database of this start alone lacks the account.
  {
    std::ifstream in("/etc/passwd");
    std::ofstream out(output / "passwd");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(std::string(tc::browser_account_name) + ":", 0) != 0) out << line << "\n";
  }
  const auto said = output / "said";
  tc::test::Child start({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                         "mount --bind \"$1\" /etc/passwd && exec \"$0\" 2>\"$2\"", TC_BROKER_PROGRAM,
                         (output / "passwd").string(), said.string()});
  const std::string expected =
      "tovel-cove: Tovel Cove was started as root, and runs its window as the system account _tovelcove, which "
      "this computer does not have. Create it with scripts/browser-account of Tovel Cove's source folder, or with "
      "this command:\n\nuseradd --system --user-group --no-create-home --home-dir /nonexistent --shell "
      "/usr/sbin/nologin _tovelcove\n\nOr start Tovel Cove from your own account.\n";
  EXPECT_TRUE(tc::test::wait_until([&] { return tc::test::read_text(said).find(expected) != std::string::npos; }))
      << tc::test::read_text(said);
  if (std::filesystem::exists("/usr/bin/xdotool")) {
    EXPECT_TRUE(tc::test::wait_until([] {
      return tc::test::run_command({"/usr/bin/xdotool", "search", "--name", "^Window account missing \u2014 Tovel Cove$"})
                 .exit_code == 0;
    }));
  }
  start.kill(SIGTERM);
  const auto status = start.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
  EXPECT_EQ(tc::test::read_text(said).find("transient parent"), std::string::npos) << tc::test::read_text(said);
}

TEST(BrokerProgram, AnotherUserCannotHandLinksOver) {
  if (::geteuid() != 0 || !tc::test::have_test_users()) GTEST_SKIP() << "needs root and the test accounts";
  const ProgramFolders folders;
  tc::test::FirstInstance first;
  // Open the folder and the socket to everyone, so that only the peer check stands in the way.
  for (auto folder = folders.runtime(); folder != folders.runtime().parent_path().parent_path().parent_path();
       folder = folder.parent_path())
    ::chmod(folder.c_str(), 0755);
  ::chmod((folders.runtime() / "broker.sock").c_str(), 0777);
  const passwd* other = ::getpwnam(tc::test::test_user(1).name.c_str());
  ASSERT_NE(other, nullptr);
  const std::string path = (folders.runtime() / "broker.sock").string();

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other->pw_gid) != 0 || ::setuid(other->pw_uid) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    const char link[] = "tovelcove://x";
    const std::uint32_t header[2] = {1, sizeof link - 1};
    // The broker may close at once: no SIGPIPE for the refused writer.
    if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header ||
        ::send(fd, link, sizeof link - 1, MSG_NOSIGNAL) < 0)
      ::_exit(3);
    unsigned char answer = 0;
    ::_exit(::read(fd, &answer, 1) == 1 && answer == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(first.links().empty());
}

// Without XDG_RUNTIME_DIR, another account may make the user's predictable
// name in /tmp before the first start and remove it after: the second start
// must still find the running instance rather than become a second one.
TEST(BrokerProgram, SecondStartFindsTheInstanceWhateverAnotherAccountDoesInTmp) {
  if (::geteuid() != 0 || !tc::test::have_test_users()) GTEST_SKIP() << "needs root and the test accounts";
  const passwd* other = ::getpwnam(tc::test::test_user(1).name.c_str());
  ASSERT_NE(other, nullptr);
  const uid_t other_uid = other->pw_uid;
  const gid_t other_gid = other->pw_gid;
  const std::string link = "tovelcove://open-hosted-app?server=x&port=8080";

  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    // A /tmp of this test's own, in a mount namespace of its own; the build's
    // programs stay visible where the clone lives in /tmp.
    std::string problem;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      problem = "no mount namespace of its own: " + std::string(std::strerror(errno));
    else
      problem = tc::test::hide_folder_keeping("/tmp", {std::filesystem::path(TC_BROKER_PROGRAM).parent_path()});
    if (!problem.empty()) {
      [[maybe_unused]] const ssize_t n = ::write(said[1], problem.data(), problem.size());
      ::_exit(10);
    }
    const std::string taken = "/tmp/tovelcove-" + std::to_string(::geteuid());
    const auto as_other_account = [&](const std::function<bool()>& step) {
      const pid_t helper = ::fork();
      if (helper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(other_gid) != 0 || ::setuid(other_uid) != 0) ::_exit(1);
        ::_exit(step() ? 0 : 1);
      }
      int status = 0;
      return helper > 0 && ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    if (!as_other_account([&] { return ::mkdir(taken.c_str(), 0700) == 0; })) ::_exit(11);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_CACHE_HOME", "/tmp/home/.cache", 1);
    int code = 0;
    try {
      auto lock = tc::InstanceLock::acquire();
      if (!lock) ::_exit(12);
      std::mutex mutex;
      std::vector<std::string> links;
      tc::HandOffListener listener;
      listener.set_receiver([&](const std::string& handed) {
        std::lock_guard guard(mutex);
        links.push_back(handed);
        return true;
      });
      // The other account takes its folder away again.
      if (!as_other_account([&] { return ::rmdir(taken.c_str()) == 0; })) ::_exit(13);
      const auto second = run_broker({"--open", link});
      std::lock_guard guard(mutex);
      if (second.exit_code != 0) code = 14;  // the second start did not find the first
      else if (links != std::vector<std::string>{link}) code = 15;
    } catch (...) {
      code = 16;
    }
    ::_exit(code);
  }
  ::close(said[1]);
  std::string problem(512, '\0');
  const ssize_t got = ::read(said[0], problem.data(), problem.size());
  problem.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot give the test a /tmp of its own: " << problem;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11/13: the other account's step, 12: no lock, "
                                       "14: a second instance, 15: the link was lost, 16: a failure";
}

TEST(BrokerProgram, HandOffRecordsOutOfShapeAreNotTaken) {
  const ProgramFolders folders;
  tc::test::FirstInstance first;
  const std::string path = (folders.runtime() / "broker.sock").string();
  auto answer_to = [&](std::uint32_t type, const std::string& link) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint32_t header[2] = {type, static_cast<std::uint32_t>(link.size())};
    EXPECT_EQ(::write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
    if (type == 1 && link.size() <= tc::max_link_bytes) {
      EXPECT_EQ(::write(fd, link.data(), link.size()), static_cast<ssize_t>(link.size()));
    }
    unsigned char answer = 9;
    const ssize_t got = ::read(fd, &answer, 1);
    ::close(fd);
    return got == 1 ? int(answer) : -1;
  };
  EXPECT_EQ(answer_to(2, "tovelcove://x"), 0);
  EXPECT_EQ(answer_to(1, std::string(8193, 'a')), 0);
  EXPECT_EQ(answer_to(1, std::string(8192, 'a')), 1);
  EXPECT_EQ(first.links(), std::vector<std::string>{std::string(8192, 'a')});
}

// Asked to end from outside in its first moments, a start ends as a later
// request ends a run: with 0, and nothing of it left. A request that waits
// for the program from its first instruction on ends it before it looks for
// a display (so it says nothing); one that comes while a second start hands
// its link to a running instance that does not take it stops the tries.
TEST(BrokerProgram, AskedToEndInItsFirstMomentsItEndsWell) {
  const ProgramFolders folders;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    {
      tc::test::ChildOptions options;
      options.pending_signals = {signal};
      options.pipe_stderr = true;
      tc::test::Child start({TC_BROKER_PROGRAM}, options);
      const auto status = start.wait(60s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
      char said[256];
      const ssize_t n = ::read(start.stderr_fd(), said, sizeof said);
      EXPECT_EQ(n, 0) << std::string(said, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      EXPECT_FALSE(std::filesystem::exists(folders.runtime() / "broker.sock"));
      EXPECT_TRUE(tc::InstanceLock::acquire().has_value()) << "the lock is still held";
    }
    {
      std::atomic<int> offers{0};
      auto lock = tc::InstanceLock::acquire();
      ASSERT_TRUE(lock.has_value());
      tc::HandOffListener listener;
      listener.set_receiver([&offers](const std::string&) {
        ++offers;
        return false;
      });
      tc::test::Child second({TC_BROKER_PROGRAM, "--open", "tovelcove://x"});
      ASSERT_TRUE(tc::test::wait_until([&] { return offers > 0; }));
      second.kill(signal);
      const auto status = second.wait(60s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
      EXPECT_LT(offers.load(), 50) << "it went on trying";
      listener.set_receiver(nullptr);
    }
  }
}

TEST(BrokerProgram, RefusesToRunInsideTheSandbox) {
  const ProgramFolders folders;
  const tc::test::TempDir session;
  auto child = tc::start_sandbox_process(tc::create_sandbox_identity(), false, TC_BROKER_PROGRAM, {}, session.path(),
                                         {}, true);
  const auto status = child->wait(60s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

}  // namespace
