// The connector's loopback listeners: a table of slots with the credentials
// and the connect wait of the proxy that owns them, each with at most one
// listening socket on 127.0.0.1. The accept loop hands every client either
// to its fixed destination or to the SOCKS5 front end.
#include "crypto/crypto_util.h"
#include "proxy_record.hpp"
#include "runtime/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// Runs a table of listening slots, named by handles of index and generation, and the sockets
// behind them. Listening takes a slot, binds a loopback socket and activates a read source whose
// handler accepts clients. Stopping keeps the slot and its credentials for a relisten, while
// closing gives the slot back. Either way the source's cancel handler closes the socket later, so
// the accept context may outlive its slot, and accept_contexts counts those that teardown must
// still wait for. The table has no lock: its users must be on the connector's queue.
struct TovelSSHAcceptContext {
  TovelSSHConnector* connector;
  TovelSSHSource* source;
  // A handle and not a pointer, because the table can move when it grows and the slot can be
  // reused while this context lives.
  TovelSSHHandle listener;
  // Closed by accept_cancelled from this copy, since the slot may already be cleared by then.
  int socket;
  // Filled in by a stop; it stays null when the listener is closed without one.
  TovelSSHFunction stopped;
  void* stopped_argument;
};

namespace {

constexpr char kCreateFailed[] = "Failed to create the SOCKS proxy listener.";
constexpr char kBindFailed[] = "Failed to bind the SOCKS proxy listener.";
constexpr char kListenFailed[] = "Failed to listen on the SOCKS proxy socket.";
constexpr char kAddressFailed[] = "Failed to resolve the SOCKS proxy listener address.";
// Milliseconds that still fit in signed 64-bit nanoseconds.
constexpr uint64_t kLongestWaitMs = 9223372036854ull;

TovelSSHError listener_error(int32_t code, const char* message, size_t length, int error_number) {
  TovelSSHError error;
  tovelsshpriv_error_engine(&error, code, message, length, error_number);
  return error;
}

TovelSSHError create_failed(int error_number) {
  // The message must stay an array: sizeof counts its closing NUL, which the minus 1 removes,
  // whereas a pointer would yield the pointer's size.
  return listener_error(TOVELSSH_ENGINE_SOCKS_LISTENER, kCreateFailed, sizeof kCreateFailed - 1,
                        error_number);
}

TovelSSHProxyListener* lookup(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  // Generation 0 is never given out, so a zeroed handle finds nothing.
  if (handle == nullptr || handle->generation == 0 || handle->index >= connector->listener_count) {
    return nullptr;
  }
  TovelSSHProxyListener* slot = &connector->listeners[handle->index];
  // Once slot 2 of generation 5 is closed and taken again it has generation 6, and the old handle
  // {2, 5} gets null.
  return slot->active && slot->generation == handle->generation ? slot : nullptr;
}

bool take_slot(TovelSSHConnector* connector, size_t* index) {
  // Slots on the stack were already cleared by free_slot and still carry their last generation,
  // which the next listen advances.
  if (connector->listener_free_count != 0) {
    *index = connector->listener_free[--connector->listener_free_count];
    return true;
  }
  if (connector->listener_count == connector->listener_capacity) {
    size_t capacity = connector->listener_capacity == 0 ? 4 : connector->listener_capacity * 2;
    // Refuses a doubling that wrapped around or a byte size that would overflow. Capacities run 4,
    // 8, 16 and so on.
    if (capacity < connector->listener_capacity ||
        capacity > SIZE_MAX / sizeof(TovelSSHProxyListener)) {
      return false;
    }
    auto* slots = static_cast<TovelSSHProxyListener*>(
        std::realloc(connector->listeners, capacity * sizeof(TovelSSHProxyListener)));
    if (slots == nullptr) return false;
    // Stored at once: realloc has already released the old block, so the old pointer must not
    // survive a failure of the next allocation.
    connector->listeners = slots;
    // One entry per slot, so free_slot can push without checking for room or allocating.
    auto* free_stack =
        static_cast<size_t*>(std::realloc(connector->listener_free, capacity * sizeof(size_t)));
    if (free_stack == nullptr) return false;  // the larger table is kept
    connector->listener_free = free_stack;
    // Raised only after both arrays have grown. If the second fails, the old capacity stands and
    // the next call tries again.
    connector->listener_capacity = capacity;
  }
  *index = connector->listener_count++;
  // Memory gained by realloc is not initialised. Zero gives the slot generation 0, and the socket
  // becomes -1 because 0 is a valid descriptor.
  std::memset(&connector->listeners[*index], 0, sizeof(TovelSSHProxyListener));
  connector->listeners[*index].socket = -1;
  return true;
}

// Clears a slot (keeping its generation) and puts it on the free stack.
void free_slot(TovelSSHConnector* connector, size_t index) {
  TovelSSHProxyListener* slot = &connector->listeners[index];
  std::free(slot->user);
  // The extra byte is the NUL added by copy_text.
  tovelsshpriv_wipe_free(slot->password, slot->password_length + 1);
  // Saved across the memset; if it restarted at 0, the next use would repeat old generations and
  // stale handles would match again.
  const uint64_t generation = slot->generation;
  std::memset(slot, 0, sizeof *slot);
  slot->generation = generation;
  slot->socket = -1;
  connector->listener_free[connector->listener_free_count++] = index;
}

char* copy_text(const char* text, size_t length) {
  // One byte is allocated even for an empty text.
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  // Null means only that memory ran out; the caller depends on this to tell failure from an empty
  // text.
  if (copy == nullptr) return nullptr;
  if (length != 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void log_client_failure(int client, int error_number) {
  tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE,
                   "SOCKS handshake failed for socket %lld: SOCKS read failed: %{public}s.",
                   static_cast<long long>(client), std::strerror(error_number));
}

void accept_ready(void* context) {
  auto* accept = static_cast<TovelSSHAcceptContext*>(context);
  TovelSSHConnector* connector = accept->connector;
  const TovelSSHHandle handle = accept->listener;
  for (;;) {
    // Looked up afresh for each client, because handing over the previous one may have closed this
    // listener or moved the table.
    TovelSSHProxyListener* listener = lookup(connector, &handle);
    // A stop and relisten keeps the generation, so the handle alone is not enough: the accept
    // pointer tells this socket from its successor.
    if (listener == nullptr || listener->accept != accept || connector->closing) return;
    int client = ::accept4(accept->socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      // A signal interrupted the call; the client is still waiting, so try again.
      if (errno == EINTR) continue;
      // EAGAIN is the normal end of the loop: the socket is non-blocking and its queue is empty.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE, "SOCKS proxy accept failed: %{public}s",
                         std::strerror(errno));
      }
      return;
    }
    int one = 1;
    // Turns off Nagle's algorithm, which could hold back small writes while earlier data is
    // unacknowledged.
    if (::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      log_client_failure(client, errno);
      ::close(client);
      continue;
    }
    // A non-empty host marks a fixed destination; length 0 sends the client to the SOCKS5 front
    // end.
    if (listener->default_target.request.length != 0) {
      // A copy, so that the target stays valid if the slot is cleared or the table moves during
      // the call.
      const TovelSSHProxyTarget target = listener->default_target;
      tovelsshpriv_proxy_connection_create(connector, client, &target, &handle, nullptr, nullptr,
                                           nullptr);
    } else {
      tovelsshpriv_socks_accept(connector, &handle, client);
    }
  }
}

void accept_cancelled(void* context) {
  auto* accept = static_cast<TovelSSHAcceptContext*>(context);
  TovelSSHConnector* connector = accept->connector;
  TovelSSHProxyListener* listener = lookup(connector, &accept->listener);
  // Null or another generation means that the slot was closed. Otherwise these tests confirm that
  // it was stopped and still names this socket; only then may relisten open a new one.
  if (listener != nullptr && listener->accept == nullptr && listener->socket == accept->socket) {
    listener->socket = -1;  // stopped: the slot waits for a relisten
  }
  ::close(accept->socket);
  connector->accept_contexts -= 1;
  // Copied out because the context is deleted before the callback runs. The socket is closed by
  // then too, so the callback may reuse the port.
  TovelSSHFunction stopped = accept->stopped;
  void* argument = accept->stopped_argument;
  delete accept;
  if (stopped != nullptr) stopped(argument);
  // Has to be last: with this context no longer counted, the check may free the connector.
  tovelsshpriv_connector_check_teardown(connector);
}

// Opens the slot's listening socket and starts accepting.
TovelSSHError open_socket(TovelSSHConnector* connector, size_t index, uint16_t port,
                          int32_t* bound_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return create_failed(errno);
  // Without SO_REUSEADDR the port stays exclusively ours while it is bound.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  TovelSSHError error{};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = listener_error(3, kBindFailed, sizeof kBindFailed - 1, errno);
  } else if (::listen(fd, 128) != 0) {
    error = listener_error(4, kListenFailed, sizeof kListenFailed - 1, errno);
  } else if (port == 0) {
    // With port 0 the kernel picks one. getsockname writes it into address, where *bound_port is
    // read below; for a fixed port, address already holds it.
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      error = listener_error(2, kAddressFailed, sizeof kAddressFailed - 1, errno);
    }
  }
  // errno was stored in error before this close, which could overwrite it.
  if (error.domain != TOVELSSH_ERROR_DOMAIN_NONE) {
    ::close(fd);
    return error;
  }
  auto* accept = new (std::nothrow) TovelSSHAcceptContext{};
  TovelSSHSource* source =
      accept != nullptr ? tovelsshpriv_source_create(TOVELSSH_SOURCE_READABLE, fd, connector->queue)
                        : nullptr;
  // No cancel handler is installed yet, so the context and the socket must be released by hand.
  // Deleting a null context does nothing.
  if (source == nullptr) {
    delete accept;
    ::close(fd);
    return create_failed(ENOMEM);
  }
  TovelSSHProxyListener* slot = &connector->listeners[index];
  *accept = TovelSSHAcceptContext{connector, source, {index, slot->generation}, fd, nullptr, nullptr};
  tovelsshpriv_source_set_context(source, accept);
  tovelsshpriv_source_set_event_handler(source, accept_ready);
  tovelsshpriv_source_set_cancel_handler(source, accept_cancelled);
  // Counted before activation and taken back in accept_cancelled, so teardown cannot finish while
  // the source may still call back.
  connector->accept_contexts += 1;
  slot->socket = fd;
  slot->source = source;
  slot->accept = accept;
  *bound_port = ntohs(address.sin_port);
  // Activated last: accept_ready returns at once unless the slot already points at this context.
  tovelsshpriv_source_activate(source);
  return TovelSSHError{};
}

// Cancels the slot's source; its cancel handler closes the socket.
void cancel_source(TovelSSHProxyListener* slot) {
  // Already stopped, or never opened; closing a stopped listener comes through here.
  if (slot->source == nullptr) return;
  TovelSSHSource* source = slot->source;
  // Cleared before the cancel, so that accept_ready gives up and accept_cancelled recognises a
  // stop. The socket number stays, which blocks a relisten until the descriptor is closed.
  slot->source = nullptr;
  slot->accept = nullptr;
  // Stop listening now; the cancel handler closes the socket later, and a
  // stopped listener must not take connections in between.
  if (slot->socket >= 0) ::shutdown(slot->socket, SHUT_RDWR);
  tovelsshpriv_source_cancel(source);
  tovelsshpriv_source_release(source);
}

struct StopCall {
  TovelSSHFunction stopped;
  void* argument;
};

void stop_call_task(void* context) {
  auto* call = static_cast<StopCall*>(context);
  TovelSSHFunction stopped = call->stopped;
  void* argument = call->argument;
  // Freed first, from copies, so the callback may do anything, including another stop.
  delete call;
  stopped(argument);
}

}  // namespace

TovelSSHError tovelsshpriv_connector_listen(TovelSSHConnector* connector, TovelSSHHandle* out,
                                            uint16_t port, int32_t* bound_port, const char* user,
                                            size_t user_length, const char* password,
                                            size_t password_length, uint8_t auth_required,
                                            uint64_t connect_wait_ms) {
  tovelsshpriv_queue_assert(connector->queue);
  // Every failure after this leaves a zeroed handle, which lookup rejects.
  if (out != nullptr) *out = TovelSSHHandle{};
  // Names and passwords stop at 255 bytes, the most that the single length byte of SOCKS5 password
  // authentication can express.
  if (out == nullptr || user == nullptr || password == nullptr || bound_port == nullptr ||
      connect_wait_ms < 1 || connect_wait_ms > kLongestWaitMs || user_length >= 256 ||
      password_length >= 256) {
    return create_failed(EINVAL);
  }
  if (connector->closing) return create_failed(ECANCELED);
  size_t index = 0;
  if (!take_slot(connector, &index)) return create_failed(ENOMEM);
  TovelSSHProxyListener* slot = &connector->listeners[index];
  // A new slot goes from 0 to 1; at the largest value the sum wraps to 0 and 1 is used, keeping 0
  // free to mean "no handle".
  slot->generation = slot->generation + 1 == 0 ? 1 : slot->generation + 1;
  slot->user = copy_text(user, user_length);
  slot->password = copy_text(password, password_length);
  slot->user_length = user_length;
  slot->password_length = password_length;
  slot->connect_wait_ms = connect_wait_ms;
  slot->auth_required = auth_required != 0 ? 1 : 0;
  slot->active = 1;
  // Tested only after both copies and the lengths are stored, so free_slot can release whichever
  // copy succeeded.
  if (slot->user == nullptr || slot->password == nullptr) {
    free_slot(connector, index);
    return create_failed(ENOMEM);
  }
  TovelSSHError error = open_socket(connector, index, port, bound_port);
  if (error.domain != TOVELSSH_ERROR_DOMAIN_NONE) {
    // The slot returns to the stack with its advanced generation; open_socket has already closed
    // its own socket.
    free_slot(connector, index);
    return error;
  }
  *out = TovelSSHHandle{index, connector->listeners[index].generation};
  return error;
}

TovelSSHError tovelsshpriv_connector_relisten(TovelSSHConnector* connector,
                                              const TovelSSHHandle* handle, uint16_t port,
                                              int32_t* bound_port) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyListener* slot = lookup(connector, handle);
  // Refused while a socket is open, which includes the time between a stop and its cancel handler.
  // Wait for the stopped callback before relistening.
  if (slot == nullptr || bound_port == nullptr || slot->socket >= 0 || slot->source != nullptr) {
    return create_failed(EINVAL);
  }
  if (connector->closing) return create_failed(ECANCELED);
  // The handle, credentials and default target stay as they were. Unlike in listen, a failure here
  // keeps the slot, so the caller can try another port.
  return open_socket(connector, handle->index, port, bound_port);
}

TovelSSHProxyListener* tovelsshpriv_connector_listener(TovelSSHConnector* connector,
                                                       const TovelSSHHandle* handle) {
  tovelsshpriv_queue_assert(connector->queue);
  // The pointer is good only until the table grows or the slot is closed; keep the handle and ask
  // again.
  return lookup(connector, handle);
}

void tovelsshpriv_connector_stop_listener(TovelSSHConnector* connector,
                                          const TovelSSHHandle* handle, TovelSSHFunction stopped,
                                          void* argument) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyListener* slot = lookup(connector, handle);
  if (slot == nullptr || slot->accept == nullptr) {
    // Nothing is listening: the caller still hears of it, as it would later.
    if (stopped != nullptr) {
      // Queued so that the callback does not run inside this call, the same as for a real stop.
      auto* call = new (std::nothrow) StopCall{stopped, argument};
      if (call == nullptr) {
        // Without memory for the queued call it runs right here, so callers must cope with being
        // called before this function returns.
        stopped(argument);
        return;
      }
      tovelsshpriv_queue_async(connector->queue, call, stop_call_task);
    }
    return;
  }
  // Must be set before cancel_source, which clears slot->accept.
  slot->accept->stopped = stopped;
  slot->accept->stopped_argument = argument;
  cancel_source(slot);
}

bool tovelsshpriv_connector_close_listener(TovelSSHConnector* connector,
                                           const TovelSSHHandle* handle) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyListener* slot = lookup(connector, handle);
  if (slot == nullptr) return false;
  // Comes before free_slot, which wipes the source and socket that the cancel needs.
  cancel_source(slot);
  const TovelSSHHandle closed = *handle;
  // Freed before the connections are closed, so a lookup of this handle during their closing finds
  // no listener.
  free_slot(connector, closed.index);
  tovelsshpriv_connector_close_listener_connections(connector, &closed);
  return true;
}

int tovelsshpriv_listener_socket(const TovelSSHProxyListener* listener) {
  // Gives -1 when nothing is open. After a stop the old number remains until the cancel handler
  // has run.
  return listener->socket;
}

void tovelsshpriv_listener_set_default_target(TovelSSHProxyListener* listener,
                                              const TovelSSHProxyTarget* target) {
  if (target == nullptr) {
    // The zeroed host length switches the listener to SOCKS5. accept_ready reads the target for
    // each client, so a change affects only clients accepted later.
    std::memset(&listener->default_target, 0, sizeof listener->default_target);
  } else {
    listener->default_target = *target;
  }
}

void tovelsshpriv_connector_close_listeners(TovelSSHConnector* connector) {
  // Closing marks slots free but does not shrink the table, so the index stays valid throughout.
  for (size_t i = 0; i < connector->listener_count; ++i) {
    if (!connector->listeners[i].active) continue;
    const TovelSSHHandle handle{i, connector->listeners[i].generation};
    tovelsshpriv_connector_close_listener(connector, &handle);
  }
}

bool tovelsshpriv_connector_listeners_busy(const TovelSSHConnector* connector) {
  // Counts accept contexts, not slots: a closed slot may be free while its socket still waits for
  // the cancel handler.
  return connector->accept_contexts != 0;
}

void tovelsshpriv_connector_free_listeners(TovelSSHConnector* connector) {
  for (size_t i = 0; i < connector->listener_count; ++i) {
    // Wipes the passwords of slots still in use. It pushes onto the free stack, so both arrays
    // must still exist here.
    if (connector->listeners[i].active) free_slot(connector, i);
  }
  std::free(connector->listeners);
  std::free(connector->listener_free);
  connector->listeners = nullptr;
  connector->listener_free = nullptr;
  // With a count of 0, lookup rejects every index and never touches the freed table.
  connector->listener_count = connector->listener_capacity = connector->listener_free_count = 0;
}
