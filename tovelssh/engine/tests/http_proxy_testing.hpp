// A session pool logged in to the sshd fixture as root, with an HTTP proxy
// on it: shared by the proxy's system tests and its benchmark.
#ifndef TOVELSSH_HTTP_PROXY_TESTING_HPP
#define TOVELSSH_HTTP_PROXY_TESTING_HPP

#include "proxy_testing.hpp"
#include "runtime/pool.h"
#include "session_testing.hpp"
#include "tc/test/sshd.hpp"

#include <tovelssh/http_proxy.h>

#include <memory>
#include <optional>
#include <string>

namespace http_proxy_testing {

struct ProxyOptions {
  int32_t auth_mode = TOVELSSH_HTTP_PROXY_AUTH_BASIC;
  std::string realm = "Test Realm";
  bool socks = false;  // a SOCKS5 front end (user "user", password "secret")
};

// One connected pool and one started proxy; everything is closed with the
// object, the proxy first.
class ProxiedServer {
 public:
  explicit ProxiedServer(const tc::test::SshServer& server, const ProxyOptions& options = {}) {
    events_ = tovelssh_event_queue_create();
    log_ = std::make_unique<proxy_testing::EventLog>(events_);
    const std::string key = session_testing::read_file(server.client_key());
    const std::string pin = server.host_key_fingerprint("ecdsa");
    TovelSSHSessionConfig config{};
    static const char kHost[] = "127.0.0.1";
    config.host = kHost;
    config.host_length = sizeof kHost - 1;
    config.port = static_cast<uint16_t>(server.port());
    static const char kRoot[] = "root";
    config.user = kRoot;
    config.user_length = sizeof kRoot - 1;
    config.auth_kind = TOVELSSH_AUTH_PRIVATE_KEY;
    config.private_key = reinterpret_cast<const uint8_t*>(key.data());
    config.private_key_length = key.size();
    config.host_key_pin = pin.data();
    config.host_key_pin_length = pin.size();
    TovelSSHError error{};
    pool_ = tovelssh_session_pool_create(events_, &config, &error);
    if (pool_ == nullptr) return;
    if (!tovelssh_session_pool_connect(pool_, 1)) return;
    auto connected = log_->completion(1);
    if (!connected || connected->domain != 0) return;
    TovelSSHHTTPProxyConfig proxy_config{};
    proxy_config.auth_mode = options.auth_mode;
    proxy_config.realm = options.realm.data();
    proxy_config.realm_length = options.realm.size();
    static const TovelSSHProxyCredentials kSocksCredentials{"user", 4, "secret", 6};
    proxy_ = options.socks ? tovelssh_socks_proxy_create(pool_, &kSocksCredentials, options.auth_mode, 0, &error)
                           : tovelssh_http_proxy_create(pool_, &proxy_config, &error);
    if (proxy_ == nullptr || !tovelssh_http_proxy_start(proxy_, 0, 2)) return;
    auto started = log_->completion(2);
    if (!started || started->domain != 0 || started->port == 0) return;
    port_ = started->port;
    user_ = started->user;
    password_ = started->password;
  }
  ~ProxiedServer() {
    if (proxy_ != nullptr && tovelssh_http_proxy_close(proxy_, 3)) log_->completion(3);
    if (pool_ != nullptr && tovelssh_session_pool_close(pool_, 4)) log_->completion(4);
    log_.reset();
    tovelssh_event_queue_free(events_);
  }
  ProxiedServer(const ProxiedServer&) = delete;
  ProxiedServer& operator=(const ProxiedServer&) = delete;

  bool ready() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  TovelSSHHTTPProxy* proxy() const { return proxy_; }
  // Begins a wait for the proxy's first answer from an app under the tag;
  // its completion, at once (nothing while it waits) or waited for.
  bool await_first_answer(uint64_t tag) { return tovelssh_http_proxy_await_first_answer(proxy_, tag); }
  std::optional<proxy_testing::SeenEvent> completion_now(uint64_t tag) { return log_->completion_now(tag); }
  std::optional<proxy_testing::SeenEvent> completion(uint64_t tag) { return log_->completion(tag); }
  // Adds credentials bound to a web origin; true once the proxy has them.
  bool add_origin_credentials(const std::string& user, const std::string& password, const std::string& origin) {
    const uint64_t tag = ++tag_;
    if (!tovelssh_http_proxy_add_origin_credentials(proxy_, user.data(), user.size(), password.data(),
                                                    password.size(), origin.data(), origin.size(), tag)) {
      return false;
    }
    auto done = log_->completion(tag);
    return done && done->domain == 0;
  }

 private:
  TovelSSHEventQueue* events_ = nullptr;
  std::unique_ptr<proxy_testing::EventLog> log_;
  TovelSSHSessionPool* pool_ = nullptr;
  TovelSSHHTTPProxy* proxy_ = nullptr;
  uint64_t tag_ = 100;
  int port_ = 0;
  std::string user_;
  std::string password_;
};

}  // namespace http_proxy_testing

#endif
