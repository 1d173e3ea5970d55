// The target connector: a pending proxy connection whose destination is
// known is brought there. A TCP destination gets an SSH "direct-tcpip" relay
// on a live session of the forwarder's pool; once the channel is open the
// client socket is handed to the relay, which carries the bytes from then
// on. A relay that fails for a session reason (not started, session gone,
// timed out) is tried once more on a fresh session.
//
// A connection of a proxy in this process may come as an end of a local
// pair instead of a socket; the relay takes that end the same way.
//
// The relay request moves between the control queue (sessions, the
// connection, failures) and the session's reactor queue (open, attach,
// cancel). A reactor is reached only from the control-queue task that found
// its session alive, so the task lands on its queue before any close.
#include "channels/relay.h"
#include "helper_client/socket_services.h"
#include "proxy_record.hpp"
#include "runtime/local_pair.h"
#include "runtime/log.h"
#include "runtime/pool_record.hpp"
#include "runtime/session_hooks.h"
#include "tovelssh/trb1.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <cstring>
#include <new>

struct TovelSSHRelayRequest {
  TovelSSHSessionWaiter waiter;
  TovelSSHForwarder* forwarder;
  TovelSSHSessionPool* pool;
  TovelSSHHandle connection;
  TovelSSHProxyTarget target;
  bool socket_target;
  bool retry_allowed;
  TovelSSHHandle session;
  SSHReactor* reactor;
  TovelSSHHandle relay;
  uint32_t outcome;
  int32_t reason;
  TovelSSHError error;
  void* error_storage;
  int socket;
  TovelSSHLocalEnd* local;  // moved out of the connection when it is taken
  uint64_t attach_number;
  uint64_t route_id;
};

namespace {

constexpr char kOriginator[] = "127.0.0.1";
constexpr uint64_t kOpenTimeoutMs = 10000;

TovelSSHConnector* connector_of(const TovelSSHRelayRequest* request) {
  return request->forwarder->connector;
}

bool still_wanted(const TovelSSHRelayRequest* request) {
  return request->forwarder->active &&
         tovelsshpriv_proxy_connection_pending(connector_of(request), &request->connection);
}

void set_error(TovelSSHRelayRequest* request, const TovelSSHError* error) {
  std::free(request->error_storage);
  request->error_storage = nullptr;
  tovelsshpriv_error_copy(&request->error, error, &request->error_storage);
}

void done(TovelSSHRelayRequest* request) {
  TovelSSHForwarder* forwarder = request->forwarder;
  TovelSSHSessionPool* pool = request->pool;
  std::free(request->error_storage);
  if (request->local != nullptr) tovelsshpriv_local_close(request->local);
  delete request;
  tovelsshpriv_forwarder_release(forwarder);
  tovelsshpriv_session_pool_release(pool);
}

TovelSSHRelayTarget relay_target(const TovelSSHRelayRequest* request) {
  const TovelSSHProxyTarget& target = request->target;
  if (request->socket_target) {
    return TovelSSHRelayTarget{TOVELSSH_RELAY_UNIX_SOCKET, target.path, target.path_length, 0};
  }
  return TovelSSHRelayTarget{TOVELSSH_RELAY_TCP, target.connect.host, target.connect.length,
                             target.connect.port};
}

// The session the request opened its relay on, while it lives.
SSHReactor* live_reactor(TovelSSHRelayRequest* request) {
  SSHReactor* reactor = tovelsshpriv_session_pool_session(request->pool, &request->session);
  return reactor == request->reactor ? reactor : nullptr;
}

struct RelayCancel {
  SSHReactor* reactor;
  TovelSSHHandle relay;
};

void cancel_task(void* context) {
  auto* cancel = static_cast<RelayCancel*>(context);
  tovelsshpriv_relay_cancel(cancel->reactor, &cancel->relay);
  delete cancel;
}

// Gives up an opened relay whose connection no longer wants it. A session
// that is gone took its channels with it.
void cancel_relay(TovelSSHRelayRequest* request) {
  SSHReactor* reactor = live_reactor(request);
  if (reactor == nullptr) return;
  auto* cancel = new (std::nothrow) RelayCancel{reactor, request->relay};
  if (cancel == nullptr) {
    tovelsshpriv_session_pool_close_session(request->pool, &request->session);
    return;
  }
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), cancel, cancel_task);
}

void session_ready(void* user, const TovelSSHError* error);

void fail_with(TovelSSHRelayRequest* request) {
  // A session that failed to open a channel in time (or at all) is replaced
  // once: the connection may not have sent a byte yet.
  const TovelSSHError& error = request->error;
  const bool session_reason =
      error.domain == TOVELSSH_ERROR_DOMAIN_SSH &&
      (error.code == TOVELSSH_SSH_NO_SESSION || error.code == TOVELSSH_SSH_NOT_STARTED ||
       error.code == TOVELSSH_SSH_TIMEOUT);
  if (session_reason && request->retry_allowed && still_wanted(request)) {
    tovelsshpriv_log(3, TOVELSSH_LOG_PROGRESS,
                     "Retrying an SSH relay on a fresh session after: %{public}.*s",
                     static_cast<int>(error.message_length), error.message);
    tovelsshpriv_session_pool_close_session(request->pool, &request->session);
    request->retry_allowed = false;
    request->session = TovelSSHHandle{};
    request->reactor = nullptr;
    tovelsshpriv_session_pool_acquire(request->pool, &request->waiter, session_ready, request);
    return;
  }
  if (request->socket_target && error.domain == TOVELSSH_ERROR_DOMAIN_SSH &&
      error.code == TOVELSSH_SSH_CHANNEL_REJECTED &&
      (error.channel_reason == 3 || error.channel_reason == 1)) {
    // The server has no streamlocal channels (reason 3, unknown channel
    // type), or does not allow them (reason 1, as OpenSSH answers with
    // AllowStreamLocalForwarding off): bridges serve its sockets.
    request->pool->services.refuses_streamlocal = true;
    tovelsshpriv_proxy_connection_streamlocal_refused(request->forwarder, &request->connection,
                                                      &request->target);
    done(request);
    return;
  }
  if (request->socket_target && error.domain == TOVELSSH_ERROR_DOMAIN_SSH &&
      error.code == TOVELSSH_SSH_NOTHING_LISTENING && error.channel_reason == 2) {
    // OpenSSH also answers "connect failed" when its configuration refuses
    // streamlocal forwarding. A bridge tells the two apart: it reaches a
    // socket that listens, and reports one that does not.
    tovelsshpriv_socket_bridge_connect_after_refusal(request->forwarder, &request->connection,
                                                     &request->target);
    done(request);
    return;
  }
  tovelsshpriv_proxy_connection_report_failure(request->forwarder, &request->connection,
                                               &request->target, &error);
  done(request);
}

void open_failed_task(void* context) {
  auto* request = static_cast<TovelSSHRelayRequest*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  TovelSSHError error;
  void* storage = nullptr;
  TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NOT_STARTED, "Could not start opening an SSH channel.");
  error.underlying_code = request->reason;
  set_error(request, &error);
  std::free(storage);
  fail_with(request);
}

void open_task(void* context) {
  auto* request = static_cast<TovelSSHRelayRequest*>(context);
  SSHReactor* reactor = request->reactor;
  const TovelSSHRelayTarget target = relay_target(request);
  TovelSSHHandle relay{};
  // Once the open has started the request belongs to its channel result.
  int rc = tovelsshpriv_relay_open(reactor, &relay, request, &target, kOriginator,
                                   sizeof kOriginator - 1, 0, kOpenTimeoutMs);
  if (rc != 0) {
    request->reason = rc;
    tovelsshpriv_queue_async(request->pool->queue, request, open_failed_task);
  }
}

void open_relay_now(TovelSSHRelayRequest* request) {
  TovelSSHError error{};
  SSHReactor* reactor =
      tovelsshpriv_session_pool_live_session(request->pool, &request->session, &error);
  if (reactor == nullptr) {
    set_error(request, &error);
    fail_with(request);
    return;
  }
  if (!still_wanted(request)) {
    tovelsshpriv_proxy_connection_fail(connector_of(request), &request->connection,
                                       TOVELSSH_PROXY_NOT_ALLOWED);
    done(request);
    return;
  }
  request->reactor = reactor;
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), request, open_task);
}

void session_ready(void* user, const TovelSSHError* error) {
  auto* request = static_cast<TovelSSHRelayRequest*>(user);
  if (error != nullptr && error->domain != TOVELSSH_ERROR_DOMAIN_NONE) {
    // No session could be had: retrying would only ask for one again.
    set_error(request, error);
    request->retry_allowed = false;
    fail_with(request);
    return;
  }
  open_relay_now(request);
}

void attached_task(void* context) {
  auto* request = static_cast<TovelSSHRelayRequest*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  done(request);
}

void attach_task(void* context) {
  auto* request = static_cast<TovelSSHRelayRequest*>(context);
  const TovelSSHRelayTarget target = relay_target(request);
  TovelSSHLocalEnd* local = request->local;
  request->local = nullptr;  // the relay's from here on, whatever the outcome
  int rc = local != nullptr
               ? tovelsshpriv_relay_attach_local(request->reactor, &request->relay, local,
                                                 request->attach_number, request->route_id,
                                                 target.kind, target.name, target.length, target.port)
               : tovelsshpriv_relay_attach(request->reactor, &request->relay, request->socket,
                                           request->attach_number, request->route_id, target.kind,
                                           target.name, target.length, target.port);
  if (rc != 0) {
    tovelsshpriv_log(3, TOVELSSH_LOG_FAILURE, "Failed to attach an SSH proxy relay (code %{public}d)",
                     rc);
  }
  tovelsshpriv_queue_async(request->pool->queue, request, attached_task);
}

// The connection's socket (or -1 when it was no longer there), or
// TOVELSSH_LOCAL_END_SOCKET for the local end the request already holds.
void socket_taken(void* argument, int socket) {
  auto* request = static_cast<TovelSSHRelayRequest*>(argument);
  const bool handed = request->local != nullptr ? socket == TOVELSSH_LOCAL_END_SOCKET : socket >= 0;
  SSHReactor* reactor = handed ? live_reactor(request) : nullptr;
  if (reactor != nullptr) {
    uint64_t& counter = request->pool->services.relay_attach_counter;
    request->attach_number = counter;
    counter += 1;
    if (counter == 0) counter = 1;
    request->socket = socket;
    request->route_id = request->forwarder->route_id;
    tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), request, attach_task);
    return;
  }
  if (socket >= 0) ::close(socket);
  cancel_relay(request);
  done(request);
}

void opened(TovelSSHRelayRequest* request) {
  if (still_wanted(request)) {
    TovelSSHProxyConnection* slot =
        tovelsshpriv_proxy_connection_get(connector_of(request), &request->connection);
    if (slot != nullptr && slot->local != nullptr) {
      request->local = slot->local;
      slot->local = nullptr;
    }
    tovelsshpriv_proxy_connection_take(connector_of(request), &request->connection, socket_taken,
                                       request);
    return;
  }
  cancel_relay(request);
  tovelsshpriv_proxy_connection_fail(connector_of(request), &request->connection,
                                     TOVELSSH_PROXY_NOT_ALLOWED);
  done(request);
}

void result_task(void* context) {
  auto* request = static_cast<TovelSSHRelayRequest*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  TovelSSHError error;
  void* storage = nullptr;
  const uint32_t reason = static_cast<uint32_t>(request->reason);
  switch (request->outcome) {
    case TOVELSSH_RELAY_OPENED:
      opened(request);
      return;
    case TOVELSSH_RELAY_REFUSED:
      if (reason == 2 && (request->socket_target || request->target.loopback)) {
        TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NOTHING_LISTENING, "Nothing is listening at the destination.");
      } else {
        tovelsshpriv_error_ssh_format(&error, &storage, TOVELSSH_SSH_CHANNEL_REJECTED,
                                      "The SSH server refused the channel: %s.",
                                      tovelsshpriv_channel_refusal_words(reason));
      }
      error.channel_reason = reason;
      break;
    case TOVELSSH_RELAY_TIMED_OUT:
      TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_TIMEOUT,
                         "The remote server took too long to open the channel.");
      break;
    case TOVELSSH_RELAY_CANCELLED:
      TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_CANCELLED, "The SSH operation was cancelled.");
      break;
    default:
      TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NO_SESSION, "The SSH session is no longer available.");
      break;
  }
  set_error(request, &error);
  std::free(storage);
  fail_with(request);
}

}  // namespace

void tovelsshpriv_proxy_connection_channel_result(void* proxy_connection, TovelSSHHandle relay,
                                                  uint32_t outcome, int32_t reason) {
  auto* request = static_cast<TovelSSHRelayRequest*>(proxy_connection);
  request->relay = relay;
  request->outcome = outcome;
  request->reason = reason;
  tovelsshpriv_queue_async(request->pool->queue, request, result_task);
}

void tovelsshpriv_proxy_connection_open_relay(TovelSSHForwarder* forwarder,
                                              const TovelSSHHandle* connection,
                                              const TovelSSHProxyTarget* target) {
  tovelsshpriv_queue_assert(forwarder->queue);
  auto* request = new (std::nothrow) TovelSSHRelayRequest{};
  if (request == nullptr) {
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection,
                                       TOVELSSH_PROXY_GENERAL_FAILURE);
    return;
  }
  request->forwarder = forwarder;
  request->pool = forwarder->pool;
  request->connection = *connection;
  request->target = *target;
  request->socket_target = target->kind == TOVELSSH_TARGET_SOCKET;
  request->retry_allowed = true;
  request->socket = -1;
  tovelsshpriv_forwarder_hold(forwarder);
  tovelsshpriv_session_pool_hold(request->pool);
  tovelsshpriv_session_pool_acquire(request->pool, &request->waiter, session_ready, request);
}

void tovelsshpriv_proxy_connection_connect(TovelSSHForwarder* forwarder,
                                           const TovelSSHHandle* connection,
                                           const TovelSSHProxyTarget* target) {
  tovelsshpriv_queue_assert(forwarder->queue);
  TovelSSHConnector* connector = forwarder->connector;
  switch (target->kind) {
    case TOVELSSH_TARGET_TCP:
      tovelsshpriv_proxy_connection_open_relay(forwarder, connection, target);
      return;
    case TOVELSSH_TARGET_SOCKET:
      if (!forwarder->active) break;
      if (!tovelsshpriv_socket_target_path_valid(target->path,
                                                 static_cast<size_t>(target->path_length))) {
        TovelSSHError error;
        TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_SOCKET_PATH,
                              "The remote Unix socket path is invalid.", 0);
        tovelsshpriv_proxy_connection_report_failure(forwarder, connection, target, &error);
        return;
      }
      tovelsshpriv_proxy_connection_connect_socket(forwarder, connection, target);
      return;
    default:
      break;
  }
  tovelsshpriv_proxy_connection_fail(connector, connection, TOVELSSH_PROXY_NOT_ALLOWED);
}

namespace {

// Why a connection could not be made, for the page that explains it.
uint8_t failure_of(bool socket_target, const TovelSSHError* error) {
  if (socket_target && error->message != nullptr) {
    // The helper's words for a socket outside its allowlists ("socket is not
    // on a safe allowlist", "socket is not on the allowlist") and for a path
    // through a link it does not follow, whatever the domain it reports them in.
    // The link refusals first: the path they name may hold any words.
    const std::string_view text(error->message, error->message_length);
    if (text.find(TOVELSSH_REFUSAL_SYSTEM_FOLDER_LINK) != std::string_view::npos)
      return TOVELSSH_FAILURE_SYSTEM_FOLDER_LINK;
    if (text.find(TOVELSSH_REFUSAL_SYMBOLIC_LINK) != std::string_view::npos) return TOVELSSH_FAILURE_SYMBOLIC_LINK;
    if (text.find(TOVELSSH_REFUSAL_SYSTEM_SOCKET) != std::string_view::npos) return TOVELSSH_FAILURE_SYSTEM_ALLOWLIST;
    if (text.find("not on ") != std::string_view::npos && text.find("allowlist") != std::string_view::npos)
      return TOVELSSH_FAILURE_NOT_ALLOWLISTED;
  }
  // The sudo password that root's bridge needs was not given.
  if (socket_target && error->domain == TOVELSSH_ERROR_DOMAIN_ENGINE && error->code == TOVELSSH_ENGINE_SUDO_PASSWORD)
    return TOVELSSH_FAILURE_ACCESS_NOT_GRANTED;
  if (error->domain == TOVELSSH_ERROR_DOMAIN_HOST_KEY) return TOVELSSH_FAILURE_SERVER_UNREACHABLE;
  if (error->domain != TOVELSSH_ERROR_DOMAIN_SSH) return TOVELSSH_FAILURE_CONNECTION_FAILED;
  if (!socket_target && error->channel_reason == 1) return TOVELSSH_FAILURE_FORWARDING_DENIED;
  switch (error->code) {
    case TOVELSSH_SSH_NOTHING_LISTENING:
      return TOVELSSH_FAILURE_NOTHING_LISTENING;
    case TOVELSSH_SSH_TIMEOUT:
      return TOVELSSH_FAILURE_TIMED_OUT;
    // No session: it could not be made (no connection, no handshake, no
    // sign-in) or it went away and another could not be had.
    case TOVELSSH_SSH_SETUP:
    case TOVELSSH_SSH_CIPHERS:
    case TOVELSSH_SSH_HANDSHAKE:
    case TOVELSSH_SSH_HOST_KEY:
    case TOVELSSH_SSH_AUTHENTICATION:
    case TOVELSSH_SSH_SOCKET:
    case TOVELSSH_SSH_NO_SESSION:
    case TOVELSSH_SSH_PRIVATE_KEY:
      return TOVELSSH_FAILURE_SERVER_UNREACHABLE;
    default:
      return TOVELSSH_FAILURE_CONNECTION_FAILED;
  }
}

// The path without links that the helper's refusal of a link names, kept
// for the page.
void keep_real_path(TovelSSHProxyConnection* slot, const TovelSSHError* error) {
  const std::string_view text(error->message, error->message_length);
  const size_t marker = text.find(TOVELSSH_REFUSAL_REAL_PATH);
  if (marker == std::string_view::npos) return;
  std::string_view path = text.substr(marker + std::strlen(TOVELSSH_REFUSAL_REAL_PATH));
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.remove_suffix(1);
  if (path.empty() || path.front() != '/') return;
  auto* copy = static_cast<char*>(std::malloc(path.size()));
  if (copy == nullptr) return;
  std::memcpy(copy, path.data(), path.size());
  std::free(slot->real_path);
  slot->real_path = copy;
  slot->real_path_length = path.size();
}

}  // namespace

uint32_t tovelsshpriv_proxy_failure_status(const TovelSSHError* error) {
  if (error->domain != TOVELSSH_ERROR_DOMAIN_SSH) return TOVELSSH_PROXY_GENERAL_FAILURE;
  switch (error->code) {
    case TOVELSSH_SSH_TIMEOUT:
      return TOVELSSH_PROXY_HOST_UNREACHABLE;
    case TOVELSSH_SSH_NOTHING_LISTENING:
      return TOVELSSH_PROXY_REFUSED;
    case TOVELSSH_SSH_CHANNEL_REJECTED:
      return error->channel_reason == 1 ? TOVELSSH_PROXY_NOT_ALLOWED : TOVELSSH_PROXY_REFUSED;
    default:
      return TOVELSSH_PROXY_GENERAL_FAILURE;
  }
}

void tovelsshpriv_proxy_connection_report_failure(TovelSSHForwarder* forwarder,
                                                  const TovelSSHHandle* connection,
                                                  const TovelSSHProxyTarget* target,
                                                  const TovelSSHError* error) {
  tovelsshpriv_queue_assert(forwarder->queue);
  TovelSSHConnector* connector = forwarder->connector;
  if (connector == nullptr) return;
  const bool socket_target = target->kind == TOVELSSH_TARGET_SOCKET;
  const uint8_t failure = failure_of(socket_target, error);
  if (forwarder->active && tovelsshpriv_proxy_connection_pending(connector, connection)) {
    tovelsshpriv_session_pool_post_connect_failure(
        forwarder->pool, forwarder->context, target->request.host,
        static_cast<size_t>(target->request.length), target->request.port,
        socket_target ? target->path : nullptr,
        socket_target ? static_cast<size_t>(target->path_length) : 0, error);
  }
  if (socket_target && error->domain == TOVELSSH_ERROR_DOMAIN_SSH &&
      error->code == TOVELSSH_SSH_NOTHING_LISTENING) {
    tovelsshpriv_socket_service_mark_gone(forwarder->pool, target->path,
                                          static_cast<size_t>(target->path_length));
  }
  TovelSSHProxyConnection* slot = tovelsshpriv_proxy_connection_get(connector, connection);
  if (slot != nullptr && slot->state == TOVELSSH_CONNECTION_PENDING) {
    slot->failure = failure;
    if (failure == TOVELSSH_FAILURE_SYMBOLIC_LINK || failure == TOVELSSH_FAILURE_SYSTEM_FOLDER_LINK)
      keep_real_path(slot, error);
  }
  tovelsshpriv_proxy_connection_fail(connector, connection,
                                     tovelsshpriv_proxy_failure_status(error));
}
