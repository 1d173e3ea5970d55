// The agent client over one connection handed to the process (how a
// sandboxed worker reaches the user's agent), against a real ssh-agent.
#include "session/agent_client.h"
#include "session_testing.hpp"
#include "tovelssh/session_pool.h"
#include "tovelssh/ssh_errors.h"
#include "transport/session_record.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Drops the handed-over connection whatever the test left behind.
struct HandOver {
  explicit HandOver(int fd) { tovelssh_use_agent_connection(fd); }
  ~HandOver() { tovelssh_use_agent_connection(-1); }
};

TEST(HandedOverAgent, SignInsOfManyThreadsShareTheOneConnectionInTurn) {
  ASSERT_TRUE(session_testing::agent_cleared);
  const session_testing::Agent agent;
  const tc::test::TempDir keys;
  const auto key = session_testing::make_key(keys, "user", "ecdsa");
  ASSERT_FALSE(key.private_text.empty());
  ASSERT_TRUE(agent.add(key.path));
  const int fd = connect_unix(agent.socket());
  ASSERT_GE(fd, 0);
  const HandOver hand_over(fd);

  // Several sessions (a gateway, the server, reconnections) ask at the same
  // time; each request must get its own reply.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      TovelSSHSession* ssh = tovelsshpriv_session_new_for_keys();
      for (int round = 0; round < 20 && ssh; ++round) {
        TovelSSHAgent* connection = nullptr;
        if (tovelsshpriv_agent_connect(ssh, nullptr, 0, &connection) != 0 ||
            tovelsshpriv_agent_list_identities(ssh, connection) != 0 ||
            tovelsshpriv_agent_identity_count(connection) != 1) {
          ++failures;
        } else {
          const std::string data = "session " + std::to_string(t) + " round " + std::to_string(round);
          unsigned char* signature = nullptr;
          size_t length = 0;
          if (tovelsshpriv_agent_sign(ssh, connection, 0, "ecdsa-sha2-nistp256",
                                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), &signature,
                                      &length) != 0 ||
              length == 0)
            ++failures;
          tovelsshpriv_session_release(ssh, signature);
        }
        tovelsshpriv_agent_free(connection);
      }
      if (!ssh) ++failures;
      tovelsshpriv_session_free(ssh);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(HandedOverAgent, AConnectionLeftMidReplyIsDroppedForEverybody) {
  ASSERT_TRUE(session_testing::agent_cleared);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const HandOver hand_over(pair[0]);
  // An agent that reads the request and dies halfway through its reply.
  std::thread broken([peer = pair[1]] {
    unsigned char request[5];
    std::size_t got = 0;
    while (got < sizeof request) {
      const ssize_t n = ::recv(peer, request + got, sizeof request - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const unsigned char partial[] = {0, 0, 0, 100, 12, 0, 0};
    [[maybe_unused]] const ssize_t n = ::send(peer, partial, sizeof partial, MSG_NOSIGNAL);
    ::close(peer);
  });
  TovelSSHSession* ssh = tovelsshpriv_session_new_for_keys();
  ASSERT_NE(ssh, nullptr);
  TovelSSHAgent* first = nullptr;
  ASSERT_EQ(tovelsshpriv_agent_connect(ssh, nullptr, 0, &first), 0);
  EXPECT_EQ(tovelsshpriv_agent_list_identities(ssh, first), LIBSSH2_ERROR_AGENT_PROTOCOL);
  broken.join();
  // Another user of the same connection gets an error, not someone else's bytes.
  EXPECT_EQ(tovelsshpriv_agent_list_identities(ssh, first), LIBSSH2_ERROR_AGENT_PROTOCOL);
  tovelsshpriv_agent_free(first);
  // And there is no agent any more: with no socket configured either, key sign-in goes on without one.
  TovelSSHAgent* second = nullptr;
  EXPECT_EQ(tovelsshpriv_agent_connect(ssh, nullptr, 0, &second), LIBSSH2_ERROR_BAD_USE);
  EXPECT_EQ(second, nullptr);
  tovelsshpriv_session_free(ssh);
}

}  // namespace
