#include "tc/proxy_request.hpp"

#include <stdexcept>

#include "tc/local_worker.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/secret.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"

namespace tc {
namespace {

[[noreturn]] void fail(const char* sentence) { throw std::runtime_error(sentence); }

// Fields that belong to one hop and never go on to the app.
bool hop_by_hop(const std::string& lowered) {
  for (const char* name : {"connection", "proxy-connection", "proxy-authorization", "proxy-authenticate",
                           "keep-alive", "te", "trailer"})
    if (lowered == name) return true;
  return false;
}

// Fields the proxy reads to frame the request or to see an upgrade: the app
// must get them as the proxy read them, whatever a Connection field lists.
bool framing(const std::string& lowered) {
  return lowered == "host" || lowered == "content-length" || lowered == "transfer-encoding" || lowered == "upgrade";
}

// Without the blanks around it, as `trim` cuts them.
std::string_view trim_view(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view next_line(std::string_view head, std::size_t start, std::size_t& end) {
  end = head.find('\n', start);
  std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

ProxyRequest read_proxy_request(std::string_view head, std::string_view expected) {
  ProxyRequest request;
  std::size_t end = 0;
  const std::string_view first = next_line(head, 0, end);
  {
    std::size_t i = 0;
    std::string* words[] = {&request.method, &request.target, &request.version};
    for (std::string* word : words) {
      while (i < first.size() && (first[i] == ' ' || first[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < first.size() && first[i] != ' ' && first[i] != '\t') ++i;
      *word = std::string(first.substr(start, i - start));
    }
  }
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") fail("Invalid HTTP request.");

  struct Line {
    std::string_view text;
    std::string lowered_name;
  };
  std::vector<Line> lines;
  std::vector<std::string> listed;  // names a Connection or Proxy-Connection field lists
  while (end != std::string_view::npos) {
    const std::string_view line = next_line(head, end + 1, end);
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos || colon == 0) fail("Invalid HTTP header.");
    std::string name = ascii_lowercase(std::string(line.substr(0, colon)));
    if (name == "proxy-authorization") {
      // Compared where it lies: no copy of the credentials is made.
      request.authorized = same_secret(trim_view(line.substr(colon + 1)), expected);
      continue;
    }
    if (name == "connection" || name == "proxy-connection") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string token = ascii_lowercase(trim(std::string(value.substr(0, comma))));
        if (!token.empty()) listed.push_back(std::move(token));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
    lines.push_back({line, std::move(name)});
  }
  for (const Line& line : lines) {
    if (hop_by_hop(line.lowered_name)) continue;
    bool dropped = false;
    for (const std::string& name : listed) dropped = dropped || (name == line.lowered_name && !framing(name));
    if (dropped) continue;
    const std::size_t colon = line.text.find(':');
    request.kept_lines.append(line.text);
    request.kept_lines += "\r\n";
    request.fields.emplace_back(std::string(line.text.substr(0, colon)), trim(std::string(line.text.substr(colon + 1))));
  }
  return request;
}

LocalRoute route_of(const ProxyRequest& request) {
  LocalRoute route;
  route.tunnel = request.method == "CONNECT";
  std::string target = route.tunnel ? "https://" + request.target : request.target;
  // A browser's network library names a WebSocket's address as the page did
  // ("ws://host:port/path") in the handshake it sends through the proxy.
  if (!route.tunnel && target.size() > 5 && ascii_lowercase(target.substr(0, 5)) == "ws://" &&
      asks_websocket(request))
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

bool asks_websocket(const ProxyRequest& request) {
  const std::string lowered = ascii_lowercase(request.kept_lines);
  return lowered.size() >= 20 && lowered.find("upgrade: websocket\r\n") != std::string::npos;
}

std::string app_request_head(const ProxyRequest& request, std::string_view path) {
  return request.method + " " + std::string(path) + " " + request.version + "\r\n" + request.kept_lines +
         (asks_websocket(request) ? "Connection: Upgrade" : "Connection: close");
}

}  // namespace tc
