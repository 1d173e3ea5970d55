// Outbound TCP connections of the engine (to an SSH server, or to the first
// gateway of a route): the name is resolved on the blocking pool, then each
// address is tried in the resolver's order with a non-blocking connect under
// a 10-second limit. Every event carries the slot's generation and the
// attempt counter, so late events of an abandoned address or a cancelled
// attempt are ignored.
#include "crypto/crypto_util.h"
#include "proxies/proxy_record.hpp"
#include "runtime/log.h"
#include "tovelssh/step_times.h"
#include "runtime/pool_record.hpp"
#include "session_creation.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Each outbound connect lives in a slot of a growable table and is named by index and generation,
// because the table can move and slots are reused. A connect call takes a slot and sends a
// separate Resolution to the pool, which touches no slot. The result returns to the connector's
// queue, where try_addresses walks the list and waits on a writable source and a timer. Success,
// failure and cancellation all pass through finish, which records the outcome and cancels the
// sources. Once the last cancel handler has run, deliver recycles the slot and then calls the
// operation.
struct TovelSSHConnectSlot {
  uint64_t generation;
  char* host;
  size_t host_length;
  int32_t port;
  TovelSSHSessionCreation* operation;
  int socket;
  addrinfo* addresses;
  addrinfo* current;
  char via[1060];
  uint64_t attempt;
  int last_errno;
  TovelSSHSource* write_source;
  TovelSSHSource* timer_source;
  int32_t live_sources;  // sources whose cancel handler has not run
  int32_t outcome;
  int resolver_code;
  bool active;
  bool finishing;
  bool resolving;
};

namespace {

// Read each time a timer is armed, so a change also applies to the next address of an attempt
// already running.
std::atomic<uint64_t> address_limit_ms{10000};
// Null stands for getaddrinfo. It is loaded on a pool thread when the lookup runs, hence the
// atomic.
std::atomic<TovelSSHResolveFunction> resolver{nullptr};

// kResolveFailed is also what a zeroed slot holds, so the outcome means something only once
// finishing is set.
enum Outcome { kResolveFailed = 0, kConnectFailed = 1, kCancelled = 2, kConnected = 3 };

// What a source or a resolution names: a slot, its generation and attempt.
struct SlotEvent {
  TovelSSHConnector* connector;
  size_t index;
  uint64_t generation;
  // 0 for a resolution; numbers for sources start at 1.
  uint64_t attempt;
};

// Owns its own copy of the host: a cancel frees the slot's copy at once, while the pool may still
// be reading this one.
struct Resolution {
  SlotEvent slot;
  char* host;
  char port[8];
  int code;
  addrinfo* list;
};

// Returns null for an index outside the table, a free slot, or a slot reused since. A handle {3,
// 5} no longer matches once slot 3 runs with generation 6. The pointer is good only until the
// table grows.
TovelSSHConnectSlot* lookup(TovelSSHConnector* connector, size_t index, uint64_t generation) {
  if (index >= connector->connect_count) return nullptr;
  TovelSSHConnectSlot* slot = &connector->connects[index];
  return slot->active && slot->generation == generation ? slot : nullptr;
}

// Reuses a freed slot first, otherwise appends one, doubling the capacity when full (4, 8, 16).
// Growth may move the table, so no slot pointer may be kept across this call. The free stack grows
// to the same capacity, which lets deliver push an index without allocating or checking.
bool take_slot(TovelSSHConnector* connector, size_t* index) {
  // A recycled slot needs no reset: deliver left it zeroed, with socket -1 and its old generation.
  if (connector->connect_free_count != 0) {
    *index = connector->connect_free[--connector->connect_free_count];
    return true;
  }
  if (connector->connect_count == connector->connect_capacity) {
    size_t capacity = connector->connect_capacity == 0 ? 4 : connector->connect_capacity * 2;
    if (capacity > SIZE_MAX / sizeof(TovelSSHConnectSlot)) return false;
    auto* slots = static_cast<TovelSSHConnectSlot*>(
        std::realloc(connector->connects, capacity * sizeof(TovelSSHConnectSlot)));
    if (slots == nullptr) return false;
    // Stored at once, since realloc has already given up the old block even if the next allocation
    // fails.
    connector->connects = slots;
    auto* free_stack =
        static_cast<size_t*>(std::realloc(connector->connect_free, capacity * sizeof(size_t)));
    if (free_stack == nullptr) return false;  // the larger table is kept
    connector->connect_free = free_stack;
    // Raised only when both arrays have grown. If the second one failed, the next call asks for
    // the same size again.
    connector->connect_capacity = capacity;
  }
  *index = connector->connect_count++;
  std::memset(&connector->connects[*index], 0, sizeof(TovelSSHConnectSlot));
  connector->connects[*index].socket = -1;
  return true;
}

// The formatted text may need storage, which deliver frees only after the operation has been given
// the error.
void failure(TovelSSHError* error, void** storage, const TovelSSHConnectSlot& slot) {
  // The precision of %.*s is an int, so a longer length is clamped.
  const int host_length = static_cast<int>(slot.host_length > INT_MAX ? INT_MAX : slot.host_length);
  if (slot.outcome == kCancelled) {
    TOVELSSH_ERROR_SSH(error, TOVELSSH_SSH_CANCELLED, "The SSH operation was cancelled.");
  } else if (slot.outcome == kResolveFailed) {
    char words[128];
    tovelsshpriv_sentence_tail(gai_strerror(slot.resolver_code), words, sizeof words);
    tovelsshpriv_error_ssh_format(error, storage, TOVELSSH_SSH_NO_SESSION,
                                  "Could not find the host %.*s: %s. Check the server's host name.", host_length,
                                  slot.host, words);
  } else {
    char words[128];
    tovelsshpriv_sentence_tail(slot.last_errno != 0 ? std::strerror(slot.last_errno) : nullptr, words, sizeof words);
    tovelsshpriv_error_ssh_format(error, storage, TOVELSSH_SSH_NO_SESSION, "Could not connect to %.*s port %d: %s.",
                                  host_length, slot.host, static_cast<int>(slot.port), words);
    error->errno_value = slot.last_errno;
  }
}

// Hands the outcome to the operation once no source of the slot is left.
void deliver(TovelSSHConnector* connector, size_t index) {
  TovelSSHConnectSlot* slot = &connector->connects[index];
  TovelSSHSessionCreation* operation = slot->operation;
  const bool connected = slot->outcome == kConnected;
  TovelSSHError error{};
  void* storage = nullptr;
  if (!connected) failure(&error, &storage, *slot);
  int socket = slot->socket;
  // On success the descriptor passes to the operation; in the other outcomes the slot still owns
  // it.
  if (!connected && socket >= 0) ::close(socket);
  // The list is freed from its head; current only walks along it.
  if (slot->addresses != nullptr) freeaddrinfo(slot->addresses);
  std::free(slot->host);
  const uint64_t generation = slot->generation;
  // The slot is cleared and put on the free stack before the operation is called, so a connect
  // started from that call can take it. From here on only the local copies are used. The
  // generation survives, so that old handles and late events do not match the next user.
  std::memset(slot, 0, sizeof *slot);
  slot->generation = generation;
  slot->socket = -1;
  connector->connect_free[connector->connect_free_count++] = index;
  if (connected) {
    tovelsshpriv_session_creation_connected(operation, socket);
  } else {
    tovelsshpriv_session_creation_fail(operation, &error);
  }
  std::free(storage);
  // The slot is inactive by now and no longer counts as busy, so this may be the point where a
  // closing connector has nothing left to wait for.
  tovelsshpriv_connector_check_teardown(connector);
}

// Cancels the sources and drops the slot's references. live_sources is not lowered here but in
// source_cancelled, which also frees the event. Null pointers are skipped, so a second call does
// nothing.
void stop_sources(TovelSSHConnectSlot* slot) {
  for (TovelSSHSource** source : {&slot->write_source, &slot->timer_source}) {
    if (*source == nullptr) continue;
    tovelsshpriv_source_cancel(*source);
    tovelsshpriv_source_release(*source);
    *source = nullptr;
  }
}

// With no live source, as during name resolution or after a connect that succeeded at once, the
// operation is called inside this function. Otherwise the last source_cancelled does it. Callers
// must not use their slot pointer afterwards.
void finish(TovelSSHConnector* connector, size_t index, int32_t outcome) {
  TovelSSHConnectSlot* slot = &connector->connects[index];
  slot->outcome = outcome;
  slot->finishing = true;
  stop_sources(slot);
  if (slot->live_sources == 0) deliver(connector, index);
}

// Last handler of a source, and the one that frees its event. Sources of abandoned addresses count
// too: if the first address timed out and the second is pending, up to four handlers can be
// outstanding, and delivery waits for all of them.
void source_cancelled(void* context) {
  auto* event = static_cast<SlotEvent*>(context);
  TovelSSHConnector* connector = event->connector;
  TovelSSHConnectSlot* slot = lookup(connector, event->index, event->generation);
  const size_t index = event->index;
  delete event;
  if (slot == nullptr) return;
  slot->live_sources -= 1;
  if (slot->finishing && slot->live_sources == 0) deliver(connector, index);
}

void try_addresses(TovelSSHConnector* connector, size_t index);

// The event of the current attempt, or NULL for a stale one.
TovelSSHConnectSlot* current_attempt(const SlotEvent* event) {
  TovelSSHConnectSlot* slot = lookup(event->connector, event->index, event->generation);
  // A writable event of attempt 1 that was queued before the timeout finds attempt 2 in the slot
  // and is dropped.
  if (slot == nullptr || slot->finishing || slot->attempt != event->attempt) return nullptr;
  return slot;
}

// Gives up the current address after a connect error or a timeout and moves to the next.
// last_errno is overwritten each time, so when every address fails the user sees the reason of the
// last one.
void address_failed(TovelSSHConnector* connector, size_t index, int error_number) {
  TovelSSHConnectSlot* slot = &connector->connects[index];
  stop_sources(slot);
  slot->last_errno = error_number;
  ::close(slot->socket);
  slot->socket = -1;
  slot->current = slot->current->ai_next;
  try_addresses(connector, index);
}

void connected(TovelSSHConnector* connector, size_t index) {
  TovelSSHConnectSlot* slot = &connector->connects[index];
  // The session sets its own mode; it is handed over as connect left it
  // before the attempt: blocking.
  int flags = ::fcntl(slot->socket, F_GETFL);
  // A failure here ends the whole attempt even if addresses remain; deliver closes the socket.
  if (flags < 0 || ::fcntl(slot->socket, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    slot->last_errno = errno;
    finish(connector, index, kConnectFailed);
    return;
  }
  tovelsshpriv_log(0, TOVELSSH_LOG_PROGRESS, "Connected to %{public}.*s:%{public}d via %{public}s",
                   static_cast<int>(slot->host_length), slot->host, static_cast<int>(slot->port),
                   slot->via);
  tovelssh_step_mark("engine: TCP connected");
  finish(connector, index, kConnected);
}

void writable(void* context) {
  auto* event = static_cast<SlotEvent*>(context);
  TovelSSHConnectSlot* slot = current_attempt(event);
  if (slot == nullptr) return;
  int error_number = 0;
  socklen_t length = sizeof error_number;
  // A pending connect reports writable both when it succeeded and when it failed; SO_ERROR tells
  // which. If the query itself fails, its errno counts as the failure of this address.
  if (::getsockopt(slot->socket, SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) {
    error_number = errno;
  }
  if (error_number == 0) {
    stop_sources(slot);
    connected(event->connector, event->index);
  } else {
    address_failed(event->connector, event->index, error_number);
  }
}

void timed_out(void* context) {
  auto* event = static_cast<SlotEvent*>(context);
  if (current_attempt(event) == nullptr) return;
  address_failed(event->connector, event->index, ETIMEDOUT);
}

// Creates a source that is not yet active, with its own event holding the present generation and
// attempt. The source is counted as live from here until its cancel handler runs. Returns null,
// with nothing counted or leaked, when either allocation fails.
TovelSSHSource* make_source(TovelSSHConnector* connector, size_t index, int32_t type, int socket,
                            TovelSSHFunction handler) {
  TovelSSHConnectSlot* slot = &connector->connects[index];
  auto* event = new (std::nothrow) SlotEvent{connector, index, slot->generation, slot->attempt};
  TovelSSHSource* source =
      event != nullptr ? tovelsshpriv_source_create(type, socket, connector->queue) : nullptr;
  if (source == nullptr) {
    delete event;
    return nullptr;
  }
  tovelsshpriv_source_set_context(source, event);
  tovelsshpriv_source_set_event_handler(source, handler);
  tovelsshpriv_source_set_cancel_handler(source, source_cancelled);
  slot->live_sources += 1;
  return source;
}

// Connects to the current address and the ones after it until one is
// pending or connected; the attempt fails when none is left.
void try_addresses(TovelSSHConnector* connector, size_t index) {
  // Addresses that fail on the spot are passed over in this loop; only a pending connect leaves it
  // to wait for an event.
  for (;;) {
    TovelSSHConnectSlot* slot = &connector->connects[index];
    addrinfo* entry = slot->current;
    if (entry == nullptr) {
      finish(connector, index, kConnectFailed);
      return;
    }
    // Cleared so that the log cannot name the previous address if getnameinfo fails.
    slot->via[0] = '\0';
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
      slot->last_errno = EAFNOSUPPORT;
      slot->current = entry->ai_next;
      continue;
    }
    // The entry must hold a full address structure of its family before it is passed on.
    const socklen_t needed = entry->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (entry->ai_addr == nullptr || entry->ai_addrlen < needed) {
      slot->last_errno = EINVAL;
      slot->current = entry->ai_next;
      continue;
    }
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      std::snprintf(slot->via, sizeof slot->via, "%s:%s", host, service);
    }
    // Raised before the sources are made, because make_source copies it into their events. 0 is
    // skipped on wrap-around.
    slot->attempt = slot->attempt + 1 == 0 ? 1 : slot->attempt + 1;
    slot->socket = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            entry->ai_protocol);
    if (slot->socket < 0) {
      slot->last_errno = errno;
      slot->current = entry->ai_next;
      continue;
    }
    // Sends small packets without waiting to fill larger ones. The result is ignored, since the
    // connection works without it.
    int one = 1;
    ::setsockopt(slot->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    do {
      rc = ::connect(slot->socket, entry->ai_addr, entry->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      connected(connector, index);
      return;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; another error is final for this
    // address.
    if (errno != EINPROGRESS) {
      slot->last_errno = errno;
      ::close(slot->socket);
      slot->socket = -1;
      slot->current = entry->ai_next;
      continue;
    }
    slot->write_source =
        make_source(connector, index, TOVELSSH_SOURCE_WRITABLE, slot->socket, writable);
    slot = &connector->connects[index];
    slot->timer_source = slot->write_source != nullptr
                             ? make_source(connector, index, TOVELSSH_SOURCE_TIMER, -1, timed_out)
                             : nullptr;
    slot = &connector->connects[index];
    // Null if either source could not be made. Lack of memory ends the attempt instead of trying
    // the next address; finish cancels the writable source if that one exists.
    if (slot->timer_source == nullptr) {
      slot->last_errno = ENOMEM;
      finish(connector, index, kConnectFailed);
      return;
    }
    // Milliseconds become nanoseconds: 10000 * 1000000 is 10 seconds.
    tovelsshpriv_source_set_timer(slot->timer_source,
                                  tovelsshpriv_time(0, static_cast<int64_t>(address_limit_ms.load()) * 1000000),
                                  TOVELSSH_FOREVER, 0);
    tovelsshpriv_source_activate(slot->timer_source);
    tovelsshpriv_source_activate(slot->write_source);
    return;
  }
}

// Back on the connector's queue with the pool's result, which it takes over and frees. The slot
// may be gone by now, so it is looked up again by index and generation.
void resolved(void* context) {
  auto* resolution = static_cast<Resolution*>(context);
  TovelSSHConnector* connector = resolution->slot.connector;
  // Lowered before any teardown check, or this finished resolution would still count as busy.
  connector->resolutions -= 1;
  TovelSSHConnectSlot* slot =
      lookup(connector, resolution->slot.index, resolution->slot.generation);
  const size_t index = resolution->slot.index;
  addrinfo* list = resolution->list;
  const int code = resolution->code;
  std::free(resolution->host);
  delete resolution;
  if (slot == nullptr || slot->finishing || !slot->resolving) {
    // Cancelled (or the slot reused) while the name was being resolved.
    if (list != nullptr) freeaddrinfo(list);
    // The cancelled attempt was already delivered, so this late result may be the last thing that
    // kept the connector busy.
    tovelsshpriv_connector_check_teardown(connector);
    return;
  }
  slot->resolving = false;
  if (code != 0 || list == nullptr) {
    if (list != nullptr) freeaddrinfo(list);
    // Success with an empty list is reported as an unknown name.
    slot->resolver_code = code != 0 ? code : EAI_NONAME;
    finish(connector, index, kResolveFailed);
    return;
  }
  // The slot owns the list from here on, and deliver frees it.
  slot->addresses = list;
  slot->current = list;
  try_addresses(connector, index);
}

// Runs on a pool thread. It asks for IPv4 and IPv6 alike, and fixing the type and protocol to TCP
// avoids repeated entries of one address for other socket types.
void resolve(void* context) {
  auto* resolution = static_cast<Resolution*>(context);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const TovelSSHResolveFunction resolve_name = resolver.load();
  resolution->code = (resolve_name != nullptr ? resolve_name : getaddrinfo)(resolution->host, resolution->port,
                                                                           &hints, &resolution->list);
  // The list has no defined value after an error, so it is cleared before resolved tests and frees
  // it.
  if (resolution->code != 0) resolution->list = nullptr;
  tovelsshpriv_queue_async(resolution->slot.connector->queue, resolution, resolved);
}

// Reports a failure before a slot is taken. The operation is called before the connect function
// returns, and the handle stays zero, which cancel_connect rejects.
void fail_at_once(TovelSSHSessionCreation* creation, int32_t code, const char* message,
                  int error_number) {
  TovelSSHError error;
  tovelsshpriv_error_ssh(&error, code, message, std::strlen(message));
  error.errno_value = error_number;
  tovelsshpriv_session_creation_fail(creation, &error);
}

}  // namespace

void tovelsshpriv_connector_connect_tcp(TovelSSHHandle* handle, TovelSSHConnector* connector,
                                        const char* host, size_t host_length, uint16_t port,
                                        TovelSSHSessionCreation* creation) {
  *handle = TovelSSHHandle{};
  tovelsshpriv_queue_assert(connector->queue);
  if (connector->closing) {
    fail_at_once(creation, TOVELSSH_SSH_CANCELLED, "The SSH operation was cancelled.", 0);
    return;
  }
  // The host comes with a length and need not be terminated. A zero byte inside it would make the
  // resolver see a shorter name than the one given.
  if (host == nullptr || host_length == 0 || host_length > INT_MAX ||
      std::memchr(host, '\0', host_length) != nullptr || port == 0) {
    fail_at_once(creation, TOVELSSH_SSH_NO_SESSION, "Invalid TCP connection address or port.", EINVAL);
    return;
  }
  size_t index = 0;
  char* copy = static_cast<char*>(std::malloc(host_length + 1));
  auto* resolution = copy != nullptr ? new (std::nothrow) Resolution{} : nullptr;
  char* resolver_host = resolution != nullptr ? static_cast<char*>(std::malloc(host_length + 1)) : nullptr;
  // The slot is taken last, so a failed allocation has no slot to give back.
  if (resolver_host == nullptr || !take_slot(connector, &index)) {
    std::free(copy);
    delete resolution;
    std::free(resolver_host);
    fail_at_once(creation, TOVELSSH_SSH_NO_SESSION, "Failed to allocate TCP connection state.", ENOMEM);
    return;
  }
  TovelSSHConnectSlot* slot = &connector->connects[index];
  // 0 is skipped because it marks an empty handle.
  slot->generation = slot->generation + 1 == 0 ? 1 : slot->generation + 1;
  std::memcpy(copy, host, host_length);
  copy[host_length] = '\0';
  std::memcpy(resolver_host, host, host_length);
  resolver_host[host_length] = '\0';
  slot->host = copy;
  slot->host_length = host_length;
  slot->port = port;
  slot->operation = creation;
  slot->socket = -1;
  slot->active = true;
  slot->resolving = true;
  resolution->slot = SlotEvent{connector, index, slot->generation, 0};
  resolution->host = resolver_host;
  std::snprintf(resolution->port, sizeof resolution->port, "%d", static_cast<int>(port));
  *handle = TovelSSHHandle{index, slot->generation};
  // Counted until resolved runs, even if a cancel frees the slot earlier: the pool task still
  // needs the connector and its queue.
  connector->resolutions += 1;
  tovelsshpriv_global_async(resolution, resolve);
}

void tovelsshpriv_connector_set_resolver(TovelSSHResolveFunction resolve) { resolver.store(resolve); }

void tovelsshpriv_connector_set_address_limit(uint64_t milliseconds) { address_limit_ms.store(milliseconds); }

// True means this call cancelled the attempt. The operation then gets the cancelled error, during
// this call if no source is live. False means the handle is stale or the attempt is already
// finishing.
bool tovelsshpriv_connector_cancel_connect(TovelSSHConnector* connector,
                                           const TovelSSHHandle* handle) {
  tovelsshpriv_queue_assert(connector->queue);
  if (handle == nullptr || handle->generation == 0) return false;
  TovelSSHConnectSlot* slot = lookup(connector, handle->index, handle->generation);
  if (slot == nullptr || slot->finishing) return false;
  finish(connector, handle->index, kCancelled);
  return true;
}

void tovelsshpriv_connector_cancel_connects(TovelSSHConnector* connector) {
  // The slot address is computed anew in each round, because finish may call an operation that
  // makes the table grow.
  for (size_t i = 0; i < connector->connect_count; ++i) {
    TovelSSHConnectSlot* slot = &connector->connects[i];
    if (slot->active && !slot->finishing) finish(connector, i, kCancelled);
  }
}

bool tovelsshpriv_connector_connects_busy(const TovelSSHConnector* connector) {
  if (connector->resolutions != 0) return true;
  for (size_t i = 0; i < connector->connect_count; ++i)
    if (connector->connects[i].active) return true;
  return false;
}

// Frees only the two arrays, not the hosts, address lists or sockets of active slots, so
// connects_busy must be false first.
void tovelsshpriv_connector_free_connects(TovelSSHConnector* connector) {
  std::free(connector->connects);
  std::free(connector->connect_free);
  connector->connects = nullptr;
  connector->connect_free = nullptr;
  connector->connect_count = connector->connect_capacity = connector->connect_free_count = 0;
}
