// The engine calls behind the browser proxy.
#include "tc/browser_proxy.hpp"

#include <tovelssh/http_proxy.h>

#include <fcntl.h>

#include <cstring>

namespace tc {

TovelSSHHTTPProxy* create_engine_proxy(TovelSSHSessionPool* pool, const SecretString& user,
                                       const SecretString& password, std::string& error) {
  TovelSSHProxyCredentials credentials{user.data(), user.size(), password.data(), password.size()};
  TovelSSHHTTPProxyConfig config{};
  config.credentials = &credentials;
  config.auth_mode = TOVELSSH_HTTP_PROXY_AUTH_BASIC;
  config.realm = browser_proxy_realm;
  config.realm_length = std::strlen(browser_proxy_realm);
  config.rewrite_authorities = 0;
  TovelSSHError failure{};
  TovelSSHHTTPProxy* proxy = tovelssh_http_proxy_create(pool, &config, &failure);
  if (proxy == nullptr)
    error = failure.message != nullptr && failure.message_length != 0
                ? std::string(failure.message, failure.message_length)
                : "Could not allocate HTTP proxy.";
  return proxy;
}

namespace {
int handed_listener = -1;
}  // namespace

void set_browser_proxy_listener(int fd) { handed_listener = fd; }

bool start_engine_proxy(TovelSSHHTTPProxy* proxy, std::uint64_t tag) {
  if (handed_listener < 0) return tovelssh_http_proxy_start(proxy, 0, tag);
  // The browser's own loopback listener, made in its network: each proxy
  // serves a copy, so that a proxy made after a reconnection serves it too.
  const int copy = ::fcntl(handed_listener, F_DUPFD_CLOEXEC, 3);
  return copy >= 0 && tovelssh_http_proxy_start_socket(proxy, copy, tag);
}

bool close_engine_proxy(TovelSSHHTTPProxy* proxy, std::uint64_t tag) { return tovelssh_http_proxy_close(proxy, tag); }

bool await_engine_proxy_answer(TovelSSHHTTPProxy* proxy, std::uint64_t tag) {
  return tovelssh_http_proxy_await_first_answer(proxy, tag);
}

}  // namespace tc
