// Session creation for a pool: at most one runs; everyone who asks for a
// session meanwhile is served by it. The steps hand over by queuing: the
// connector (or the gateway's forwarder) on the control queue, the reactor's
// construction, the handshake and user authentication on the reactor's queue,
// and the filing of the session back on the control queue.
#include "session_creation.h"

#include "crypto/crypto_util.h"
#include "handshake.h"
#include "reactor.h"
#include "runtime/log.h"
#include "tovelssh/step_times.h"
#include "runtime/pool_record.hpp"
#include "tovelssh/ssh_errors.h"
#include "transport/kex.h"
#include "userauth.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// Carries one session attempt from the first waiter to the last callback: connect, session setup,
// reactor construction, handshake, authentication, filing in the pool. Steps on the pool's queue
// and steps on the reactor's queue pass this one record along by posting tasks, so it has a single
// working owner at a time. Socket, session and reactor each change hands once on the way, and a
// failing step releases just what the record still holds. Whichever way the attempt goes,
// end_creation deletes the record, so no step may touch it after calling that.
struct TovelSSHSessionCreation {
  TovelSSHSessionPool* pool = nullptr;
  TovelSSHSession* session = nullptr;  // until the reactor owns it
  SSHReactor* reactor = nullptr;
  TovelSSHError error{};
  void* error_storage = nullptr;
  bool cancelled = false;
};

namespace {

constexpr char kClosing[] = "The SSH connection is closing.";

// Made by start_jump on the pool's queue, used on the gateway pool's queue, and deleted by
// jump_done_task back on the pool's queue. The result is written before the last hop is posted, so
// the queue orders the write before the read.
struct JumpTransport {
  TovelSSHSessionCreation* creation;
  TovelSSHForwarder* forwarder;
  int connected;  // the new session's end
  int accepted;   // the forwarder's end
  uint64_t result;
};

// The list is detached before the first callback, so a callback that asks for a session again
// joins a new list and not the one being walked. The next pointer is read first because the
// waiter's memory may be gone once its callback has run.
void serve_waiters(TovelSSHSessionPool* pool, const TovelSSHError* error) {
  TovelSSHSessionWaiter* waiter = pool->waiters;
  pool->waiters = nullptr;
  pool->waiters_tail = nullptr;
  const TovelSSHError empty{};
  while (waiter != nullptr) {
    TovelSSHSessionWaiter* next = waiter->next;
    waiter->callback(waiter->user, error != nullptr ? error : &empty);
    waiter = next;
  }
}

// Ends the creation for every waiter: with the error, or (NULL) ready.
void end_creation(TovelSSHSessionCreation* creation, const TovelSSHError* error) {
  TovelSSHSessionPool* pool = creation->pool;
  // Cleared before the waiters are called: a callback that calls tovelsshpriv_session_pool_acquire
  // must be able to start a new creation instead of queuing behind this finished one.
  pool->creation = nullptr;
  pool->pending_connect = TovelSSHHandle{};
  serve_waiters(pool, error);
  // Null from the moment a reactor owns the session; otherwise the creation is the last owner. The
  // error storage goes after the callbacks too, since the waiters read texts that may lie in it.
  tovelsshpriv_session_free(creation->session);
  std::free(creation->error_storage);
  delete creation;
  // Pairs with the hold taken in tovelsshpriv_session_pool_acquire. It comes last because the pool
  // may not outlive it.
  tovelsshpriv_session_pool_release(pool);
}

// For fixed messages: the text is borrowed, not copied, so it has to stay valid until the last
// waiter has been called. The creation is gone on return.
void end_with(TovelSSHSessionCreation* creation, int32_t domain, int32_t code, const char* message) {
  TovelSSHError error{};
  error.domain = domain;
  error.code = code;
  error.message = message;
  error.message_length = std::strlen(message);
  error.detail = "";
  end_creation(creation, &error);
}

// Takes back the count that reactor_created added. Both run on the pool's queue, so the counter
// needs no lock; the destroy check comes last because the pool may go with it.
void reactor_gone_task(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  tovelsshpriv_queue_assert(pool->queue);
  --pool->live_sessions;
  tovelsshpriv_session_pool_check_destroy(pool);
}

// The reactor's finalizer runs on its own queue; the pool counts it as a
// live session until then, so that it is not destroyed under it.
void reactor_finalized(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  tovelsshpriv_queue_async(pool->queue, pool, reactor_gone_task);
}

// The finalizer is given the pool and not the creation, because callers end the creation right
// afterwards while the reactor is still closing on its own queue.
void close_reactor(TovelSSHSessionCreation* creation) {
  tovelsshpriv_reactor_close(creation->reactor, reactor_finalized, creation->pool);
  creation->reactor = nullptr;
}

// Reached once the handshake has failed or authentication has ended either way. It tests in order:
// a recorded error, a pool that is closing, a free slot. Only a reactor that passes all three is
// started; in the other cases it is closed before the waiters hear of the failure.
void finish_task(void* context) {
  auto* creation = static_cast<TovelSSHSessionCreation*>(context);
  TovelSSHSessionPool* pool = creation->pool;
  tovelsshpriv_queue_assert(pool->queue);
  SSHReactor* reactor = creation->reactor;
  if (creation->error.domain != TOVELSSH_ERROR_DOMAIN_NONE) {
    close_reactor(creation);
    // All three conditions must hold. A failed handshake, for example, carries
    // TOVELSSH_SSH_HANDSHAKE and so leaves the stored password for the next attempt.
    if (creation->error.domain == TOVELSSH_ERROR_DOMAIN_SSH && creation->error.code == TOVELSSH_SSH_AUTHENTICATION &&
        creation->error.underlying_code == LIBSSH2_ERROR_AUTHENTICATION_FAILED) {
      // The server refused the password it was asked for: the next session asks again.
      tovelsshpriv_wipe_free(pool->login_password, pool->login_password_length);
      pool->login_password = nullptr;
      pool->login_password_length = 0;
    }
    TovelSSHError error = creation->error;
    end_creation(creation, &error);
    return;
  }
  // Checked again although reactor_created did so: the pool may have begun to close while the
  // handshake and authentication ran on the other queue.
  if (pool->shutting_down.load()) {
    close_reactor(creation);
    end_with(creation, TOVELSSH_ERROR_DOMAIN_SSH, TOVELSSH_SSH_CLOSING, kClosing);
    return;
  }
  TovelSSHHandle handle{};
  if (!tovelsshpriv_slots_take(&pool->sessions, reactor, &handle)) {
    close_reactor(creation);
    end_with(creation, TOVELSSH_ERROR_DOMAIN_SSH, TOVELSSH_SSH_SETUP,
             "Failed to allocate an SSH session slot.");
    return;
  }
  if (reactor->windows_server) {
    pool->remote_platform.store(2);
  } else {
    // The exchange succeeds only from 0. A pool at 0 goes to 1; a pool already at 2 stays at 2,
    // and the failed exchange merely writes 2 into the local variable.
    int32_t unknown = 0;
    pool->remote_platform.compare_exchange_strong(unknown, 1);
  }
  // The reactor reads its recovery target only once it runs.
  tovelsshpriv_reactor_set_recovery(reactor, pool, &handle);
  tovelsshpriv_reactor_start(reactor);
  creation->reactor = nullptr;
  tovelsshpriv_log(0, TOVELSSH_LOG_PROGRESS, "SSH session ready");
  tovelssh_step_mark("engine: session ready");
  end_creation(creation, nullptr);
}

// The last act of the reactor's side. After this the creation belongs to the pool's queue, where
// it may already be deleted, so callers return at once.
void post_finish(TovelSSHSessionCreation* creation) {
  tovelsshpriv_queue_async(creation->pool->queue, creation, finish_task);
}

// The error is copied with storage of its own because it must survive the hop to the pool's queue.
// On success creation->error keeps its initial empty domain, which finish_task takes as success.
void authenticated(void* user, const TovelSSHError* error) {
  auto* creation = static_cast<TovelSSHSessionCreation*>(user);
  if (error->domain != TOVELSSH_ERROR_DOMAIN_NONE) {
    tovelsshpriv_error_copy(&creation->error, error, &creation->error_storage);
  }
  post_finish(creation);
}

// Runs on the reactor's queue. Success leads straight into authentication without a return to the
// pool's queue; failure builds the error here, while the session's own error text is at hand.
void handshake_done(void* user, int32_t result) {
  auto* creation = static_cast<TovelSSHSessionCreation*>(user);
  SSHReactor* reactor = creation->reactor;
  TovelSSHSessionPool* pool = creation->pool;
  if (result == 0) {
    const TovelSSHPoolConfig& c = pool->config;
    TovelSSHAuthConfig config{};
    // The strings are borrowed from the pool's configuration; the creation's hold on the pool
    // spans the authentication.
    config.user = c.user;
    config.user_length = c.user_length;
    config.kind = c.auth_kind;
    config.public_key = reinterpret_cast<const char*>(c.public_key);
    config.public_key_length = c.public_key_length;
    config.private_key = reinterpret_cast<const char*>(c.private_key);
    config.private_key_length = c.private_key_length;
    config.passphrase = c.passphrase;
    config.passphrase_length = c.passphrase_length;
    config.password = reinterpret_cast<const char*>(c.password);
    config.password_length = c.password_length;
    config.agent_path = c.identity;
    config.agent_path_length = c.identity_length;
    config.pool = pool;
    config.timeout_ms = 60000;
    tovelsshpriv_userauth_start(reactor, &config, authenticated, creation);
    return;
  }
  const char* text = nullptr;
  int last = reactor->session != nullptr ? tovelsshpriv_session_last_error(reactor->session, &text) : 0;
  // The session's text is used only when its code equals this result, so that the message of
  // another failure is not reported. With a result of LIBSSH2_ERROR_TIMEOUT and a last error of 0,
  // the waiters read "Timed out waiting for the SSH server".
  if (last != result || text == nullptr || *text == '\0') {
    text = result == LIBSSH2_ERROR_TIMEOUT ? "Timed out waiting for the SSH server"
                                           : "Could not complete the SSH handshake";
  }
  char words[256];
  tovelsshpriv_sentence_tail(text, words, sizeof words);
  tovelsshpriv_error_ssh_format(&creation->error, &creation->error_storage, TOVELSSH_SSH_HANDSHAKE,
                                "The SSH handshake with the server failed: %s.", words);
  creation->error.underlying_code = result;
  post_finish(creation);
}

void handshake_task(void* context) {
  auto* creation = static_cast<TovelSSHSessionCreation*>(context);
  tovelsshpriv_handshake_start(creation->reactor, handshake_done, creation);
}

void cancel_task(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  // Shut down, not closed: the descriptor stays the reactor's, so its number cannot be reused
  // while the reactor still refers to it.
  if (reactor->socket >= 0) ::shutdown(static_cast<int>(reactor->socket), SHUT_RDWR);
  // A reactor that has already failed or is shutting down keeps its state and its first failure.
  if (reactor->state == TOVELSSH_REACTOR_OPEN) {
    tovelsshpriv_reactor_fail(reactor, 0, LIBSSH2_ERROR_SOCKET_DISCONNECT);
  }
}

void reactor_created(void* user, SSHReactor* reactor) {
  auto* creation = static_cast<TovelSSHSessionCreation*>(user);
  TovelSSHSessionPool* pool = creation->pool;
  if (reactor == nullptr) {
    end_with(creation, TOVELSSH_ERROR_DOMAIN_SSH, TOVELSSH_SSH_SETUP,
             "Failed to create the SSH reactor.");
    return;
  }
  // Has to precede every path that ends the creation, or end_creation would free a session that
  // the reactor owns.
  creation->session = nullptr;  // the reactor's now
  creation->reactor = reactor;
  // Counted before the closing check, because close_reactor below also leads to reactor_gone_task,
  // which subtracts one.
  ++pool->live_sessions;
  if (pool->shutting_down.load()) {
    // The pool began to close while the reactor was being built.
    close_reactor(creation);
    end_with(creation, TOVELSSH_ERROR_DOMAIN_SSH, TOVELSSH_SSH_CLOSING, kClosing);
    return;
  }
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), creation, handshake_task);
}

// The gateway's side of a jump transport, on its forwarder's queue.
void jump_attached(void* user, uint64_t result, const char*, size_t);

void jump_attach_task(void* context) {
  auto* jump = static_cast<JumpTransport*>(context);
  TovelSSHSessionPool* pool = jump->creation->pool;
  tovelsshpriv_forwarder_activate(jump->forwarder);
  // The next hop's SSH session is no web page: no access policy applies.
  TovelSSHRelayPolicy policy{};
  policy.kind = TOVELSSH_RELAY_POLICY_NONE;
  tovelsshpriv_forwarder_attach_socket(jump->forwarder, jump->accepted, pool->config.host,
                                       pool->config.host_length, pool->config.port, policy,
                                       jump_attached, jump);
}

// Turns the gateway's answer into either a connected socket, handled from here on like one from
// the connector, or an error. Only the connected end is closed on failure; the other was handed to
// the forwarder.
void jump_done_task(void* context) {
  auto* jump = static_cast<JumpTransport*>(context);
  TovelSSHSessionCreation* creation = jump->creation;
  TovelSSHSessionPool* pool = creation->pool;
  const uint64_t result = jump->result;
  const int connected = jump->connected;
  delete jump;
  if (result == 0) {
    tovelsshpriv_session_creation_connected(creation, connected);
    return;
  }
  ::close(connected);
  if (pool->close_begun) {
    TovelSSHError closing;
    end_creation(creation, tovelsshpriv_error_closing(&closing));
    return;
  }
  TovelSSHError error;
  void* storage = nullptr;
  // Bit 32 of a nonzero result separates a refusal from other failures: 0x100000001 gives the
  // "refused to forward" text, plain 1 the "Could not connect" text.
  const bool refused = (result & (uint64_t{1} << 32)) != 0;
  const TovelSSHPoolConfig& gateway = pool->parent->config;
  // The host names are printed by length, and the precision of %.*s has to be an int.
  const int host_length = static_cast<int>(pool->config.host_length);
  const int gateway_length = static_cast<int>(gateway.host_length);
  if (refused) {
    tovelsshpriv_error_ssh_format(&error, &storage, TOVELSSH_SSH_SETUP,
                                  "The gateway %.*s refused to forward to %.*s port %d.", gateway_length,
                                  gateway.host, host_length, pool->config.host, static_cast<int>(pool->config.port));
  } else {
    tovelsshpriv_error_ssh_format(&error, &storage, TOVELSSH_SSH_SETUP,
                                  "Could not connect to %.*s port %d via the gateway %.*s.", host_length,
                                  pool->config.host, static_cast<int>(pool->config.port), gateway_length,
                                  gateway.host);
  }
  end_creation(creation, &error);
  std::free(storage);
}

void jump_attached(void* user, uint64_t result, const char*, size_t) {
  auto* jump = static_cast<JumpTransport*>(user);
  jump->result = result;
  tovelsshpriv_queue_async(jump->creation->pool->queue, jump, jump_done_task);
}

// The forwarder is made on first use and kept on the pool, so later creations reuse it. A failure
// here ends the creation within the call.
void start_jump(TovelSSHSessionCreation* creation) {
  TovelSSHSessionPool* pool = creation->pool;
  if (pool->jump_forwarder == nullptr) {
    TovelSSHError error{};
    pool->jump_forwarder = tovelsshpriv_forwarder_create_for_target(
        pool->parent, pool->config.host, pool->config.host_length, pool->config.port, &error);
    if (pool->jump_forwarder == nullptr) {
      if (error.domain != TOVELSSH_ERROR_DOMAIN_NONE) {
        TovelSSHError copy;
        void* storage = nullptr;
        tovelsshpriv_error_copy(&copy, &error, &storage);
        end_creation(creation, &copy);
        std::free(storage);
      } else {
        end_with(creation, TOVELSSH_ERROR_DOMAIN_SSH, TOVELSSH_SSH_SETUP,
                 "Failed to create the SSH jump transport.");
      }
      return;
    }
  }
  int pair[2];
  auto* jump = new (std::nothrow) JumpTransport{creation, pool->jump_forwarder, -1, -1, 0};
  if (jump == nullptr || tovelsshpriv_socket_pair(pair) != 0) {
    delete jump;
    end_with(creation, TOVELSSH_ERROR_DOMAIN_SSH, TOVELSSH_SSH_SETUP,
             "Failed to create the SSH jump transport.");
    return;
  }
  jump->connected = pair[0];
  jump->accepted = pair[1];
  // The forwarder works on the gateway pool's queue, so activation and attaching are posted there.
  tovelsshpriv_queue_async(pool->parent->queue, jump, jump_attach_task);
}

}  // namespace

// Must be called on the pool's queue. The callback can run before this returns, and an empty error
// does not promise a session: a closing pool reports the same, so the caller has to look at the
// pool again. The waiter is linked in place, not copied, and must stay valid until its callback.
void tovelsshpriv_session_pool_acquire(TovelSSHSessionPool* pool, TovelSSHSessionWaiter* waiter,
                                       TovelSSHSessionCallback callback, void* user) {
  tovelsshpriv_queue_assert(pool->queue);
  if (pool->shutting_down.load() || pool->sessions_closed ||
      tovelsshpriv_session_pool_live_session(pool, nullptr, nullptr) != nullptr) {
    const TovelSSHError empty{};
    callback(user, &empty);
    return;
  }
  waiter->next = nullptr;
  waiter->callback = callback;
  waiter->user = user;
  if (pool->waiters_tail != nullptr) {
    pool->waiters_tail->next = waiter;
  } else {
    pool->waiters = waiter;
  }
  pool->waiters_tail = waiter;
  // If A starts a creation and B and C ask while it runs, B and C stop here; the one end_creation
  // calls A, B and C in that order.
  if (pool->creation != nullptr) return;
  auto* creation = new (std::nothrow) TovelSSHSessionCreation;
  if (creation == nullptr) {
    TovelSSHError error;
    TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_SETUP,
                       "Failed to allocate an SSH session creation operation.");
    serve_waiters(pool, &error);
    return;
  }
  creation->pool = pool;
  tovelsshpriv_session_pool_hold(pool);
  // Set before the connect starts: start_jump may end the creation at once, and setting the
  // pointer afterwards would leave the pool with a deleted one.
  pool->creation = creation;
  if (pool->parent == nullptr) {
    tovelsshpriv_connector_connect_tcp(&pool->pending_connect, pool->connector, pool->config.host,
                                       pool->config.host_length, pool->config.port, creation);
  } else {
    start_jump(creation);
  }
}

// Takes over the socket, from the connector or from jump_done_task. It is closed here on shutdown
// or failed setup; from tovelsshpriv_reactor_create on, that call and the reactor answer for it.
void tovelsshpriv_session_creation_connected(TovelSSHSessionCreation* creation, int socket) {
  TovelSSHSessionPool* pool = creation->pool;
  tovelsshpriv_queue_assert(pool->queue);
  pool->pending_connect = TovelSSHHandle{};
  if (pool->shutting_down.load()) {
    ::close(socket);
    end_with(creation, TOVELSSH_ERROR_DOMAIN_SSH, TOVELSSH_SSH_CLOSING, kClosing);
    return;
  }
  TovelSSHError error{};
  void* storage = nullptr;
  creation->session = tovelsshpriv_session_setup(socket, &error, &storage);
  if (creation->session == nullptr) {
    ::close(socket);
    end_creation(creation, &error);
    std::free(storage);
    return;
  }
  // On false the socket is already closed but the session is still the creation's, and
  // end_creation frees it. On true the outcome arrives later in reactor_created.
  if (!tovelsshpriv_reactor_create(pool->queue, socket, creation->session, reactor_created,
                                   creation)) {
    end_with(creation, TOVELSSH_ERROR_DOMAIN_SSH, TOVELSSH_SSH_SETUP,
             "Failed to create the SSH reactor.");
  }
}

// The waiters are called before this returns, so the error may be the caller's local; the creation
// is invalid afterwards.
void tovelsshpriv_session_creation_fail(TovelSSHSessionCreation* creation,
                                        const TovelSSHError* error) {
  tovelsshpriv_queue_assert(creation->pool->queue);
  end_creation(creation, error);
}

// False when there is no reactor yet, as during the connect, or when a cancel was already posted.
// True means only that the task is queued: the creation and its waiters remain until a later step
// ends it.
bool tovelsshpriv_session_creation_cancel(TovelSSHSessionCreation* creation) {
  if (creation->cancelled || creation->reactor == nullptr) return false;
  creation->cancelled = true;
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(creation->reactor), creation->reactor,
                           cancel_task);
  return true;
}

// On failure it returns NULL and leaves the socket open for the caller to close. Formatted
// messages live in *storage, which the caller frees once the error has been read.
TovelSSHSession* tovelsshpriv_session_setup(int socket, TovelSSHError* error, void** storage) {
  *storage = nullptr;
  *error = TovelSSHError{};
  if (!tovelsshpriv_socket_prepare(socket)) {
    // Saved first, since the calls that build the message may change errno.
    int code = errno;
    tovelsshpriv_error_ssh_format(error, storage, TOVELSSH_SSH_SOCKET,
                                  "Failed to configure the SSH socket with code %d (%s).", code,
                                  std::strerror(code));
    error->underlying_code = code;
    return nullptr;
  }
  TovelSSHSession* session = tovelsshpriv_session_new();
  if (session == nullptr) {
    TOVELSSH_ERROR_SSH(error, TOVELSSH_SSH_SETUP, "Failed to create the SSH session.");
    error->underlying_code = LIBSSH2_ERROR_ALLOC;
    error->detail = "Failed to allocate SSH session";
    error->detail_length = std::strlen(error->detail);
    return nullptr;
  }
  // Each direction has its own cipher list, client to server and then server to client; the second
  // is set only if the first was accepted.
  int rc = tovelsshpriv_method_pref(session, LIBSSH2_METHOD_CRYPT_CS, TOVELSSH_CIPHER_PREFERENCE);
  if (rc == 0) {
    rc = tovelsshpriv_method_pref(session, LIBSSH2_METHOD_CRYPT_SC, TOVELSSH_CIPHER_PREFERENCE);
  }
  if (rc != 0) {
    const char* text = nullptr;
    // The text belongs to the session, so the message is formatted before the session is freed.
    tovelsshpriv_session_last_error(session, &text);
    if (text == nullptr || *text == '\0') text = "Unknown error";
    tovelsshpriv_error_ssh_format(error, storage, TOVELSSH_SSH_CIPHERS,
                                  "Failed to configure SSH ciphers with code %d (%.*s).", rc,
                                  static_cast<int>(std::strlen(text)), text);
    error->underlying_code = rc;
    tovelsshpriv_session_free(session);
    return nullptr;
  }
  session->socket = socket;
  int protocol = 0;
  socklen_t size = sizeof protocol;
  // One end of a socket pair, as used through a gateway, is not TCP, so both flags stay false
  // there; tcp_socket also decides whether tovelsshpriv_reactor_receive_passed batches receives.
  session->tcp_quickack =
      ::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
  session->tcp_socket = session->tcp_quickack;
  return session;
}

// Both ends come back close-on-exec but blocking; tovelsshpriv_session_setup later makes the new
// session's end non-blocking.
int tovelsshpriv_socket_pair(int sockets[2]) {
  // A pair of the process's own: no other process can connect in between.
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0 ? 0 : -1;
}
