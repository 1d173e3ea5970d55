// Reaching named pipes of this PC: real pipe servers (the probe's listen mode,
// as root or as a test user), real peer credentials, and activation through
// the task store.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "tc/pipe_access.hpp"
#include "tc/settings.hpp"
#include "tc/test/process.hpp"
#include "tc/text.hpp"

namespace {

using namespace std::chrono_literals;

// Tests that need a second account look this one up at run time and skip where it is absent.
constexpr char test_user[] = "tovelcove-t1";

// Empty unless this process is root, since only root can give a socket file to another account and
// run a server under that account's uid. Empty too where the account does not exist, so a caller
// must check before it uses the uid.
std::optional<uid_t> test_user_id() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* entry = ::getpwnam(test_user);
  if (!entry) return std::nullopt;
  return entry->pw_uid;
}

// A private data folder and runtime folder for each test.
class PipeAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only variables that are set get saved. TearDown unsets both and then puts back what is here,
    // so one that was unset before the test is unset again after it.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"})
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    std::filesystem::create_directories(temp_ / "run");
    std::filesystem::permissions(temp_ / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    std::string path;
    // Asked for only once both variables point into temp_, so that the tests do not write to the
    // list of the account that runs them. A failure here skips the test's body, but TearDown still
    // restores the environment.
    ASSERT_TRUE(tc::user_pipe_allowlist_path(path, nullptr));
    allowlist_ = path;
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_DATA_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Replaces the whole list, one pipe name to a line. The temporary stream closes at the end of
  // its statement, so the text is on disk before a connection reads it.
  void allow(const std::string& pipes) {
    std::filesystem::create_directories(allowlist_.parent_path());
    std::ofstream(allowlist_) << pipes;
  }

  std::string socket_path(const std::string& pipe) const { return (tc::pipe_directory() / pipe.substr(9)).string(); }

  // Starts a pipe server and waits until it listens.
  std::unique_ptr<tc::test::Child> serve(const std::string& pipe, uid_t file_owner, uid_t server,
                                         const char* mode = "serve", int backlog = 16) {
    tc::test::ChildOptions options;
    options.pipe_stdout = true;
    auto child = std::make_unique<tc::test::Child>(
        std::vector<std::string>{TC_SANDBOX_PROBE, "listen", socket_path(pipe), std::to_string(file_owner),
                                 std::to_string(server), std::to_string(backlog), mode},
        options);
    // Blocks until the server reports, since a connection tried earlier could find no socket and
    // fail for the wrong reason. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    std::string line;
    EXPECT_TRUE(child->read_line(line));
    EXPECT_EQ(line, "listening");
    return child;
  }

  // Connects and returns "hello" or the refusal.
  std::string reach(const std::string& pipe, bool* missing = nullptr) {
    char error[tc::pipe_error_capacity] = {};
    const int fd = tc::connect_allowed_pipe(pipe.c_str(), allowlist_.c_str(), error, missing);
    if (fd < 0) return error;
    char buffer[16] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    // The last byte, the greeting's line end, is dropped: six bytes read give the five of "hello".
    // End of file or a read error gives "nothing read", which matches no expected answer.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n) - 1) : "nothing read";
  }

  tc::test::TempDir temp_;
  std::filesystem::path allowlist_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(PipeAccess, ListedPipesOfTheUserConnectAndOthersAreRefused) {
  allow("\\\\.\\pipe\\user-app\n\\\\.\\pipe\\STALE-app\n");
  auto server = serve("\\\\.\\pipe\\user-app", ::geteuid(), ::geteuid());
  // Prefix and name differ in case from both the list and the socket file, and still lead to the
  // same server.
  EXPECT_EQ(reach("\\\\.\\PIPE\\User-App"), "hello");
  EXPECT_EQ(reach("\\\\.\\pipe\\other-app"), tc::pipe_not_allowed_message);
  // This name is not listed either, yet the answer is about its character: that check comes before
  // the list. A slash would otherwise act as a separator in the socket's path.
  EXPECT_EQ(reach("\\\\.\\pipe\\bad/name"), tc::pipe_character_message);

  // Whether a pipe is present also shows on the bare allowlist check.
  char error[tc::pipe_error_capacity] = {};
  EXPECT_TRUE(tc::pipe_is_allowlisted("\\\\.\\pipe\\user-app", allowlist_.c_str(), error)) << error;
  EXPECT_FALSE(tc::pipe_is_allowlisted("\\\\.\\pipe\\other-app", allowlist_.c_str(), error));
  EXPECT_STREQ(error, tc::pipe_not_allowed_message);
}

TEST_F(PipeAccess, TheServerMustBeWhoThePipeNameSays) {
  const auto other = test_user_id();
  if (!other) GTEST_SKIP() << "needs root and the test user " << test_user << " (scripts/test-users)";
  const uid_t root = 0;
  // S-1-22-1 followed by a uid is the SID form for a Unix account: uid 1001 gives .s-1-22-1-1001.
  const std::string other_suffix = ".s-1-22-1-" + std::to_string(*other);
  struct Case {
    std::string pipe;
    uid_t file_owner, server;
    std::string expected;
  };
  // The client is root here. A name without a suffix needs a server of the client's own account,
  // and a name with one needs the account it states, where S-1-5-18 stands for root. In the last
  // case root serves, but the socket file belongs to the other account, which is enough for a
  // refusal.
  const Case cases[] = {
      {"\\\\.\\pipe\\plain-other", *other, *other,
       "Named pipes without another account's identity must run as the current user."},
      {"\\\\.\\pipe\\named" + other_suffix, *other, *other, "hello"},
      {"\\\\.\\pipe\\claims" + other_suffix, root, root, "The named pipe owner does not match the SID in its name."},
      {"\\\\.\\pipe\\system.s-1-5-18", root, root, "hello"},
      {"\\\\.\\pipe\\planted", *other, root,
       "The named pipe allows another principal to create servers or change its identity."},
  };
  // Every pipe is listed, so a refusal below comes from the identity checks and not from the list.
  std::string list;
  for (const Case& c : cases) list += c.pipe + "\n";
  allow(list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipe);
    auto server = serve(c.pipe, c.file_owner, c.server);
    EXPECT_EQ(reach(c.pipe), c.expected);
  }
}

TEST_F(PipeAccess, AServerWithPrivilegesTheUserLacksNeedsAnOwnerSuffix) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server with more capabilities than its client";
  allow("\\\\.\\pipe\\privileged-app\n");
  auto server = serve("\\\\.\\pipe\\privileged-app", 0, 0);
  // The client has to be a process of its own with fewer capabilities than the server. Called from
  // this process, reach() gets "hello" from a server of the same uid, as the first test shows.
  const auto result = tc::test::run_command({TC_SANDBOX_PROBE, "connect", "\\\\.\\pipe\\privileged-app", allowlist_.string()});
  EXPECT_EQ(result.out,
            "An elevated pipe server must end its pipe name with its owner's SID, such as .s-1-5-32-544.\n")
      << result.err;
}

TEST_F(PipeAccess, AnAbsentPipeIsStartedThroughItsRegisteredTask) {
  const std::string pipe = "\\\\.\\pipe\\on-demand";
  allow(pipe + "\n");
  const tc::platform::TaskStore store(tc::activation_task_store());
  tc::platform::TaskDefinition task;
  task.path = "\\Tovel Tests\\On Demand";
  task.user = tc::process_user_sid();
  task.run_level = "least";
  task.logon_type = "interactive";
  task.program = TC_SANDBOX_PROBE;
  // The same arguments serve() passes, but in the mode "once", so that the task can end by itself
  // after one connection.
  task.arguments = {"listen", socket_path(pipe), std::to_string(::geteuid()), std::to_string(::geteuid()), "16", "once"};
  store.register_task(task);
  // Each row is a pipe name, a tab and a task path. The row of another pipe comes first and ends
  // in CR LF, so the look-up has to go past it and cope with both line ends.
  std::ofstream(tc::activation_directory() / "activations.tsv") << "\\\\.\\pipe\\other\t\\Other\r\n"
                                                                << pipe << "\t" << task.path << "\n";
  EXPECT_EQ(reach(pipe), "hello");
  // The task ran once and ended after its one connection.
  EXPECT_TRUE(tc::test::wait_until([&] { return store.state(task.path) == tc::platform::TaskState::ready; }));
}

TEST_F(PipeAccess, ActivationRefusesTasksAndRegistrationsItCannotTrust) {
  const std::string pipe = "\\\\.\\pipe\\never-there";
  allow(pipe + "\n");
  const tc::platform::TaskStore store(tc::activation_task_store());
  tc::platform::TaskDefinition task;
  task.path = "\\Elevated";
  task.user = tc::process_user_sid();
  // This alone makes the task unfit for activation: its user and logon type are those of the task
  // that starts in the test above.
  task.run_level = "highest";
  task.logon_type = "interactive";
  task.program = "/bin/true";
  store.register_task(task);
  const auto registrations = tc::activation_directory() / "activations.tsv";
  struct Case {
    std::string rows;
    std::string expected;
    bool group_writable = false;
  };
  // The last row repeats the first and differs only in the file's mode. Its other message shows
  // that the file's permissions are checked before the task is looked at. System error 2 is
  // ENOENT.
  const Case cases[] = {
      {pipe + "\t\\Elevated\n", "Named pipe activation requires a non-elevated interactive task for the current user."},
      {pipe + "\t\\Missing\n", "Could not activate task \\Missing (system error 2)."},
      {pipe + "\tno-leading-backslash\n", "Task activation requires an absolute task path."},
      {pipe + "\t\\Elevated\n", "Named pipe allowlist is writable by another principal.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    std::filesystem::remove(registrations);
    // A new file's mode depends on the umask, so it is set explicitly afterwards: a umask of 002
    // would otherwise leave the first three cases group-writable too.
    std::ofstream(registrations) << c.rows;
    ::chmod(registrations.c_str(), c.group_writable ? 0660 : 0600);
    EXPECT_EQ(reach(pipe), c.expected);
  }
}

TEST_F(PipeAccess, APipeThatNeverAppearsFailsAfterTheLimitAsMissing) {
  const std::string pipe = "\\\\.\\pipe\\absent-app";
  allow(pipe + "\n");
  // Starts as the opposite of the expected value, so the check below passes only if the call sets
  // it.
  bool missing = false;
  EXPECT_EQ(reach(pipe, &missing), "The named pipe app is unavailable (system error 2).");
  EXPECT_TRUE(missing);
}

TEST_F(PipeAccess, APipeThatStaysBusyFailsAfterTheLimitAsPresent) {
  const std::string pipe = "\\\\.\\pipe\\busy-app";
  allow(pipe + "\n");
  // With a backlog of 0, Linux still queues one connection on a Unix stream socket. The filler
  // takes that place and must stay open until reach() returns.
  auto server = serve(pipe, ::geteuid(), ::geteuid(), "stall", 0);
  // Fill the one place in the server's queue.
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path(pipe);
  // The copy checks no length: the path has to be shorter than sun_path, 108 bytes on Linux. The
  // zeroed structure supplies the terminating null.
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // Succeeds without an accept, because the kernel completes a Unix stream connection as soon as
  // it is queued.
  ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  bool missing = true;
  // Error 11 is EAGAIN, what a non-blocking connect gets from a full queue. The socket exists, so
  // the pipe counts as present and missing has to turn false.
  EXPECT_EQ(reach(pipe, &missing), "The named pipe app is unavailable (system error 11).");
  EXPECT_FALSE(missing);
  ::close(filler);
}

}  // namespace
