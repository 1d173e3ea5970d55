// The socket-target part of the target connector: a proxy connection whose
// destination is a Unix socket or named pipe on the server. The socket
// service says whether and how the path may be reached; the forwarder's
// relay-time policy decides with the socket's owner; then the connection goes
// over a direct-streamlocal relay, or through a socket bridge when the path
// needs the helper (a service address, a root socket) or the server does not
// offer streamlocal channels. A root socket under a non-root account needs a
// privileged bridge, which may need the sudo password.
#include "helper_client/socket_services.h"
#include "proxy_record.hpp"
#include "runtime/log.h"
#include "runtime/pool_record.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

// One connection's wait for the helper. It is the user pointer of the callbacks and contains the
// waiter records given to the socket services, so it has to stay at its address until the last
// callback has run and done() deletes it.
struct TovelSSHSocketRequest {
  TovelSSHSocketRequest* next = nullptr;  // the pool's root-check waiters
  TovelSSHForwarder* forwarder = nullptr;
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHHandle connection{};
  TovelSSHProxyTarget target{};
  TovelSSHAuthorizationWaiter authorization{};
  TovelSSHBridgeWaiter bridge{};
  // Copied when the authorization arrives, because bridge_started needs the access class later.
  TovelSSHSocketAuthorization answer{};
};

namespace {

using Request = TovelSSHSocketRequest;

size_t path_length(const TovelSSHProxyTarget* target) { return static_cast<size_t>(target->path_length); }

bool has_error(const TovelSSHError* error) {
  return error != nullptr && error->domain != TOVELSSH_ERROR_DOMAIN_NONE;
}

// Takes one hold on the forwarder and one on the pool, so both outlive the asynchronous steps.
// done() gives them back, and each path through the callbacks must reach it once. Null means no
// memory, with nothing held.
Request* new_request(TovelSSHForwarder* forwarder, const TovelSSHHandle* connection,
                     const TovelSSHProxyTarget* target) {
  auto* request = new (std::nothrow) Request;
  if (request == nullptr) return nullptr;
  request->forwarder = forwarder;
  request->pool = forwarder->pool;
  request->connection = *connection;
  request->target = *target;
  tovelsshpriv_forwarder_hold(forwarder);
  tovelsshpriv_session_pool_hold(request->pool);
  return request;
}

// The pointers are read out first because the request is gone before the releases, and a release
// may be the last one.
void done(Request* request) {
  TovelSSHForwarder* forwarder = request->forwarder;
  TovelSSHSessionPool* pool = request->pool;
  delete request;
  tovelsshpriv_forwarder_release(forwarder);
  tovelsshpriv_session_pool_release(pool);
}

bool pending(TovelSSHForwarder* forwarder, const TovelSSHHandle* connection) {
  return tovelsshpriv_proxy_connection_pending(forwarder->connector, connection);
}

// The relay-time policy with the socket's owner; false (the connection
// failed with 2) when it refuses.
bool policy_allows(TovelSSHForwarder* forwarder, const TovelSSHHandle* connection,
                   const TovelSSHProxyTarget* target, bool root_bridge) {
  TovelSSHSocketOwner owner{};
  tovelsshpriv_socket_owner_lookup(&owner, forwarder->pool, target->path, path_length(target));
  // The owner is looked up afresh at this moment, so the decision rests on the newest
  // authorization or running bridge.
  if (tovelsshpriv_forwarder_check_policy(forwarder->connector, connection, &owner, root_bridge)) {
    return true;
  }
  tovelsshpriv_proxy_connection_fail(forwarder->connector, connection, TOVELSSH_PROXY_NOT_ALLOWED);
  return false;
}

// Routes the connection once the way to its socket is known (or failed).
void route(TovelSSHForwarder* forwarder, const TovelSSHHandle* connection,
           const TovelSSHProxyTarget* target, const TovelSSHError* error, int32_t access_class) {
  if (has_error(error)) {
    // A missing or wrong sudo password is not final: the connection is passed on to the password
    // request instead of being reported as failed.
    if (error->domain == TOVELSSH_ERROR_DOMAIN_ENGINE && error->code == TOVELSSH_ENGINE_SUDO_PASSWORD) {
      tovelsshpriv_socket_bridge_request_password(forwarder, connection, target, error);
    } else {
      tovelsshpriv_proxy_connection_report_failure(forwarder, connection, target, error);
    }
    return;
  }
  // The answers took time, so the client may have left or the forwarder may have been stopped
  // since the connection was accepted.
  if (!pending(forwarder, connection) || !forwarder->active) {
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection, TOVELSSH_PROXY_NOT_ALLOWED);
    return;
  }
  TovelSSHSessionPool* pool = forwarder->pool;
  bool privileged = false;
  // Asked again here because a bridge may have come up while the request waited. A running bridge
  // wins over the direct relay whatever the access class says, which is why callers that found one
  // can pass class 0.
  const bool running =
      tovelsshpriv_socket_bridge_find(pool, target->path, path_length(target), nullptr, &privileged);
  if (running || access_class == TOVELSSH_SOCKET_ACCESS_SERVICE ||
      access_class == TOVELSSH_SOCKET_ACCESS_ROOT || pool->services.refuses_streamlocal) {
    // The last argument asks for a privileged bridge only when the running one is privileged;
    // without a running bridge it is false.
    tovelsshpriv_socket_bridge_connect(forwarder, connection, target, running && privileged);
    return;
  }
  tovelsshpriv_proxy_connection_open_relay(forwarder, connection, target);
}

// Last step of the root path. The bridge now runs or has failed, and route() finds it or handles
// the error, including the one for the sudo password.
void bridge_started(void* user, const TovelSSHError* error) {
  auto* request = static_cast<Request*>(user);
  route(request->forwarder, &request->connection, &request->target, error,
        request->answer.access_class);
  done(request);
}

void authorized(void* user, const TovelSSHError* error, const TovelSSHSocketAuthorization* answer);

// With the account's root flag known: a root account reaches root sockets
// itself; any other needs a privileged bridge.
void account_known(Request* request, const TovelSSHError* error) {
  // Class 0 is only a filler, since route() returns on an error before it looks at the class.
  if (has_error(error)) {
    route(request->forwarder, &request->connection, &request->target, error, 0);
    done(request);
    return;
  }
  TovelSSHSessionPool* pool = request->pool;
  // For a root account the authorization is asked again. On that second pass authorized() computes
  // root_bridge as false, because the state is now 1, so it goes on to route() and does not come
  // back here.
  if (pool->services.remote_user_state == 1) {
    tovelsshpriv_socket_authorize(pool, request->target.path, path_length(&request->target),
                                  &request->authorization, authorized, request);
    return;
  }
  // The true asks for a privileged bridge; no password is passed yet. If one is needed, the error
  // reaches route() through bridge_started.
  tovelsshpriv_socket_bridge_start(pool, request->target.path, path_length(&request->target), true,
                                   nullptr, 0, nullptr, &request->bridge, bridge_started, request);
}

// Ends the one "id -u" run for the pool and wakes all requests that queued for it.
void root_checked(void* user, const TovelSSHCommandResult* result, const TovelSSHError* error) {
  auto* pool = static_cast<TovelSSHSessionPool*>(user);
  tovelsshpriv_queue_assert(pool->queue);
  pool->services.root_check_running = false;
  TovelSSHError outcome{};
  if (has_error(error)) {
    outcome = *error;
  } else {
    // Decimal digits between white space, and a clean exit.
    const char* text = result != nullptr ? reinterpret_cast<const char*>(result->output) : nullptr;
    size_t begin = 0;
    size_t end = result != nullptr ? result->output_length : 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    // The digits must fill everything between the white space. "0\n" is trimmed to "0" and gives
    // state 1, "1000\n" gives state 0, and empty output or "uid=0" counts as no answer.
    bool digits = end > begin && result->exit_status == 0;
    bool zero = true;
    for (size_t i = begin; digits && i < end; ++i) {
      digits = text[i] >= '0' && text[i] <= '9';
      zero = zero && text[i] == '0';
    }
    if (digits) {
      pool->services.remote_user_state = zero ? 1 : 0;
    } else {
      // remote_user_state is left as it was, so a later request can run the check again.
      TOVELSSH_ERROR_SSH(&outcome, TOVELSSH_SSH_NO_SESSION, "Could not determine the remote user ID.");
    }
  }
  // A closing pool overrides even a good answer, so that no waiter starts a bridge on it.
  if (pool->close_begun) tovelsshpriv_error_closing(&outcome);
  // The list is detached before anyone is called, so a request that queues during the loop starts
  // a new list and is not lost or visited here.
  Request* waiter = pool->services.root_waiters;
  pool->services.root_waiters = nullptr;
  while (waiter != nullptr) {
    // Read before the call, because account_known may finish the request and delete it.
    Request* next = waiter->next;
    waiter->next = nullptr;
    account_known(waiter, &outcome);
    waiter = next;
  }
  // Matches the hold taken in check_account, and comes last because the loop still uses the pool.
  tovelsshpriv_session_pool_release(pool);
}

// Finds out whether the SSH account is root, asking the server once for however many requests need
// it. The state is 255 until an answer has been read, then 1 for root or 0 for another account.
void check_account(Request* request) {
  TovelSSHSessionPool* pool = request->pool;
  if (pool->services.remote_user_state != 255) {
    account_known(request, nullptr);
    return;
  }
  // Appended at the tail, so waiters are served in the order they came.
  Request** link = &pool->services.root_waiters;
  while (*link != nullptr) link = &(*link)->next;
  *link = request;
  // The request is already in the list, so the running check will wake it too.
  if (pool->services.root_check_running) return;
  pool->services.root_check_running = true;
  // Keeps the pool alive until root_checked, which gets it as its user pointer.
  tovelsshpriv_session_pool_hold(pool);
  static const char kCommand[] = "id -u";
  TovelSSHCommandRequest command{};
  command.command = kCommand;
  command.command_length = sizeof kCommand - 1;
  command.time_limit_ms = 30000;
  tovelsshpriv_session_pool_run_command(pool, &command, root_checked, pool);
}

void authorized(void* user, const TovelSSHError* error, const TovelSSHSocketAuthorization* answer) {
  auto* request = static_cast<Request*>(user);
  TovelSSHForwarder* forwarder = request->forwarder;
  if (has_error(error)) {
    route(forwarder, &request->connection, &request->target, error, 0);
    done(request);
    return;
  }
  request->answer = *answer;
  // An account whose state is still unknown (255) also counts as needing the bridge here;
  // check_account then settles it.
  const bool root_bridge = answer->access_class == TOVELSSH_SOCKET_ACCESS_ROOT &&
                           request->pool->services.remote_user_state != 1;
  // The policy comes before the account check and the bridge, so a refused connection neither runs
  // a command nor leads to a password request.
  if (!policy_allows(forwarder, &request->connection, &request->target, root_bridge)) {
    done(request);
    return;
  }
  if (root_bridge) {
    // No done() here: the request now belongs to the root check and is finished by a later
    // callback.
    check_account(request);
    return;
  }
  route(forwarder, &request->connection, &request->target, nullptr, answer->access_class);
  done(request);
}

}  // namespace

void tovelsshpriv_proxy_connection_connect_socket(TovelSSHForwarder* forwarder,
                                                  const TovelSSHHandle* connection,
                                                  const TovelSSHProxyTarget* target) {
  tovelsshpriv_queue_assert(forwarder->queue);
  TovelSSHSessionPool* pool = forwarder->pool;
  bool privileged = false;
  // Fast path: with a bridge already running for this path there is nothing to wait for, so no
  // request is allocated. The policy is still applied, with the bridge's own privilege.
  if (tovelsshpriv_socket_bridge_find(pool, target->path, path_length(target), nullptr, &privileged)) {
    if (policy_allows(forwarder, connection, target, privileged)) {
      route(forwarder, connection, target, nullptr, 0);
    }
    return;
  }
  Request* request = new_request(forwarder, connection, target);
  if (request == nullptr) {
    tovelsshpriv_proxy_connection_fail(forwarder->connector, connection, TOVELSSH_PROXY_GENERAL_FAILURE);
    return;
  }
  // An answered authorization is reused; otherwise ask (or join the asking).
  tovelsshpriv_socket_authorize(pool, target->path, path_length(target), &request->authorization,
                                authorized, request);
}

void tovelsshpriv_proxy_connection_streamlocal_refused(TovelSSHForwarder* forwarder,
                                                       const TovelSSHHandle* connection,
                                                       const TovelSSHProxyTarget* target) {
  // Goes straight to a bridge without privilege, with no new policy check or authorization.
  tovelsshpriv_socket_bridge_connect(forwarder, connection, target, false);
}

void tovelsshpriv_socket_owner_lookup(TovelSSHSocketOwner* owner, TovelSSHSessionPool* pool,
                                      const char* path, size_t length) {
  *owner = TovelSSHSocketOwner{};
  // The helper's answer is preferred because it names the owner. A running bridge is the fallback
  // and tells less.
  const TovelSSHSocketAuthorization* answer =
      tovelsshpriv_socket_service_find_authorization(pool, path, length);
  if (answer != nullptr) {
    owner->known = true;
    owner->owned_by_user = answer->owner_is_helper_user;
    owner->owned_by_root = answer->owner_is_root;
    owner->id_length = answer->owner_length;
    // The id array must have room for owner_length bytes and the terminator written after them.
    std::memcpy(owner->id, answer->owner, answer->owner_length);
    owner->id[answer->owner_length] = '\0';
    return;
  }
  bool privileged = false;
  if (tovelsshpriv_socket_bridge_find(pool, path, length, nullptr, &privileged)) {
    owner->known = true;
    // A bridge without privilege under an account not known to be root suggests the user's own
    // socket. owned_by_root and the id stay empty on this path, as a bridge does not report them.
    owner->owned_by_user = !privileged && pool->services.remote_user_state != 1;
  }
}
