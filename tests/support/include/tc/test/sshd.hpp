// A private OpenSSH server on 127.0.0.1 for system tests: its own host keys,
// configuration and authorized keys in a temporary folder, on a free port.
// It needs root (sshd's privilege separation); tests skip otherwise.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tc/test/process.hpp"

namespace tc::test {

// The local accounts scripts/test-users creates (root only).
struct TestUser {
  std::string name;
  std::string password;  // empty: key logins only
};
// tovelcove-t1: password, no sudo. t2: no password. t3: sudo with password. t4: sudo without.
TestUser test_user(int number);
bool have_test_users();

// Skips the current test with a message when sshd cannot run here.
#define TC_REQUIRE_SSHD()                                            \
  do {                                                               \
    if (const auto reason = ::tc::test::SshServer::unavailable(); !reason.empty()) \
      GTEST_SKIP() << reason;                                        \
  } while (0)

// A folder with an OpenSSH build newer than the system's (bin/ssh, sbin/sshd,
// libexec/sshd-session), built once by the test run's setup from the peers
// kept beside the source; empty when there is none.
std::filesystem::path newer_openssh();
// Why there is none (a message for a skipped test), or empty.
std::string newer_openssh_unavailable();

// Skips the current test with a message when the newer sshd cannot run here.
#define TC_REQUIRE_NEWER_SSHD()                                                       \
  do {                                                                                \
    TC_REQUIRE_SSHD();                                                                \
    if (const auto reason = ::tc::test::newer_openssh_unavailable(); !reason.empty()) \
      GTEST_SKIP() << reason;                                                         \
  } while (0)

struct SshServerOptions {
  // Lines added to sshd_config (they come before the defaults, so they win:
  // sshd takes the first value of an option).
  std::vector<std::string> config;
  // Another sshd program (for example newer_openssh() / "sbin/sshd"); empty:
  // the system's.
  std::filesystem::path sshd;
  // Host keys beyond ECDSA P-256, RSA and Ed25519, as "ecdsa-384" or
  // "ecdsa-521" (type, then bits).
  std::vector<std::string> more_host_keys;
  // Signs every host key with a CA of its own and serves the certificates.
  bool host_certificates = false;
};

class SshServer {
 public:
  // Why sshd cannot run here, or empty.
  static std::string unavailable();

  explicit SshServer(const SshServerOptions& options = {});
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  ~SshServer();

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // An ECDSA P-256 client key pair made for this server, authorized for root
  // and every test user.
  std::filesystem::path client_key() const { return dir_ / "client_ecdsa"; }
  std::string client_public_key() const;
  // Adds a line to the user's authorized keys.
  void authorize(const std::string& user, const std::string& public_key_line);

  // "SHA256:..." of the server's host key of that type ("ecdsa", "rsa",
  // "ed25519", or one of the options' more_host_keys).
  std::string host_key_fingerprint(const std::string& type = "ecdsa") const;
  std::filesystem::path host_key_public(const std::string& type = "ecdsa") const;
  // The CA public key that signed the host certificates (host_certificates).
  std::filesystem::path host_ca_public() const { return dir_ / "host_ca.pub"; }

  // Runs a command on the server with the real ssh client and the client key.
  CommandResult ssh(const std::string& user, const std::string& command, const std::string& input = {}) const;
  // The ssh client's command line for that, to run as a child of one's own.
  std::vector<std::string> ssh_argv(const std::string& user, const std::string& command) const;

  // Everything sshd logged so far (it runs with -e).
  std::string log() const;
  // Waits until the log contains the text.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  void start(const SshServerOptions& options, const std::vector<std::string>& host_keys);

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  std::thread log_reader_;
  std::atomic<bool> stop_reader_{false};
  mutable std::mutex log_lock_;
  std::string log_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int free_port();

// A port on 127.0.0.1 that refuses connections for as long as this lives: it
// is held bound and never listened on, so no other process (another test's
// sshd, say) can take it meanwhile, as it could a port from free_port().
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};
// True once something accepts connections on 127.0.0.1:port.
bool port_accepts(int port);

}  // namespace tc::test
