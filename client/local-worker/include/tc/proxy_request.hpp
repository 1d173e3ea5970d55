// One request of a plain connection to the local proxy, as the proxy reads
// it: its credentials, the app on this PC it is for, and the head that app
// gets. Every request of a connection is read this way, not only the first:
// a browser sends its next requests for the same app on a kept connection,
// and none of them may reach the app unread or carry the proxy's own fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tc {

struct ProxyRequest {
  std::string method, target, version;
  // The fields the app may see, in order: name as sent, value without blanks
  // around it. The proxy's own fields (Proxy-Authorization, Proxy-Connection)
  // and the other hop-by-hop ones are not here.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string kept_lines;   // the same fields' lines as sent, each with its CRLF
  bool authorized = false;  // the last Proxy-Authorization matched
};

// Reads a request head (its lines without the empty one that ends it):
// the request line split at white space (further words ignored), then
// "Name: value" lines. Connection, Proxy-Connection, Keep-Alive, TE,
// Trailer, Proxy-Authenticate and the fields that a Connection field lists
// are dropped, but for the ones that frame the message or ask for an upgrade
// (Host, Content-Length, Transfer-Encoding, Upgrade), which the app needs as
// the proxy read them. Proxy-Authorization is compared with `expected` and
// dropped. Throws "Invalid HTTP request." (a version other than HTTP/1.1 or
// HTTP/1.0) or "Invalid HTTP header.".
ProxyRequest read_proxy_request(std::string_view head, std::string_view expected);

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

// Where the request goes: a loopback port of this PC or a pipe app, named by
// an http URL, or a ws URL in a WebSocket handshake. Throws
// the URL and pipe-name sentences, "Named pipe apps use HTTP on port 80." or
// "This window can only connect to apps on this PC.".
LocalRoute route_of(const ProxyRequest& request);

// The head the app gets (without the empty line that ends it): the request
// line with the path alone, the kept fields, and "Connection: Upgrade" for a
// WebSocket upgrade or "Connection: close" otherwise.
std::string app_request_head(const ProxyRequest& request, std::string_view path);

// Whether the head sent to the app asks it to switch to a WebSocket.
bool asks_websocket(const ProxyRequest& request);

}  // namespace tc
