// The SOCKS5 front end of a loopback listener (RFC 1928, with the user name
// and password method of RFC 1929): the handshake, one CONNECT request,
// then the client waits for its destination and is handed to the relay with
// a success reply, or gets a failure reply and is closed.
//
// The state lives with the client's proxy connection; the connection's
// readable source feeds the handshake, its writable source sends replies
// that did not go out at once, and its timer bounds every phase.
#include "crypto/crypto_util.h"
#include "proxy_record.hpp"
#include "runtime/log.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The phase only moves forward: from the handshake to waiting for the destination, then to a final
// reply that closes the client or a success reply that hands it over. A refusal can go from the
// handshake directly to the final reply.
enum Phase { kHandshake = 0, kWaiting = 1, kFinalReply = 2, kSucceeding = 3 };

enum ErrorKind {
  kReadFailed = 0,
  kWriteFailed = 1,
  kTimedOut = 2,
  kClientClosed = 3,
  kBadGreeting = 4,
  kNoUsernameMethod = 5,
  kAuthenticationFailed = 6,
  kBadRequest = 7,
  kBadCommand = 8,
  kBadAddressType = 9
};

constexpr uint64_t kHandshakeLimitMs = 5000;
constexpr uint64_t kTimerLeewayNs = 100ull * 1000 * 1000;

}  // namespace

// Everything one client needs between events. It is allocated zeroed, which makes the starting
// phase the handshake and the starting step 0, and it is released by tovelsshpriv_socks_free.
struct TovelSSHSocksState {
  char user[256];
  size_t user_length;
  char password[256];
  size_t password_length;
  bool auth_required;
  uint64_t connect_wait_ms;
  int phase;
  // Position in the handshake, 0 to 9, as handled by step_done.
  int step;
  // Bytes the current step requires, and below it how many of them have arrived. Each step reads
  // from the start of input again, so both are reset together.
  size_t need;
  size_t have;
  // A step's length comes from one byte or is a small constant, so it is at most 255 and fits.
  unsigned char input[256];
  char client_user[256];
  size_t client_user_length;
  char address[256];
  size_t address_length;
  int address_type;
  bool origin_credential_used;
  // Owned by this state; it is set only when the forwarder accepted the credentials for an origin.
  char* origin;
  size_t origin_length;
  // Unsent replies add up here if the client is slow to read. Method choice, login result and
  // request reply come to 2 + 2 + 10 = 14 bytes, which fits.
  unsigned char output[32];
  size_t output_length;
  size_t output_sent;
};

namespace {

struct Client {
  TovelSSHProxyConnection* slot;
  TovelSSHSocksState* state;
};

// Handles are looked up again after anything that may close the connection, because slot and state
// can be gone by then. Both pointers are null when the connection no longer exists or has no SOCKS
// state.
Client find(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  TovelSSHProxyConnection* slot = tovelsshpriv_proxy_connection_get(connector, handle);
  if (slot == nullptr || slot->socks == nullptr) return Client{nullptr, nullptr};
  return Client{slot, slot->socks};
}

// Still reading its handshake (not dropped, not answered for good).
bool handshaking(const Client& client) {
  return client.slot != nullptr && client.slot->state == TOVELSSH_CONNECTION_PENDING &&
         client.state->phase == kHandshake;
}

// The value is an errno for read and write failures and the offending byte for a bad command or
// address type; other kinds ignore it.
void log_failure(int socket, int kind, int value) {
  char text[160];
  switch (kind) {
    case kReadFailed:
      std::snprintf(text, sizeof text, "SOCKS read failed: %s.", std::strerror(value));
      break;
    case kWriteFailed:
      std::snprintf(text, sizeof text, "SOCKS write failed: %s.", std::strerror(value));
      break;
    case kTimedOut:
      std::snprintf(text, sizeof text, "SOCKS handshake timed out.");
      break;
    case kClientClosed:
      std::snprintf(text, sizeof text, "SOCKS client closed the connection.");
      break;
    case kBadGreeting:
      std::snprintf(text, sizeof text, "Invalid SOCKS greeting.");
      break;
    case kNoUsernameMethod:
      std::snprintf(text, sizeof text, "SOCKS client did not offer username/password authentication.");
      break;
    case kAuthenticationFailed:
      std::snprintf(text, sizeof text, "SOCKS authentication failed.");
      break;
    case kBadCommand:
      std::snprintf(text, sizeof text, "Unsupported SOCKS command %d.", value);
      break;
    case kBadAddressType:
      std::snprintf(text, sizeof text, "Unsupported SOCKS address type %d.", value);
      break;
    default:
      std::snprintf(text, sizeof text, "Invalid SOCKS request.");
      break;
  }
  tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE, "SOCKS handshake failed for socket %lld: %{public}s",
                   static_cast<long long>(socket), text);
}

// Sets a new deadline in place of the old one. Milliseconds become nanoseconds, so 5000 is
// 5,000,000,000.
void arm_timer(const Client& client, uint64_t milliseconds) {
  if (client.slot == nullptr || client.slot->timer == nullptr) return;
  const int64_t delta = static_cast<int64_t>(milliseconds) * 1000000;
  tovelsshpriv_source_set_timer(client.slot->timer, tovelsshpriv_time(0, delta), TOVELSSH_FOREVER,
                                kTimerLeewayNs);
}

// Drops the client (no reply), logging why.
void drop(TovelSSHConnector* connector, const TovelSSHHandle* handle, int kind, int value) {
  Client client = find(connector, handle);
  if (client.slot == nullptr) return;
  // Logged before the close, while the slot and its socket number can still be read.
  log_failure(client.slot->socket, kind, value);
  tovelsshpriv_proxy_connection_close(connector, handle);
}

// Sends what waits in the output area. When it is all out, a final reply
// closes the client and the success reply hands it to its taker.
void flush(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  Client client = find(connector, handle);
  if (client.slot == nullptr) return;
  TovelSSHSocksState* state = client.state;
  // A partial send only moves output_sent forward, so a later call continues where this one
  // stopped.
  while (state->output_sent < state->output_length) {
    ssize_t n = ::send(client.slot->socket, state->output + state->output_sent,
                       state->output_length - state->output_sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is full. The writable source calls back into flush() when there is room.
      tovelsshpriv_proxy_connection_set_writer(connector, handle, true);
      return;
    }
    if (n <= 0) {
      drop(connector, handle, n == 0 ? kClientClosed : kWriteFailed, n == 0 ? 0 : errno);
      return;
    }
    state->output_sent += static_cast<size_t>(n);
    // The limit restarts with each bit of progress, so it bounds how long a client may stall, not
    // the whole reply.
    arm_timer(client, kHandshakeLimitMs);
  }
  state->output_length = 0;
  state->output_sent = 0;
  tovelsshpriv_proxy_connection_set_writer(connector, handle, false);
  // In the handshake phase the emptied buffer just means the next step can go on. In these two
  // phases the reply was the last thing this front end had to say.
  if (state->phase == kFinalReply || state->phase == kSucceeding) {
    tovelsshpriv_proxy_connection_finish(connector, handle);
  }
}

// Queues bytes for the client and sends what can go now.
void send_bytes(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                const unsigned char* bytes, size_t length) {
  Client client = find(connector, handle);
  if (client.slot == nullptr) return;
  TovelSSHSocksState* state = client.state;
  // Written as a subtraction from the free space, so the sum cannot overflow.
  if (length > sizeof state->output - state->output_length) {
    drop(connector, handle, kWriteFailed, ENOBUFS);
    return;
  }
  std::memcpy(state->output + state->output_length, bytes, length);
  state->output_length += length;
  // The client may be closed when this returns, so callers must look it up again before using its
  // state.
  flush(connector, handle);
}

// The ten-byte request reply; every reply of the front end names 127.0.0.1.
void request_reply(TovelSSHConnector* connector, const TovelSSHHandle* handle, uint8_t code) {
  // Version 5, the reply code, a reserved 0, address type 1 (IPv4), four address bytes and port 0.
  const unsigned char reply[10] = {5, code, 0, 1, 127, 0, 0, 1, 0, 0};
  send_bytes(connector, handle, reply, sizeof reply);
}

// A reply after which the client is closed (phase final).
void final_reply(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                 const unsigned char* bytes, size_t length) {
  Client client = find(connector, handle);
  if (client.slot == nullptr) return;
  // Has to be set before sending, because flush() decides by the phase whether to finish the
  // client, and the send may complete at once.
  client.state->phase = kFinalReply;
  tovelsshpriv_proxy_connection_mark_closing(connector, handle);
  tovelsshpriv_proxy_connection_stop_reading(connector, handle);
  // Gives the client a fresh limit to take the reply; if it does not, the timer drops it.
  arm_timer(client, kHandshakeLimitMs);
  send_bytes(connector, handle, bytes, length);
}

void final_request_reply(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                         uint8_t code) {
  // The same bytes as request_reply, but sent through final_reply so that the connection ends
  // after them.
  const unsigned char reply[10] = {5, code, 0, 1, 127, 0, 0, 1, 0, 0};
  final_reply(connector, handle, reply, sizeof reply);
}

// Matches against the listener's own user name and password. The name was saved in an earlier
// step, while the password is still in the input area.
bool credentials_match(const TovelSSHSocksState& state, const unsigned char* password,
                       size_t password_length) {
  // Both compared in full, so the time taken tells nothing about either.
  const bool user_ok = state.client_user_length == state.user_length &&
                       tovelsshpriv_ct_equal(state.client_user, state.user, state.user_length);
  const bool password_ok = password_length == state.password_length &&
                           tovelsshpriv_ct_equal(password, state.password, password_length);
  return user_ok && password_ok;
}

// The destination is known: the client waits for the forwarder.
void request_complete(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  Client client = find(connector, handle);
  if (client.slot == nullptr) return;
  TovelSSHSocksState* state = client.state;
  TovelSSHHostPort request{};
  std::memcpy(request.host, state->address, state->address_length);
  request.length = state->address_length;
  // The port arrives high byte first: 1 and 187 give 1 * 256 + 187 = 443.
  request.port = static_cast<uint16_t>((state->input[0] << 8) | state->input[1]);
  const TovelSSHProxyTarget target = tovelsshpriv_proxy_target_parse(request);
  // A destination the parser refuses is answered here and never reaches the forwarder.
  if (target.kind == TOVELSSH_TARGET_REFUSED) {
    final_request_reply(connector, handle, TOVELSSH_PROXY_NOT_ALLOWED);
    return;
  }
  // Phase, target and timer are set before the delivery, because the forwarder may answer during
  // that call and the reply functions look at the phase. From here on the listener's connect wait
  // applies instead of the handshake limit.
  state->phase = kWaiting;
  client.slot->target = target;
  arm_timer(client, state->connect_wait_ms);
  TovelSSHForwarder* forwarder = connector->forwarder;
  if (forwarder == nullptr) {
    final_request_reply(connector, handle, TOVELSSH_PROXY_NOT_ALLOWED);
    return;
  }
  tovelsshpriv_forwarder_deliver_target(forwarder, handle, &target);
}

// Handles the bytes of a completed step; false when the handshake stopped
// (the client was dropped, got its final reply, or waits for its target).
bool step_done(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  Client client = find(connector, handle);
  if (client.slot == nullptr) return false;
  TovelSSHSocksState* state = client.state;
  // Points into the state's input area, so it is valid only until the next read, wipe or release.
  const unsigned char* in = state->input;
  int next_step = state->step;
  size_t next_need = 0;
  switch (state->step) {
    case 0:  // greeting: version, method count
      if (in[0] != 5) {
        drop(connector, handle, kBadGreeting, 0);
        return false;
      }
      next_step = 1;
      // A count of 0 is allowed through: the next step then needs no bytes, finds no method and
      // refuses.
      next_need = in[1];
      break;
    case 1: {  // methods
      // Method 2 is user name and password, method 0 is no authentication. The listener decides
      // which one is required; a client that offers only the other is refused.
      const unsigned char wanted = state->auth_required ? 2 : 0;
      if (std::memchr(in, wanted, state->need) == nullptr) {
        // 0xFF is the protocol's answer for "no acceptable method".
        const unsigned char reply[2] = {5, 0xFF};
        log_failure(client.slot->socket, kNoUsernameMethod, 0);
        final_reply(connector, handle, reply, sizeof reply);
        return false;
      }
      const unsigned char reply[2] = {5, wanted};
      // Without authentication, steps 2 to 5 are skipped and the 4-byte request header comes next.
      next_step = state->auth_required ? 2 : 6;
      next_need = state->auth_required ? 2 : 4;
      // The next step is stored before the reply goes out, since sending can drop the client and
      // release the state.
      state->step = next_step;
      state->need = next_need;
      state->have = 0;
      send_bytes(connector, handle, reply, sizeof reply);
      // Looked up afresh rather than through the old pointers; it is false if the send closed the
      // client.
      return handshaking(find(connector, handle));
    }
    case 2:  // authentication version, user name length
      if (in[0] != 1) {
        drop(connector, handle, kBadRequest, 0);
        return false;
      }
      next_step = 3;
      next_need = in[1];
      break;
    case 3:  // user name
      // Kept aside because the password will overwrite the input area.
      std::memcpy(state->client_user, in, state->need);
      state->client_user_length = state->need;
      next_step = 4;
      next_need = 1;
      break;
    case 4:  // password length
      next_step = 5;
      next_need = in[0];
      break;
    case 5: {  // password
      bool accepted = credentials_match(*state, in, state->need);
      // The listener's pair did not match, so the forwarder is asked whether these credentials
      // belong to an origin. A match also identifies the origin, which is kept for
      // tovelsshpriv_socks_origin.
      if (!accepted && connector->forwarder != nullptr) {
        char* origin = nullptr;
        uint64_t origin_length = 0;
        accepted = tovelsshpriv_forwarder_origin_for_credentials(
            connector->forwarder, state->client_user, state->client_user_length,
            reinterpret_cast<const char*>(in), state->need, &origin, &origin_length);
        if (accepted) {
          state->origin_credential_used = true;
          // The state takes over the string and frees it at the end.
          state->origin = origin;
          state->origin_length = origin_length;
        }
      }
      // The password is cleared on both outcomes, before a reply can close the client. It must
      // come after the forwarder's check, which still reads from this area.
      tovelsshpriv_wipe(state->input, sizeof state->input);
      if (!accepted) {
        // Version 1 of the login exchange with a non-zero status, which means failure; a status of
        // 0 means success.
        const unsigned char reply[2] = {1, 1};
        log_failure(client.slot->socket, kAuthenticationFailed, 0);
        final_reply(connector, handle, reply, sizeof reply);
        return false;
      }
      const unsigned char reply[2] = {1, 0};
      // Stored before sending for the same reason as in the method step.
      state->step = 6;
      state->need = 4;
      state->have = 0;
      send_bytes(connector, handle, reply, sizeof reply);
      return handshaking(find(connector, handle));
    }
    case 6:  // request header: version, command, reserved, address type
      if (in[0] != 5 || in[2] != 0) {
        drop(connector, handle, kBadRequest, 0);
        return false;
      }
      // Command 1 is CONNECT, the one command served. Others get reply code 7, command not
      // supported.
      if (in[1] != 1) {
        log_failure(client.slot->socket, kBadCommand, in[1]);
        final_request_reply(connector, handle, 7);
        return false;
      }
      // Remembered because step 8 receives raw bytes and must know whether they are a name or a
      // numeric address.
      state->address_type = in[3];
      // Type 1 is IPv4 with 4 bytes, type 4 is IPv6 with 16, and type 3 is a name preceded by its
      // length byte, which needs the extra step 7.
      if (in[3] == 1) {
        next_step = 8;
        next_need = 4;
      } else if (in[3] == 4) {
        next_step = 8;
        next_need = 16;
      } else if (in[3] == 3) {
        next_step = 7;
        next_need = 1;
      } else {
        log_failure(client.slot->socket, kBadAddressType, in[3]);
        // Reply code 8 means that the address type is not supported.
        final_request_reply(connector, handle, 8);
        return false;
      }
      break;
    case 7:  // domain length
      next_step = 8;
      next_need = in[0];
      break;
    case 8:  // address
      if (state->address_type == 3) {
        // A name is taken as it came, without a terminator; address_length tells where it ends.
        std::memcpy(state->address, in, state->need);
        state->address_length = state->need;
      } else {
        const int family = state->address_type == 1 ? AF_INET : AF_INET6;
        if (::inet_ntop(family, in, state->address, sizeof state->address) == nullptr) {
          drop(connector, handle, kBadRequest, 0);
          return false;
        }
        state->address_length = std::strlen(state->address);
      }
      next_step = 9;
      next_need = 2;
      break;
    default:  // port
      request_complete(connector, handle);
      return false;
  }
  // Shared ending of the steps that send nothing. The steps that reply set these fields themselves
  // before sending.
  state->step = next_step;
  state->need = next_need;
  state->have = 0;
  return true;
}

// The table through which the shared connection code reaches this front end. The entries are
// positional, so their order must follow the fields of TovelSSHFrontEnd.
const TovelSSHFrontEnd kFrontEnd = {
    tovelsshpriv_socks_in_handshake, tovelsshpriv_socks_readable, tovelsshpriv_socks_writable,
    tovelsshpriv_socks_timer,        tovelsshpriv_socks_client_gone, tovelsshpriv_socks_reply,
    tovelsshpriv_socks_succeed,      tovelsshpriv_socks_free};

}  // namespace

// Takes over the accepted socket: each early failure closes it here, and once a connection has
// been reserved the connection's own close is used instead.
void tovelsshpriv_socks_accept(TovelSSHConnector* connector, const TovelSSHHandle* listener_handle,
                               int socket) {
  TovelSSHProxyListener* listener = tovelsshpriv_connector_listener(connector, listener_handle);
  if (listener == nullptr) {
    ::close(socket);
    return;
  }
  // A listener without credentials serves nobody, even if it does not require authentication.
  if (listener->user == nullptr || listener->password == nullptr) {
    log_failure(socket, kAuthenticationFailed, 0);
    ::close(socket);
    return;
  }
  auto* state = static_cast<TovelSSHSocksState*>(std::calloc(1, sizeof(TovelSSHSocksState)));
  if (state == nullptr) {
    log_failure(socket, kReadFailed, ENOMEM);
    ::close(socket);
    return;
  }
  // Copied, so the client does not depend on the listener's strings after this point.
  std::memcpy(state->user, listener->user, listener->user_length);
  state->user_length = listener->user_length;
  std::memcpy(state->password, listener->password, listener->password_length);
  state->password_length = listener->password_length;
  state->auth_required = listener->auth_required != 0;
  state->connect_wait_ms = listener->connect_wait_ms;
  // The greeting's first two bytes: version and method count.
  state->need = 2;
  TovelSSHHandle handle = tovelsshpriv_proxy_connection_reserve(connector, socket);
  // Generation 0 means that no slot was reserved, so state and socket still belong to this
  // function.
  if (handle.generation == 0) {
    tovelsshpriv_socks_free(state);
    log_failure(socket, kReadFailed, ENOMEM);
    ::close(socket);
    return;
  }
  TovelSSHProxyConnection* slot = tovelsshpriv_proxy_connection_get(connector, &handle);
  slot->listener = *listener_handle;
  // State and front end are attached before the sources are added, because their handlers find the
  // client through the slot.
  slot->socks = state;
  slot->front_end = &kFrontEnd;
  if (!tovelsshpriv_proxy_connection_add_socks_sources(connector, &handle) ||
      !tovelsshpriv_proxy_connection_watch(connector, &handle)) {
    log_failure(socket, kReadFailed, ENOMEM);
    tovelsshpriv_proxy_connection_close(connector, &handle);
    return;
  }
  arm_timer(find(connector, &handle), kHandshakeLimitMs);
}

// Runs the handshake as far as the received bytes allow. One event may complete several steps if
// the client sent them together, and a partial step stays in the state until the next event.
void tovelsshpriv_socks_readable(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  for (;;) {
    // Looked up on each round, since the step before may have closed the client or moved it to
    // another phase.
    Client client = find(connector, handle);
    if (!handshaking(client)) return;
    TovelSSHSocksState* state = client.state;
    while (state->have < state->need) {
      // Asks for no more than the current step needs. Bytes the client sends early, after its
      // request, therefore stay in the socket for the relay to read.
      ssize_t n = ::recv(client.slot->socket, state->input + state->have,
                         state->need - state->have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        drop(connector, handle, n == 0 ? kClientClosed : kReadFailed, n == 0 ? 0 : errno);
        return;
      }
      state->have += static_cast<size_t>(n);
      // Restarted whenever data arrives, so the 5 seconds limit the silence between reads and not
      // the handshake as a whole.
      arm_timer(client, kHandshakeLimitMs);
    }
    if (!step_done(connector, handle)) return;
  }
}

void tovelsshpriv_socks_writable(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  flush(connector, handle);
}

void tovelsshpriv_socks_timer(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  Client client = find(connector, handle);
  if (client.slot == nullptr) return;
  // A client that waits for its destination has made a complete request and is owed a reply. In
  // the other phases the time ran out on the client's side, and it is dropped without one.
  if (client.state->phase == kWaiting) {
    log_failure(client.slot->socket, kTimedOut, 0);
    final_request_reply(connector, handle, TOVELSSH_PROXY_GENERAL_FAILURE);
    return;
  }
  drop(connector, handle, kTimedOut, 0);
}

void tovelsshpriv_socks_client_gone(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                                    int error_number) {
  // An error number of 0 stands for an orderly close by the client.
  drop(connector, handle, error_number == 0 ? kClientClosed : kReadFailed, error_number);
}

void tovelsshpriv_socks_reply(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                              uint8_t code) {
  Client client = find(connector, handle);
  // A client already closing or handed over ignores further replies.
  if (client.slot == nullptr || client.state->phase == kFinalReply ||
      client.state->phase == kSucceeding ||
      client.slot->state != TOVELSSH_CONNECTION_PENDING) {
    return;
  }
  // The reply ends the connection, so this is the way to report failures; success goes through
  // tovelsshpriv_socks_succeed.
  final_request_reply(connector, handle, code);
}

void tovelsshpriv_socks_succeed(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  Client client = find(connector, handle);
  if (client.slot == nullptr || client.state->phase == kFinalReply ||
      client.state->phase == kSucceeding) {
    return;
  }
  // Set before the reply is sent, so that flush() hands the client over as soon as the last byte
  // is out, even within this call.
  client.state->phase = kSucceeding;
  // No longer pending, so handshaking() is false and a late readable event consumes nothing.
  client.slot->state = TOVELSSH_CONNECTION_HANDED_OVER;
  // The relay reads from now on.
  tovelsshpriv_proxy_connection_stop_reading(connector, handle);
  // Replaces the connect wait with the limit for taking the success reply.
  arm_timer(client, kHandshakeLimitMs);
  request_reply(connector, handle, 0);
}

// Gives the caller its own copy of the origin, to be freed by the caller. It returns false, with a
// null pointer and length 0, when the client used the listener's credentials or when memory ran
// out.
bool tovelsshpriv_socks_origin(const TovelSSHSocksState* state, char** origin, uint64_t* length) {
  *origin = nullptr;
  *length = 0;
  if (state == nullptr || !state->origin_credential_used || state->origin == nullptr) return false;
  auto* copy = static_cast<char*>(std::malloc(state->origin_length + 1));
  if (copy == nullptr) return false;
  // The extra byte is the terminator, so the stored origin must be terminated at origin_length.
  std::memcpy(copy, state->origin, state->origin_length + 1);
  *origin = copy;
  *length = state->origin_length;
  return true;
}

bool tovelsshpriv_socks_in_handshake(const TovelSSHSocksState* state) {
  return state->phase == kHandshake;
}

void tovelsshpriv_socks_free(TovelSSHSocksState* state) {
  if (state == nullptr) return;
  // Freed separately, as it is a block of its own; free accepts the null of a client without an
  // origin.
  std::free(state->origin);
  // The state holds passwords in plain form, so it is wiped before its memory is returned.
  tovelsshpriv_wipe_free(state, sizeof *state);
}
