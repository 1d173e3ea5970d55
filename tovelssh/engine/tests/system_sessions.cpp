// Sessions through the engine's public entry points against the real OpenSSH
// sshd: the connection, the host-key check against the pin or the user, each
// way of logging in, one connection shared by concurrent callers, servers
// that misbehave before the key exchange, addresses that cannot be reached,
// and closing pools in the middle of it all.
#include "handshake.h"
#include "session_testing.hpp"
#include "tc/test/sshd.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using session_testing::Client;
using session_testing::KeyPair;
using session_testing::Outcome;
using session_testing::Settings;

// Key logins try the agent first; an agent of the developer's own must not
// take part. Cleared before any thread of the engine runs.
const bool agent_cleared = (::unsetenv("SSH_AUTH_SOCK"), true);

[[maybe_unused]] size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { TC_REQUIRE_SSHD(); }

  static Settings key_login(const tc::test::SshServer& server) {
    Settings s;
    s.port = server.port();
    s.private_key = session_testing::read_file(server.client_key());
    s.pin = server.host_key_fingerprint("ecdsa");
    return s;
  }
};

TEST_F(Sessions, PinnedHostKeyConnectsWithoutAQuestion) {
  ASSERT_TRUE(agent_cleared);
  tc::test::SshServer server;
  Client client;
  TovelSSHSessionPool* pool = client.pool(key_login(server));
  ASSERT_NE(pool, nullptr);
  Outcome done = client.connect(pool);
  EXPECT_EQ(done.kind, TOVELSSH_EVENT_DONE);
  EXPECT_EQ(done.domain, TOVELSSH_ERROR_DOMAIN_NONE) << done.message << " / " << done.detail;
  EXPECT_TRUE(client.questions.empty());
  EXPECT_EQ(tovelssh_session_pool_remote_platform(pool), 1);
  EXPECT_TRUE(client.close(pool));
}

}  // namespace
