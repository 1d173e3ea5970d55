// What the connection does with each engine event: the engine's questions
// and notices, and the completion of every request it sent.
#include <cstdio>
#include <stdexcept>

#include "tc/browser_proxy.hpp"
#include "tc/endpoints_text.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/settings.hpp"
#include "tc/ssh_connection.hpp"
#include "tc/text.hpp"
#include "tc/url.hpp"
#include "tc/worker_loop.hpp"
#include "tovelssh/ssh_errors.h"
#include "tovelssh/step_times.h"

namespace tc {
namespace {

// The engine's SSH-domain codes the worker acts on.
constexpr std::int32_t ssh_code_passphrase = 10;
constexpr std::int32_t ssh_code_nothing_listening = 17;
constexpr std::uint32_t channel_administratively_prohibited = 1;

void log_line(const std::string& text) {
  if (!text.empty()) std::fprintf(stderr, "tovel-cove-ssh: %s\n", text.c_str());
}

std::string text_of(const char* text, std::size_t length) {
  return text != nullptr ? std::string(text, length) : std::string();
}

// The packaged remote helper for the server's platform, from the folder
// "helpers" beside this program; the engine checks the name, opens the file
// and answers every request, failures included.
void provide_helper_binary(TovelSSHSessionPool* pool, const TovelSSHHelperBinaryRequest& request) {
  std::string folder;
  try {
    folder = helpers_directory().string();
  } catch (const std::exception& failure) {
    const std::string message = failure.what();
    TovelSSHError record{};
    record.domain = TOVELSSH_ERROR_DOMAIN_APPLICATION;
    record.code = 2;
    record.message = message.c_str();
    record.message_length = message.size();
    record.detail = "";
    tovelssh_fail_helper_binary(pool, request.request_id, &record);
    return;
  }
  tovelssh_answer_helper_binary(pool, request.request_id, request.platform, request.platform_length, folder.c_str());
}

// The answer to either password question: the password, or declined.
void answer_password(TovelSSHSessionPool* pool, std::uint64_t request_id, const std::optional<SecretString>& password) {
  if (!password)
    tovelssh_decline_password(pool, request_id);
  else
    tovelssh_answer_password(pool, request_id, reinterpret_cast<const std::uint8_t*>(password->data()),
                             password->size());
}

}  // namespace

void SSHConnection::handle_event(const TovelSSHEvent& event) {
  switch (event.kind) {
    case TOVELSSH_EVENT_ENDPOINTS: {
      const auto& notice = event.data.endpoints;
      endpoints = notice.available ? encode_endpoints(notice.records, static_cast<std::size_t>(notice.count))
                                   : std::string();
      if (on_endpoints) on_endpoints(endpoints);
      break;
    }
    case TOVELSSH_EVENT_SOCKET_STATE: {
      const auto& notice = event.data.socket_state;
      if (notice.present == 0 && on_socket_gone) on_socket_gone(text_of(notice.path, notice.path_length));
      break;
    }
    case TOVELSSH_EVENT_CONNECT_FAILED: {
      const auto& notice = event.data.connect_failed;
      const bool ssh = notice.error.domain == TOVELSSH_ERROR_DOMAIN_SSH;
      if (notice.socket_path_length != 0) {
        if (ssh && notice.error.code == ssh_code_nothing_listening && on_socket_gone)
          on_socket_gone(text_of(notice.socket_path, notice.socket_path_length));
      } else if (ssh && notice.error.channel_reason == channel_administratively_prohibited && on_forwarding_denied &&
                 notice.port >= 0 && notice.port <= 65535) {
        on_forwarding_denied(text_of(notice.host, notice.host_length), static_cast<std::uint16_t>(notice.port));
      }
      break;
    }
    case TOVELSSH_EVENT_HOST_KEY: {
      const auto& request = event.data.host_key;
      const auto ask = on_host_key;
      const std::string received = text_of(request.fingerprint, request.fingerprint_length);
      TovelSSHSessionPool* asking = pool;
      bool accepted = false;
      if (received.empty())
        accepted = false;
      else if (received == host_key)
        accepted = true;
      else if (ask)
        accepted = ask(host_key, received);
      if (closing) break;
      if (accepted) host_key = received;
      tovelssh_answer_host_key(asking, request.request_id, accepted);
      break;
    }
    case TOVELSSH_EVENT_SUDO_PASSWORD: {
      const auto& request = event.data.sudo_password;
      const std::string previous = error_text(request.previous_error);
      const auto ask = on_sudo_password;
      TovelSSHSessionPool* asking = pool;
      std::optional<SecretString> password;
      if (ask)
        password = ask(text_of(reinterpret_cast<const char*>(request.text), request.text_length), request.attempt,
                       previous);
      if (closing) break;  // the password wipes itself
      answer_password(asking, request.request_id, password);
      break;
    }
    case TOVELSSH_EVENT_LOGIN_PASSWORD: {
      // Asked only once the host key was trusted.
      const auto ask = on_login_password;
      TovelSSHSessionPool* asking = pool;
      std::optional<SecretString> password;
      if (ask) password = ask();
      if (closing) break;  // the password wipes itself
      answer_password(asking, event.data.login_password.request_id, password);
      break;
    }
    case TOVELSSH_EVENT_HELPER_BINARY:
      provide_helper_binary(pool, event.data.helper_binary);
      break;
    case TOVELSSH_EVENT_SESSION_LOST: {
      std::string why = error_text(event.data.session_lost.error);
      if (why.empty()) why = "The SSH connection was lost.";
      if (on_session_lost) on_session_lost(why);
      break;
    }
    default:
      break;  // withdrawn requests and unknown kinds need nothing
  }
}

void SSHConnection::complete(RequestKind kind, const std::shared_ptr<void>& state, const TovelSSHEvent& event) {
  const TovelSSHError& error = event.data.completion.error;
  const std::string message = error_text(error);
  switch (kind) {
    case RequestKind::connect:
      session_ready(std::static_pointer_cast<Connect>(state), error);
      break;
    case RequestKind::homepage:
      homepage_received(std::static_pointer_cast<Connect>(state), event);
      break;
    case RequestKind::proxy_start: {
      const auto start = std::static_pointer_cast<ProxyStart>(state);
      const int port = message.empty() && event.kind == TOVELSSH_EVENT_PROXY_STARTED
                           ? event.data.completion.result.proxy_started.port
                           : 0;
      if (start && start->started) start->started(port, message);
      break;
    }
    case RequestKind::close: {
      const auto function = std::static_pointer_cast<std::function<void()>>(state);
      if (function && *function) (*function)();
      break;
    }
    case RequestKind::list_bridges: {
      cleaning_bridges = false;
      if (closing) break;
      if (!message.empty()) {
        log_line(message);
        break;
      }
      std::vector<TovelSSHSocketBridgeInfo> bridges;
      if (event.kind == TOVELSSH_EVENT_SOCKET_BRIDGES) {
        const auto& listing = event.data.completion.result.socket_bridges;
        bridges.assign(listing.entries, listing.entries + listing.count);
      }
      const std::string exempt = home ? home->socket : home_socket;
      for (const TovelSSHSocketBridgeInfo& bridge : socket_tabs.select_stale(bridges, exempt, seconds_since_boot())) {
        const std::uint64_t tag = add_request(RequestKind::stop_bridge, nullptr);
        if (!tovelssh_stop_socket_bridge(pool, bridge.bridge_id, tag)) fail_request(tag);
      }
      break;
    }
    case RequestKind::home:
      home_found(std::static_pointer_cast<Home>(state), event);
      break;
    case RequestKind::command: {
      const auto function =
          std::static_pointer_cast<std::function<void(const CommandResult&, const std::string&)>>(state);
      if (!function || !*function) break;
      if (error.domain != TOVELSSH_ERROR_DOMAIN_NONE || event.kind != TOVELSSH_EVENT_COMMAND_RESULT) {
        (*function)(CommandResult{}, message.empty() ? "The SSH command failed." : message);
      } else {
        const auto& result = event.data.completion.result.command;
        CommandResult out;
        out.output = text_of(reinterpret_cast<const char*>(result.output), result.output_length);
        out.error_output = text_of(reinterpret_cast<const char*>(result.error_output), result.error_output_length);
        out.exit_status = result.exit_status;
        (*function)(out, std::string());
      }
      break;
    }
    case RequestKind::endpoint_icon: {
      const auto function = std::static_pointer_cast<std::function<void(const std::string&)>>(state);
      std::string bytes;
      if (!message.empty()) {
        log_line("Could not read the endpoint icon cache: " + message);
      } else if (error.domain == TOVELSSH_ERROR_DOMAIN_NONE && event.kind == TOVELSSH_EVENT_ENDPOINT_ICON &&
                 event.data.completion.result.data.found) {
        const auto& data = event.data.completion.result.data;
        bytes = text_of(reinterpret_cast<const char*>(data.data), data.length);
      }
      if (function && *function) (*function)(bytes);
      break;
    }
    case RequestKind::reconnect: {
      // Later, as every readiness step: the event's texts live until the next poll.
      const auto function = std::static_pointer_cast<std::function<void(const std::string&)>>(state);
      std::weak_ptr<SSHConnection> weak = weak_from_this();
      post_to_loop([weak, function, message] {
        const auto self = weak.lock();
        if (self && !self->closing && function && *function) (*function)(message);
      });
      break;
    }
    case RequestKind::first_answer: {
      // A proxy stopped first ends the wait with the closing error: the
      // connection is going, and what waited is no longer wanted.
      const auto function = std::static_pointer_cast<std::function<void()>>(state);
      if (message.empty() && !closing && function && *function) (*function)();
      break;
    }
    case RequestKind::store_endpoint_icon:
      if (!message.empty()) log_line("Could not cache the endpoint icon: " + message);
      break;
    default:
      log_line(message);
      break;
  }
}

void session_ready(const std::shared_ptr<Connect>& connect, const TovelSSHError& error) {
  const std::string message = error_text(error);
  const bool passphrase = error.domain == TOVELSSH_ERROR_DOMAIN_SSH && error.code == ssh_code_passphrase;
  post_to_loop([connect, message, passphrase] {
    SSHConnection& connection = *connect->connection;
    if (connection.closing) return;
    tovelssh_step_mark("worker: session ready");
    if (!message.empty()) {
      connection.passphrase_failed = passphrase;
      connect->done(message);
      return;
    }
    connection.passphrase_failed = false;
    if (connection.gateway) {
      connect->done(std::string());
      return;
    }
    try {
      connection.proxy.reset();
      connection.proxy = std::make_unique<BrowserProxy>(
          connection, [connect](int port, const std::string& failure) { browser_proxy_started(connect, port, failure); });
    } catch (const std::exception& failure) {
      connect->done(failure.what());
    }
  });
}

void browser_proxy_started(const std::shared_ptr<Connect>& connect, int port, const std::string& error) {
  post_to_loop([connect, port, error] {
    SSHConnection& connection = *connect->connection;
    if (connection.closing) return;
    connection.proxy_port = port;
    tovelssh_step_mark("worker: proxy started");
    if (!error.empty()) {
      connect->done(error);
      return;
    }
    const std::uint64_t tag = connection.add_request(RequestKind::homepage, connect);
    if (!tovelssh_read_homepage(connection.pool, tag)) connection.fail_request(tag);
  });
}

void homepage_received(const std::shared_ptr<Connect>& connect, const TovelSSHEvent& event) {
  const std::string error = error_text(event.data.completion.error);
  std::string url, source;
  bool found = false;
  if (error.empty() && event.kind == TOVELSSH_EVENT_HOMEPAGE && event.data.completion.result.homepage.found) {
    const auto& result = event.data.completion.result.homepage;
    url = text_of(result.url, result.url_length);
    source = text_of(result.source_path, result.source_path_length);
    found = true;
  }
  post_to_loop([connect, error, url, source, found] {
    SSHConnection& connection = *connect->connection;
    if (connection.closing) return;
    tovelssh_step_mark("worker: homepage read");
    if (!error.empty()) {
      connect->done(error);
      return;
    }
    if (found && !url.empty()) {
      try {
        const Address address = homepage_address(url, source);
        bool own_root = false;
        if (!address.socket.empty()) {
          const Url parsed = parse_url(address.url);
          const std::string prefix = home_pipe_prefix();
          const std::string suffix = home_socket_suffix();
          const bool own = address.socket.rfind(prefix, 0) == 0 ||
                           (address.socket.size() >= suffix.size() &&
                            address.socket.compare(address.socket.size() - suffix.size(), suffix.size(), suffix) == 0);
          own_root = parsed.path == "/" && own;
        }
        if (!own_root) {
          connection.home = address;
          connection.homepage = url;
        }
      } catch (const std::exception& failure) {
        connect->done(failure.what());
        return;
      }
    }
    connect->done(std::string());
  });
}

void home_found(const std::shared_ptr<Home>& home, const TovelSSHEvent& event) {
  const TovelSSHError& error = event.data.completion.error;
  const bool failed = error.domain != TOVELSSH_ERROR_DOMAIN_NONE;
  std::string reply;
  if (!failed && event.kind == TOVELSSH_EVENT_HELPER_REPLY) {
    const auto& data = event.data.completion.result.data;
    reply = text_of(reinterpret_cast<const char*>(data.data), data.length);
  }
  const std::string message = error_text(error);
  post_to_loop([home, failed, reply, message] {
    SSHConnection& connection = *home->connection;
    if (connection.closing) return;
    try {
      if (failed) throw std::runtime_error(message.empty() ? "The SSH request failed." : message);
      std::string text = trim(reply);
      if (text.empty()) {
        home->done(Address{}, std::string());
        return;
      }
      std::string prefix;
      if (text.size() > 8 && text.rfind("\\\\.\\pipe\\", 0) == 0) {
        text = canonical_pipe_path(text);
        if (text.rfind(home_pipe_prefix() + "1-", 0) != 0 || pipe_owner_sid(text).empty())
          throw std::runtime_error("Tovel Dunes returned an invalid pipe path.");
        prefix = "http+pipe://";
      } else {
        const std::string suffix = home_socket_suffix();
        const bool ok = text.front() == '/' && text.size() <= 4096 &&
                        text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
                        text.size() >= suffix.size() &&
                        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (!ok) throw std::runtime_error("Tovel Dunes returned an invalid socket path.");
        prefix = "http+unix://";
      }
      connection.home_socket = text;
      const std::uint64_t tag = connection.add_request(RequestKind::watch_socket, nullptr);
      if (!tovelssh_watch_socket(connection.pool, text.data(), text.size(), tag)) connection.fail_request(tag);
      const Address address = resolve_address(prefix + percent_encode(text) + "/", std::string());
      auto done = home->done;
      if (!connection.closing && done) done(address, std::string());
    } catch (const std::exception& failure) {
      home->done(Address{}, failure.what());
    }
  });
}

}  // namespace tc
