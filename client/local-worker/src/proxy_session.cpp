// One browser connection of the local proxy: the request head, the session's
// credentials, the target on this PC, the hand-off through the broker and the
// relay.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tc/local_failures.hpp"
#include "tc/local_worker.hpp"
#include "tc/messages.hpp"
#include "tc/pipe_access.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/http_relay.hpp"
#include "tc/pipe_rules.hpp"
#include "tc/proxy_request.hpp"
#include "tc/sandbox.hpp"
#include "tc/secret.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"
#include "tovelssh/http_message.h"
#include "tovelssh/http_proxy.h"

namespace tc {
namespace {

constexpr std::size_t head_block = 4096;
constexpr std::size_t relay_block = 32768;
constexpr int relay_idle_ms = 300000;
constexpr char disconnected[] = "Local proxy disconnected.";
constexpr char cross_site_sentence[] =
    "This web app listens on this PC only. Only pages of its own site or of this PC's other apps can send it "
    "requests; other sites can only link to it.";

[[noreturn]] void fail(const char* sentence) { throw std::runtime_error(sentence); }

void send_all(int socket, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail(disconnected);
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void set_time_limit(int socket, int option, int seconds) {
  const timeval limit{seconds, 0};
  ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit);
}

std::string challenge_answer(const std::string& challenge) {
  return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Asks the broker for the connection; the descriptor it passed, or throws
// the broker's sentence, with the kind of failure it names when it names one.
UniqueFd local_connect(const LocalProxyContext& context, const std::string& address, const char* type) {
  std::lock_guard lock(*context.channel_lock);
  Packet request{kind_of(Message::LocalConnect), 1, {address, type}};
  try {
    write_packet(*context.channel, request);
  } catch (...) {
    for (std::string& field : request.parts) wipe(field);
    throw;
  }
  for (std::string& field : request.parts) wipe(field);
  UniqueFd passed;
  Packet reply = read_packet_with_descriptor(*context.channel, passed);
  std::string sentence;
  TovelSSHFailureKind kind = TOVELSSH_FAILURE_CONNECTION_FAILED;
  const bool ready = reply.kind == kind_of(Message::Ready) && reply.parts.size() == 1;
  const bool usable = ready && reply.parts[0] == type && passed;
  if (!ready) {
    sentence = reply.parts.empty() ? "The local app is unavailable." : reply.parts[0];
    // Only the two kinds the hand-off names; anything else is a failed connection.
    if (reply.parts.size() > 1) {
      const TovelSSHFailureKind named = tovelssh_failure_from_field(reply.parts[1].data(), reply.parts[1].size());
      if (named == TOVELSSH_FAILURE_NOTHING_LISTENING || named == TOVELSSH_FAILURE_NOT_ALLOWLISTED) kind = named;
    }
  }
  for (std::string& field : reply.parts) wipe(field);
  if (!ready) throw LocalFailure(sentence, kind);
  if (!usable) fail(disconnected);
  return passed;
}

void relay_tcp(int browser, int app) {
  bool browser_open = true, app_open = true;
  char block[relay_block];
  while (browser_open || app_open) {
    pollfd watch[2];
    nfds_t count = 0;
    int browser_slot = -1, app_slot = -1;
    if (browser_open) {
      browser_slot = static_cast<int>(count);
      watch[count++] = {browser, POLLIN, 0};
    }
    if (app_open) {
      app_slot = static_cast<int>(count);
      watch[count++] = {app, POLLIN, 0};
    }
    const int ready = ::poll(watch, count, relay_idle_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (const auto& [slot, from, to, open] :
         {std::tuple{browser_slot, browser, app, &browser_open}, std::tuple{app_slot, app, browser, &app_open}}) {
      if (slot < 0 || watch[slot].revents == 0) continue;
      const ssize_t got = ::recv(from, block, sizeof block, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        ::shutdown(to, SHUT_WR);
        *open = false;
        continue;
      }
      send_all(to, std::string_view(block, static_cast<std::size_t>(got)));
    }
  }
}

// The loopback rule of the SSH proxy, for a request to an app on this PC.
bool loopback_allowed(const LocalRoute& route, std::string_view method, const TovelSSHHTTPField* fields,
                      std::size_t field_count, bool upgrade) {
  std::vector<TovelSSHRequestField> view;
  view.reserve(field_count);
  for (std::size_t i = 0; i < field_count; ++i)
    view.push_back({fields[i].name, fields[i].name_length, fields[i].value, fields[i].value_length});
  return tovelssh_loopback_request_allowed(route.host.data(), route.host.size(), route.port, method.data(),
                                           method.size(), upgrade, view.data(), view.size());
}

// Whether the head carries the session's credentials in its one
// Proxy-Authorization field (several are refused, as by the SSH proxy),
// compared where it lies: no copy of the credentials is made.
bool authorized(const TovelSSHHTTPHeadInfo& head, std::string_view expected) {
  std::size_t count = 0;
  const TovelSSHHTTPField* field = tovelssh_http_field(head.fields, head.field_count, "proxy-authorization", &count);
  return count == 1 && same_secret(std::string_view(field->value, field->value_length), expected);
}

bool has_upgrade_field(const TovelSSHHTTPHeadInfo& head) {
  return tovelssh_http_field(head.fields, head.field_count, "upgrade", nullptr) != nullptr;
}

RequestVerdict refuse(std::string answer) {
  RequestVerdict verdict;
  verdict.kind = RequestVerdict::refuse;
  verdict.answer = std::move(answer);
  return verdict;
}

RequestVerdict pass(std::string path, const LocalRoute& route) {
  RequestVerdict verdict;
  verdict.path = std::move(path);
  verdict.destination = {route.host, route.port, route.type == local_pipe};
  return verdict;
}

// A tunnel to an app on this PC gets the SSH proxy's rule for tunnels to a
// server's loopback ports: TLS passes (a page cannot forge it across
// sites), HTTP is read and each request judged by the cross-site rule, and
// anything else is refused (the connection closes), whatever protocol it
// tries to speak to the app.
void relay_tunnel(int browser, int app, const LocalRoute& route, std::string first) {
  const WipeOnExit wipe_first(first);
  int look;
  while ((look = tovelssh_tunnel_start(first.data(), first.size())) == TOVELSSH_TUNNEL_UNDECIDED) {
    char block[head_block];
    const ssize_t got = ::recv(browser, block, sizeof block, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the browser left or stayed silent
    first.append(block, static_cast<std::size_t>(got));
  }
  if (look == TOVELSSH_TUNNEL_TLS) {
    send_all(app, first);
    relay_tcp(browser, app);
    return;
  }
  if (look != TOVELSSH_TUNNEL_HTTP) return;
  // Inside a tunnel requests name the path alone and carry no credentials
  // of the proxy (the head writer drops any such field all the same).
  const RequestJudge judge = [&route](const TovelSSHHTTPHeadInfo& head, bool) {
    const std::string_view target(head.target, head.target_length);
    if (head.connect || target.empty() || target.front() != '/') return refuse(pipe_refusal_response(400));
    if (!loopback_allowed(route, head.method, head.fields, head.field_count, has_upgrade_field(head)))
      return refuse(pipe_refusal_response(403, cross_site_sentence));
    return pass(std::string(target), route);
  };
  relay_http(browser, judge, nullptr, RelayOptions{}, std::move(first), app);
}

void serve(const LocalProxyContext& context) {
  const int browser = context.client->socket;
  set_time_limit(browser, SO_SNDTIMEO, 30);
  set_time_limit(browser, SO_RCVTIMEO, 30);

  // Every request of the connection is judged alike: the session's
  // credentials, the app (the first request's; another app's request closes
  // the connection unanswered, as a kept connection that ended does, and the
  // browser sends it on a new one), and the rule of that kind of app.
  std::optional<LocalRoute> route;
  OriginCheck origin_check;
  bool owned_by_user = false;
  const RequestJudge judge = [&](const TovelSSHHTTPHeadInfo& head, bool first) {
    if (!authorized(head, *context.expected_credentials)) return refuse(challenge_answer(*context.challenge));
    context.slots->admit(*context.client);
    try {
      LocalRoute next = route_of(head.method, std::string_view(head.target, head.target_length), head.upgrade);
      if (!first) {
        if (next.tunnel) return refuse(pipe_refusal_response(400));
        if (!next.same_app(*route)) {
          RequestVerdict drop;
          drop.kind = RequestVerdict::drop;
          return drop;
        }
      } else if (next.tunnel) {
        route = std::move(next);
        RequestVerdict tunnel;
        tunnel.kind = RequestVerdict::tunnel;
        return tunnel;
      } else if (next.type == local_pipe) {
        char owner[pipe_sid_capacity];
        char error[pipe_error_capacity];
        bool owned_by_admin = false;
        if (!classify_pipe_owner(next.address.c_str(), owner, &owned_by_user, &owned_by_admin, error)) fail(error);
        origin_check = [target_owner = std::string(owner)](std::string_view origin) {
          return pipe_origin_allowed(origin, target_owner);
        };
      }
      if (first) route = next;
      const bool allowed =
          route->type == local_pipe
              ? pipe_request_allowed(head.method, head.fields, head.field_count, origin_check, owned_by_user)
              : loopback_allowed(*route, head.method, head.fields, head.field_count, has_upgrade_field(head));
      if (!allowed)
        return refuse(pipe_refusal_response(403, route->type == local_pipe ? nullptr : cross_site_sentence));
      return pass(std::move(next.path), *route);
    } catch (const std::exception& e) {
      return refuse(bad_gateway(e));
    }
  };
  const AppConnector connect = [&] { return local_connect(context, route->address, route->type.c_str()); };
  RelayOptions options;
  options.proxy_connection = true;
  // The connection takes its slot once bytes of its request have come; one
  // ended meanwhile (its time was up, or newer ones pushed it out) is done.
  char first_byte = 0;
  if (::recv(browser, &first_byte, 1, MSG_PEEK) <= 0 || !context.slots->take(*context.client)) return;
  RelayEnd ended = relay_http(browser, judge, connect, options);
  if (!ended.tunnel) return;
  const WipeOnExit wipe_rest(ended.rest);
  const UniqueFd app = local_connect(context, route->address, route->type.c_str());
  set_time_limit(app.get(), SO_SNDTIMEO, 30);
  send_all(browser, "HTTP/1.1 200 Connection Established\r\n\r\n");
  relay_tunnel(browser, app.get(), *route, std::move(ended.rest));
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) noexcept {
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference = static_cast<unsigned char>(difference | (x ^ y));
  }
  return difference == 0;
}

bool pipe_origin_allowed(std::string_view origin, const std::string& target_owner) {
  if (origin.size() < 8) return false;
  const std::string prefix = ascii_lowercase(std::string(origin.substr(0, 8)));
  if (prefix.compare(0, 7, "http://") != 0) return false;  // https origins never: a pipe app speaks http
  std::string_view rest = origin.substr(7);
  if (!rest.empty() && rest.front() == '[') return false;
  const std::size_t colon = rest.find(':');
  const std::string_view host = rest.substr(0, colon);
  if (host.empty() || host.size() > 255) return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || std::string_view("/@[]?#\\").find(c) != std::string_view::npos) return false;
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value != 80) return false;
  }
  try {
    const std::string pipe = decode_pipe_host(ascii_lowercase(std::string(host)));
    if (pipe.empty()) return false;
    char owner[pipe_sid_capacity];
    bool owned_by_user = false, owned_by_admin = false;
    if (!classify_pipe_owner(pipe.c_str(), owner, &owned_by_user, &owned_by_admin, nullptr)) return false;
    return owned_by_admin || target_owner == owner;
  } catch (const std::exception&) {
    return false;
  }
}

void serve_browser_connection(LocalProxyContext context) noexcept {
  try {
    serve(context);
  } catch (const std::exception& e) {
    try {
      send_all(context.client->socket, bad_gateway(e));
    } catch (const std::exception&) {
    }
  }
  context.slots->release(*context.client);
}

}  // namespace tc
