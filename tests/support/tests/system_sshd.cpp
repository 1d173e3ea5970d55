// The fixtures themselves: other system tests rely on them.
#include <gtest/gtest.h>

#include "tc/test/sshd.hpp"

namespace {

// Logs in to an SSH server fixture and checks that input piped to a remote command returns in its
// output, with exit code 0.
TEST(SshServerFixture, AcceptsTheClientKeyAndRunsCommands) {
  TC_REQUIRE_SSHD();
  tc::test::SshServer server;
  const auto result = server.ssh("root", "cat; echo done", "hello\n");
  EXPECT_EQ(result.exit_code, 0) << result.err << server.log();
  EXPECT_EQ(result.out, "hello\ndone\n");
  EXPECT_EQ(server.host_key_fingerprint().rfind("SHA256:", 0), 0u);
  // The login as a second account runs only where test users exist.
  if (tc::test::have_test_users()) {
    const auto as_user = server.ssh(tc::test::test_user(1).name, "id -un");
    EXPECT_EQ(as_user.out, tc::test::test_user(1).name + "\n") << as_user.err;
  }
}

}  // namespace
