// The app on this PC that a request of the local proxy is for. Every
// request of a connection is routed this way, not only the first: a browser
// sends its next requests for the same app on a kept connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tc {

// The app a request is for.
struct LocalRoute {
  std::string host;     // lower case, as the request named it (an IPv6 literal without brackets)
  std::uint16_t port = 0;
  std::string address;  // for the broker: the port in decimal, or the pipe path
  std::string type;     // local_ipv4, local_ipv6 or local_pipe
  std::string path;     // the request target's path and query
  bool tunnel = false;  // CONNECT

  bool same_app(const LocalRoute& other) const {
    return host == other.host && port == other.port && address == other.address && type == other.type &&
           tunnel == other.tunnel;
  }
};

// Where a request of the proxy's own connection goes (its method, its target
// as sent, and whether it asks to switch protocols): a loopback port of this
// PC or a pipe app, named by an http URL, or a ws URL in a request that asks
// to switch (a WebSocket handshake). Throws the URL and pipe-name sentences,
// "Named pipe apps use HTTP on port 80." or "This window can only connect to
// apps on this PC.".
LocalRoute route_of(std::string_view method, std::string_view target, bool upgrade);

}  // namespace tc
