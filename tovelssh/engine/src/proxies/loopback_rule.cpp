// The proxy's cross-site rule for loopback destinations and its look at the
// start of a tunnel, offered to other proxies that carry a browser's
// requests to loopback ports, so that both roads judge a request the same
// way.
#include "tovelssh/http_proxy.h"

#include "access_check.h"
#include "http_head.h"
#include "proxy_target.h"

#include <cstring>
#include <vector>

extern "C" bool tovelssh_loopback_request_allowed(const char* host, size_t host_length, uint16_t port,
                                                  const char* method, size_t method_length, bool upgrade,
                                                  const TovelSSHRequestField* fields, size_t field_count) {
  if (host == nullptr || method == nullptr || (fields == nullptr && field_count > 0)) return false;
  if (host_length == 0 || host_length >= TOVELSSH_HOST_CAPACITY) return false;
  TovelSSHHostPort request{};
  std::memcpy(request.host, host, host_length);
  request.length = host_length;
  request.port = port;
  const TovelSSHProxyTarget target = tovelsshpriv_proxy_target_parse(request);
  if (target.kind != TOVELSSH_TARGET_TCP) return false;
  // This rule knows nothing of the machine's addresses: every literal is
  // taken as possibly its own.
  if (!tovelsshpriv_target_guarded(&target, nullptr)) return true;
  std::vector<TovelSSHHTTPField> view;
  view.reserve(field_count);
  for (size_t i = 0; i < field_count; ++i)
    view.push_back({fields[i].name, fields[i].name_length, fields[i].value, fields[i].value_length});
  const TovelSSHFetchRequest fetch{view.data(), view.size(), method, method_length, upgrade};
  // A TCP destination never needs a socket owner's policy: no facts.
  return tovelsshpriv_fetch_metadata_check(&fetch, &target, nullptr, nullptr, nullptr) == TOVELSSH_FETCH_ALLOW;
}

extern "C" int tovelssh_tunnel_start(const char* bytes, size_t length) {
  return tovelsshpriv_http_tunnel_start(bytes, length);
}
