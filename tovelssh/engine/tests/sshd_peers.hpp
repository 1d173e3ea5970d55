// The sshd peers that the transport, key-exchange and session tests run
// against: Debian's own, and a newer OpenSSH build (the first one that speaks
// the ML-KEM hybrid key exchange), for value-parameterized tests.
#ifndef TOVELSSH_SSHD_PEERS_HPP
#define TOVELSSH_SSHD_PEERS_HPP

#include "tc/test/sshd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sshd_peers {

constexpr const char* kSystem = "system";
constexpr const char* kNewer = "newer";

inline bool newer(const char* peer) { return std::strcmp(peer, kNewer) == 0; }

// Options that start the peer's sshd.
inline tc::test::SshServerOptions options(const char* peer) {
  tc::test::SshServerOptions options;
  if (newer(peer)) options.sshd = tc::test::newer_openssh() / "sbin/sshd";
  return options;
}

inline std::string name(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

}  // namespace sshd_peers

// Skips the test when the peer cannot run here.
#define TC_REQUIRE_PEER(peer)                          \
  do {                                                 \
    TC_REQUIRE_SSHD();                                 \
    if (sshd_peers::newer(peer)) TC_REQUIRE_NEWER_SSHD(); \
  } while (0)

#define TC_INSTANTIATE_FOR_PEERS(suite) \
  INSTANTIATE_TEST_SUITE_P(Sshd, suite, ::testing::Values(sshd_peers::kSystem, sshd_peers::kNewer), sshd_peers::name)

#endif
