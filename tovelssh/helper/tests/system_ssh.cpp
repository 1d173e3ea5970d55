// The helper as the client uses it: uploaded over a real sshd through an exec
// channel, started over SSH as a plain test user, bridging that user's app.
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "frame_harness.hpp"
#include "tc/test/sshd.hpp"
#include "tovelssh/trb1.h"

namespace helper_test {
namespace {

// Quotes a word for the remote shell. Inside single quotes only the quote itself needs care: it
// closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. An empty
// text gives '', which is still one word.
std::string shell_word(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class OverSsh : public ::testing::TestWithParam<std::string> {
 protected:
  // Missing prerequisites skip the test, but once the test users are reported present, a missing
  // account is a failure. That assertion also guards the dereference for the sandbox.
  void SetUp() override {
    TC_REQUIRE_SSHD();
    if (!tc::test::have_test_users()) GTEST_SKIP() << "the test users are missing (scripts/test-users)";
    if (!python_available()) GTEST_SKIP() << "python3 is needed for the web app";
    if (!std::filesystem::exists(package_path(GetParam()))) GTEST_SKIP() << "no " << GetParam() << " package";
    account_ = plain_account();
    ASSERT_TRUE(account_);
    server_ = std::make_unique<tc::test::SshServer>();
    sandbox_ = std::make_unique<Sandbox>(*account_);
  }
  // Also runs after a failed assertion. installed_ is the program's path, so its parent is the
  // folder mktemp made; it can be removed locally because the server runs on this machine.
  void TearDown() override {
    if (!installed_.empty()) std::filesystem::remove_all(std::filesystem::path(installed_).parent_path());
  }

  // Keeps the client independent of the machine's own ssh setup: no config file, no password
  // prompt that could hang the test, and no stored host keys. The command is a single argument
  // that the remote shell parses, so callers must quote its words.
  std::vector<std::string> ssh_argv(const std::string& command) const {
    return {"/usr/bin/ssh", "-F", "/dev/null", "-i", server_->client_key().string(), "-p",
            std::to_string(server_->port()), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-l", account_->name, server_->host(), command};
  }

  std::optional<Account> account_;
  std::unique_ptr<tc::test::SshServer> server_;
  std::unique_ptr<Sandbox> sandbox_;
  std::string installed_;
};

TEST_P(OverSsh, UploadedAndStartedAsAPlainUserBridgesTheUsersApp) {
  // Upload: the package is the gzip-compressed program; unpack it on the server.
  const auto upload = server_->ssh(account_->name,
                                   "set -eu; d=$(mktemp -d); gzip -dc > \"$d/tovelssh-helper\"; "
                                   "chmod 0755 \"$d/tovelssh-helper\"; \"$d/tovelssh-helper\" --version; "
                                   "printf '%s\\n' \"$d/tovelssh-helper\"",
                                   read_file(package_path(GetParam())));
  ASSERT_EQ(upload.exit_code, 0) << upload.err;
  std::istringstream lines(upload.out);
  std::string version;
  std::getline(lines, version);
  // The remote script prints the version first and the path second. Storing the path in the member
  // right away lets TearDown clean up even if a check below fails.
  std::getline(lines, installed_);
  EXPECT_EQ(version, "tovelssh-helper 1");
  ASSERT_EQ(installed_.rfind("/tmp/", 0), 0u) << upload.out;

  const auto socket = sandbox_->sockets() / "app.sock";
  WebApp app(*account_, socket);
  sandbox_->write_user_allowlist(socket.string() + "\n");
  const std::string allowlist = sandbox_->user_allowlist().string();

  // This is the environment of the local ssh client and is not passed on to the remote helper, so
  // the allowlist in the sandbox has to be named on the command line.
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", sandbox_->root().string()}};
  FrameChannel bridge(ssh_argv(shell_word(installed_) + " --user-allowlist " + shell_word(allowlist) +
                               " bridge --socket " + shell_word(socket.string())),
                      env);
  const auto hello = bridge.next();
  ASSERT_TRUE(hello) << bridge.error_text();
  EXPECT_EQ(hello->type, TOVELSSH_FRAME_HELLO);
  bridge.send(TOVELSSH_FRAME_OPEN, 1);
  const auto opened = bridge.next_of(TOVELSSH_FRAME_OPENED, 1);
  ASSERT_TRUE(opened);
  bridge.send(TOVELSSH_FRAME_DATA, 1, http_get("/over-ssh"));
  std::string response;
  while (auto f = bridge.next()) {
    // Frames of other ids, such as connection-wide ones, must not end up in the response.
    if (f->id != 1) continue;
    if (f->type == TOVELSSH_FRAME_DATA) response += f->payload;
    if (f->type == TOVELSSH_FRAME_CLOSE) break;
  }
  EXPECT_EQ(http_body(response), "hello from /over-ssh");
  bridge.close_input();
  // ssh exits with the status of the remote command, so 0 here is the helper's own exit code.
  EXPECT_EQ(bridge.exit_code(), 0) << bridge.error_text();

  // The service over SSH reports the socket as the user's own.
  FrameChannel service(ssh_argv(shell_word(installed_) + " --user-allowlist " + shell_word(allowlist) + " service"),
                       env);
  ASSERT_TRUE(service.next_of(TOVELSSH_FRAME_HELLO, 0)) << service.error_text();
  service.send(TOVELSSH_FRAME_AUTHORIZE, 7, socket.string());
  const auto authorization = service.next_of(TOVELSSH_FRAME_AUTHORIZATION, 7);
  ASSERT_TRUE(authorization);
  // One class byte, then the owner's uid in decimal, for example 0x40 followed by "1000". For a
  // launchd address of the user the first byte is 0x41 instead.
  EXPECT_EQ(authorization->payload, std::string("\x40", 1) + std::to_string(account_->uid));
  service.close_input();
  EXPECT_EQ(service.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Packages, OverSsh, HELPER_HOST_PACKAGES, package_name);

}  // namespace
}  // namespace helper_test
