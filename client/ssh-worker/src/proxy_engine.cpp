// The three engine calls behind the browser proxy.
#include "tc/browser_proxy.hpp"

#include <tovelssh/http_proxy.h>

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

bool start_engine_proxy(TovelSSHHTTPProxy* proxy, std::uint64_t tag) { return tovelssh_http_proxy_start(proxy, 0, tag); }

bool close_engine_proxy(TovelSSHHTTPProxy* proxy, std::uint64_t tag) { return tovelssh_http_proxy_close(proxy, tag); }

}  // namespace tc
