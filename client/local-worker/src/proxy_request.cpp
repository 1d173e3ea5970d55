#include "tc/proxy_request.hpp"

#include <stdexcept>

#include "tc/local_worker.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"

namespace tc {
namespace {

[[noreturn]] void fail(const char* sentence) { throw std::runtime_error(sentence); }

}  // namespace

LocalRoute route_of(std::string_view method, std::string_view request_target, bool upgrade) {
  LocalRoute route;
  route.tunnel = method == "CONNECT";
  std::string target = route.tunnel ? "https://" + std::string(request_target) : std::string(request_target);
  // A browser's network library names a WebSocket's address as the page did
  // ("ws://host:port/path") in the handshake it sends through the proxy.
  if (!route.tunnel && upgrade && target.size() > 5 && ascii_lowercase(target.substr(0, 5)) == "ws://")
    target.replace(0, 2, "http");
  const Url url = parse_url(target);
  route.host = ascii_lowercase(url.host);
  route.port = static_cast<std::uint16_t>(url.port);
  route.path = url.path;
  const std::string pipe = decode_pipe_host(route.host);
  if (!pipe.empty()) {
    if (route.tunnel || url.scheme != "http" || url.port != 80) fail("Named pipe apps use HTTP on port 80.");
    route.address = pipe;
    route.type = local_pipe;
    return route;
  }
  // The URL reader keeps an IPv6 literal without its brackets.
  const std::string& host = route.host;
  if (host != "localhost" && host != "127.0.0.1" && host != "::1" && host != "[::1]")
    fail("This window can only connect to apps on this PC.");
  route.address = std::to_string(url.port);
  route.type = host == "::1" || host == "[::1]" ? local_ipv6 : local_ipv4;
  return route;
}

}  // namespace tc
