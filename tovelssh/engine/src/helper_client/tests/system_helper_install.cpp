// Installing the remote helper through a pool against the real sshd, as the
// test users: a plain user (no sudo), a sudoer with a password and one
// without; a second request finds the first installation; a wrong sudo
// password is a password error; the pool's close removes what it installed;
// a reported path of the wrong shape is refused.
#include "helper_testing.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using helper_testing::install;
using helper_testing::Installed;
using helper_testing::login_as;
using session_testing::Client;

class HelperInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_testing::agent_cleared);
    TC_REQUIRE_SSHD();
    if (!tc::test::have_test_users()) GTEST_SKIP() << "the test users are missing (scripts/test-users)";
    ASSERT_TRUE(fs::exists(helper_testing::packages() / "tovelcove-helper-linux-x86_64-glibc.tar.gz"));
  }

  // The installed helper answers --version as the user.
  static bool runs(const tc::test::SshServer& server, const std::string& user, const std::string& path) {
    const auto result = server.ssh(user, "'" + path + "' --version");
    return result.exit_code == 0 && result.out.rfind("tovelssh-helper", 0) == 0;
  }
  // The same for an installation only root may enter (the server is this
  // machine, and the tests run as root).
  static bool runs_as_root(const std::string& path) {
    const auto result = tc::test::run_command({path, "--version"});
    return result.exit_code == 0 && result.out.rfind("tovelssh-helper", 0) == 0;
  }
};

constexpr char kRequired[] = "A sudo password is required to start the socket bridge.";

TEST_F(HelperInstall, PlainUserInstallsOnceAndTheCloseRemovesIt) {
  tc::test::SshServer server;
  Client client;
  const std::string user = tc::test::test_user(1).name;
  TovelSSHSessionPool* pool = client.pool(login_as(server, user));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);

  const Installed first = install(client, pool, false);
  ASSERT_TRUE(first.done);
  ASSERT_EQ(first.domain, TOVELSSH_ERROR_DOMAIN_NONE) << first.message;
  EXPECT_EQ(first.package_requests, 1);
  EXPECT_EQ(fs::path(first.path).filename(), "tovelssh-helper");
  EXPECT_EQ(fs::path(first.path).parent_path().parent_path().filename(), "tovelssh-helper");
  EXPECT_TRUE(runs(server, user, first.path));
  struct stat status{};
  ASSERT_EQ(::stat(fs::path(first.path).parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // Known now: no probe, no package, the same path.
  const Installed second = install(client, pool, false);
  ASSERT_TRUE(second.done);
  EXPECT_EQ(second.domain, TOVELSSH_ERROR_DOMAIN_NONE) << second.message;
  EXPECT_EQ(second.package_requests, 0);
  EXPECT_EQ(second.path, first.path);

  // No sudo rights and no password: the password error, nothing asked of sudo
  // on the server's terminal.
  const Installed sudo = install(client, pool, true);
  ASSERT_TRUE(sudo.done);
  EXPECT_EQ(sudo.domain, 1);
  EXPECT_EQ(sudo.code, 11);
  EXPECT_EQ(sudo.message, kRequired);

  ASSERT_TRUE(client.close(pool));
  EXPECT_FALSE(fs::exists(fs::path(first.path).parent_path()));
}

TEST_F(HelperInstall, SudoerWithPasswordWrongThenRight) {
  tc::test::SshServer server;
  Client client;
  const tc::test::TestUser user = tc::test::test_user(3);
  TovelSSHSessionPool* pool = client.pool(login_as(server, user.name));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);

  const Installed none = install(client, pool, true);
  ASSERT_TRUE(none.done);
  EXPECT_EQ(none.code, 11);
  EXPECT_EQ(none.message, kRequired);

  // Checked on its own: a password error at once, not an installer failure
  // (or a time-out) after sudo read the upload as further attempts.
  const auto before = std::chrono::steady_clock::now();
  const Installed wrong = install(client, pool, true, "not-the-password");
  ASSERT_TRUE(wrong.done);
  EXPECT_EQ(wrong.domain, 1);
  EXPECT_EQ(wrong.code, 11);
  EXPECT_EQ(wrong.message, "The sudo password was not accepted.");
  EXPECT_EQ(wrong.package_requests, 0);
  EXPECT_TRUE(wrong.path.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));

  const Installed right = install(client, pool, true, user.password.c_str());
  ASSERT_TRUE(right.done);
  ASSERT_EQ(right.domain, TOVELSSH_ERROR_DOMAIN_NONE) << right.message;
  const std::string uid = std::to_string(::getpwnam(user.name.c_str())->pw_uid);
  EXPECT_EQ(right.path.rfind("/run/tovelssh-helper/" + uid + "/", 0), 0u) << right.path;
  struct stat status{};
  ASSERT_EQ(::lstat(right.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_TRUE(runs_as_root(right.path));
  for (fs::path dir = fs::path(right.path).parent_path(); dir != "/run"; dir = dir.parent_path()) {
    ASSERT_EQ(::lstat(dir.c_str(), &status), 0) << dir;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << dir;
    EXPECT_EQ(status.st_uid, 0u) << dir;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << dir;
  }

  // The user's own installation beside it, from the same package.
  const Installed own = install(client, pool, false);
  ASSERT_EQ(own.domain, TOVELSSH_ERROR_DOMAIN_NONE) << own.message;
  EXPECT_TRUE(runs(server, user.name, own.path));

  // No password is kept to remove it: the close leaves it to the last helper
  // that runs from it.
  ASSERT_TRUE(client.close(pool));
  EXPECT_FALSE(fs::exists(fs::path(own.path).parent_path()));
  EXPECT_TRUE(fs::exists(right.path));
  EXPECT_EQ(tc::test::run_command({right.path, "service"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(fs::path(right.path).parent_path()));
}

TEST_F(HelperInstall, SudoerWithoutPasswordNeedsNone) {
  tc::test::SshServer server;
  Client client;
  const std::string user = tc::test::test_user(4).name;
  TovelSSHSessionPool* pool = client.pool(login_as(server, user));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);

  // A password given anyway is not used: sudo -n works.
  const Installed sudo = install(client, pool, true, "unused");
  ASSERT_TRUE(sudo.done);
  ASSERT_EQ(sudo.domain, TOVELSSH_ERROR_DOMAIN_NONE) << sudo.message;
  EXPECT_EQ(sudo.path.rfind("/run/tovelssh-helper/", 0), 0u) << sudo.path;
  EXPECT_TRUE(runs_as_root(sudo.path));
  const Installed again = install(client, pool, true);
  EXPECT_EQ(again.domain, TOVELSSH_ERROR_DOMAIN_NONE);
  EXPECT_EQ(again.path, sudo.path);

  ASSERT_TRUE(client.close(pool));
  EXPECT_FALSE(fs::exists(fs::path(sudo.path).parent_path()));
}

// How many processes run the executable at path.
int running_from(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error).string() == path) ++count;
  }
  return count;
}

TEST_F(HelperInstall, KilledClientsLeaveNoSudoInstallationOnceTheirHelpersEnd) {
  tc::test::SshServer server;
  Client client;
  const tc::test::TestUser user = tc::test::test_user(3);
  TovelSSHSessionPool* pool = client.pool(login_as(server, user.name));
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);
  const Installed sudo = install(client, pool, true, user.password.c_str());
  ASSERT_EQ(sudo.domain, TOVELSSH_ERROR_DOMAIN_NONE) << sudo.message;
  ASSERT_TRUE(client.close(pool));
  ASSERT_TRUE(fs::exists(sudo.path));

  // Two clients, each with a helper running as root from the installation
  // over its own SSH connection; then both clients die.
  std::vector<std::unique_ptr<tc::test::Child>> clients;
  for (int i = 0; i < 2; ++i) {
    tc::test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    clients.push_back(
        std::make_unique<tc::test::Child>(server.ssh_argv("root", "'" + sudo.path + "' service"), options));
    pollfd started{clients.back()->stdout_fd(), POLLIN, 0};  // the helper's first frame
    ASSERT_EQ(::poll(&started, 1, 60000), 1);
  }
  ASSERT_EQ(running_from(sudo.path), 2);
  clients[0]->kill(SIGKILL);
  ASSERT_TRUE(tc::test::wait_until([&] { return running_from(sudo.path) == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(fs::exists(sudo.path));  // still in use
  clients[1]->kill(SIGKILL);
  EXPECT_TRUE(tc::test::wait_until([&] { return !fs::exists(fs::path(sudo.path).parent_path()); },
                                   std::chrono::seconds(60)));
}

TEST_F(HelperInstall, ReportedPathOfAnotherShapeIsRefused) {
  // A server whose commands all pass through a filter that moves the
  // reported path outside the installer's own shape (the same id, but
  // through a ".." segment, or into another folder).
  tc::test::TempDir scripts;
  ::chmod(scripts.path().c_str(), 0755);
  struct Case {
    const char* what;
    const char* replacement;
  } cases[] = {
      {"through ..", "/tmp/../tmp/tovelssh-helper/\\2/tovelssh-helper"},
      {"not below a tovelssh-helper folder", "/tmp/elsewhere/\\2/tovelssh-helper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path filter = scripts / "filter";
    // The filter keeps the real report in a file of its own, so that the
    // test can take away exactly what the installer placed.
    const fs::path reports = scripts / "reports";
    std::ofstream(reports).close();
    ::chmod(reports.c_str(), 0666);
    {
      std::ofstream out(filter);
      out << "#!/bin/sh\n/bin/sh -c \"$SSH_ORIGINAL_COMMAND\" | tee -a " << reports.string() << " | sed 's#^\\(TOVELSSH_HELPER_EXECUTABLE=\\).*/\\([0-9a-f]\\{64\\}\\)/tovelssh-helper$#\\1"
          << c.replacement << "#'\n";
    }
    ::chmod(filter.c_str(), 0755);
    tc::test::SshServerOptions options;
    options.config.push_back("ForceCommand " + filter.string());
    tc::test::SshServer server(options);
    Client client;
    const std::string user = tc::test::test_user(1).name;
    TovelSSHSessionPool* pool = client.pool(login_as(server, user));
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(client.connect(pool).domain, TOVELSSH_ERROR_DOMAIN_NONE);
    const Installed refused = install(client, pool, false);
    ASSERT_TRUE(refused.done);
    EXPECT_EQ(refused.domain, 1);
    EXPECT_EQ(refused.code, 9);
    EXPECT_EQ(refused.message, "The tovelssh-helper installer did not report a valid executable path.");
    EXPECT_TRUE(refused.path.empty());
    ASSERT_TRUE(client.close(pool));
    // What the installer placed stays where it is (its path was never
    // accepted); take away that one folder only, since other tests may use
    // installations of the same account at the same time.
    std::ifstream in(reports);
    const std::string prefix = "TOVELSSH_HELPER_EXECUTABLE=";
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0)
        continue;
      const fs::path placed = fs::path(line.substr(prefix.size())).parent_path();
      ASSERT_EQ(placed.parent_path().filename(), "tovelssh-helper") << line;
      EXPECT_EQ(server.ssh(user, "rm -rf -- '" + placed.string() + "'").exit_code, 0);
    }
    std::ofstream(reports, std::ios::trunc).close();
  }
}

}  // namespace
