// The connector's proxy connections: every local client socket that a proxy
// must bring somewhere is a slot here from the moment it is handed in (or
// accepted) until a relay takes its socket or it fails. While it waits, a
// readable source watches the client so that one that gives up is noticed.
//
// A slot is released only when none of its sources is left, so their
// handlers always find it; callbacks (taker, completion) run after the slot
// has been cleared, and may make new connections.
#include "proxy_record.hpp"
#include "runtime/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// kReader covers both the handshake reads and the watch for a client that leaves; source_event
// decides which one applies when the event arrives.
enum SourceKind { kReader = 0, kWriter = 1, kTimer = 2 };

// Context of one event source, owned by that source and deleted in source_cancelled. It keeps a
// handle, not a slot pointer, because realloc can move the table while the source lives.
struct ConnectionSource {
  TovelSSHConnector* connector;
  TovelSSHHandle handle;
  int kind;
};

// Resolves a handle to its slot, or nullptr for a null, empty, out-of-range or outdated one.
// Generations tell apart successive users of an index: once slot 2 of generation 5 is released and
// reused as generation 6, the handle {2, 5} finds nothing. The pointer holds only until the table
// next grows, so don't keep it across a callback.
TovelSSHProxyConnection* lookup(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  if (handle == nullptr || handle->generation == 0 ||
      handle->index >= connector->connection_count) {
    return nullptr;
  }
  TovelSSHProxyConnection* slot = &connector->connections[handle->index];
  return slot->in_use && slot->generation == handle->generation ? slot : nullptr;
}

// Reuses the most recently released index if there is one, otherwise appends to the table, growing
// it 8, 16, 32 and so on. Returns false with the count unchanged when memory runs out or the size
// would overflow.
bool take_slot(TovelSSHConnector* connector, size_t* index) {
  if (connector->connection_free_count != 0) {
    *index = connector->connection_free[--connector->connection_free_count];
    return true;
  }
  if (connector->connection_count == connector->connection_capacity) {
    size_t capacity = connector->connection_capacity == 0 ? 8 : connector->connection_capacity * 2;
    if (capacity < connector->connection_capacity ||
        capacity > SIZE_MAX / sizeof(TovelSSHProxyConnection)) {
      return false;
    }
    auto* slots = static_cast<TovelSSHProxyConnection*>(
        std::realloc(connector->connections, capacity * sizeof(TovelSSHProxyConnection)));
    if (slots == nullptr) return false;
    // Stored at once, since realloc has already freed the old block. The capacity is raised only
    // after both arrays have grown, so a failure in between just repeats the growth next time.
    connector->connections = slots;
    auto* free_stack =
        static_cast<size_t*>(std::realloc(connector->connection_free, capacity * sizeof(size_t)));
    if (free_stack == nullptr) return false;  // the larger table is kept
    // The free stack has as many entries as the table has slots, so release can push an index
    // without checking for room or allocating.
    connector->connection_free = free_stack;
    connector->connection_capacity = capacity;
  }
  *index = connector->connection_count++;
  // realloc leaves the new part uninitialised; zeroing makes the slot's generation 0, so new_slot
  // gives its first user generation 1.
  std::memset(&connector->connections[*index], 0, sizeof(TovelSSHProxyConnection));
  return true;
}

// A fresh pending slot for the socket, or {0, 0}.
TovelSSHHandle new_slot(TovelSSHConnector* connector, int socket) {
  size_t index = 0;
  // A closing connector takes no new connections, not even from callbacks that run while the
  // others are being closed.
  if (connector->closing || !take_slot(connector, &index)) return TovelSSHHandle{};
  TovelSSHProxyConnection* slot = &connector->connections[index];
  // The generation survives release and goes up by one for each user. At the maximum it wraps to
  // 1, not 0, because 0 marks the empty handle.
  const uint64_t generation = slot->generation + 1 == 0 ? 1 : slot->generation + 1;
  std::memset(slot, 0, sizeof *slot);
  slot->generation = generation;
  slot->in_use = 1;
  slot->socket = socket;
  slot->state = TOVELSSH_CONNECTION_PENDING;
  return TovelSSHHandle{index, generation};
}

// Ends a slot's life: copies out what is still needed, clears the slot, puts its index on the free
// stack, and only then closes and calls back. A callback may therefore create a connection that
// reuses this very index or moves the table, so nothing below the push reads the slot. The caller
// must have seen live_sources reach 0.
void release(TovelSSHConnector* connector, size_t index) {
  TovelSSHProxyConnection* slot = &connector->connections[index];
  const bool handed = slot->state == TOVELSSH_CONNECTION_HANDED_OVER;
  const int socket = slot->socket;
  TovelSSHLocalEnd* local = slot->local;
  TovelSSHProxyCompletion completion = slot->completion;
  void* completion_argument = slot->completion_argument;
  TovelSSHProxyTaker taker = slot->taker;
  void* taker_argument = slot->taker_argument;
  TovelSSHSocksState* socks = slot->socks;
  const TovelSSHFrontEnd* front_end = slot->front_end;
  // A handed-over connection reports 0. Others report the stored failure status, or 1 when none
  // was set: a plain close gives 1, and a failure stored as 5 gives 5.
  const uint32_t status =
      handed ? 0u : (slot->failure_status != 0 ? static_cast<uint32_t>(slot->failure_status) : 1u);
  const uint8_t failure = slot->failure;
  char* real_path = slot->real_path;
  const size_t real_path_length = slot->real_path_length;
  const bool blocked = slot->blocked;
  const uint64_t generation = slot->generation;
  std::memset(slot, 0, sizeof *slot);
  slot->generation = generation;
  connector->connection_free[connector->connection_free_count++] = index;
  // A handed-over socket stays open, because it now belongs to the taker or to whoever called
  // hand_over.
  if (!handed && socket >= 0) ::close(socket);
  if (local != nullptr) tovelsshpriv_local_close(local);  // nobody moved it out
  if (front_end != nullptr) front_end->release(socks);
  // The taker hears exactly once per release, with the socket or with -1, so it can drop its
  // argument either way.
  if (taker != nullptr) taker(taker_argument, handed ? socket : -1);
  if (completion != nullptr) completion(completion_argument, status, failure, blocked, real_path, real_path_length);
  // The path is lent to the completion for the length of the call; one that needs it later must
  // copy it.
  std::free(real_path);
  // Comes after the callbacks, as this may have been the last slot in use and a teardown may have
  // been waiting for it.
  tovelsshpriv_connector_check_teardown(connector);
}

// Cancels the source and drops the slot's reference. The source still counts in live_sources until
// source_cancelled has run. Clearing the pointer makes a second call harmless.
void cancel(TovelSSHSource** source) {
  if (*source == nullptr) return;
  tovelsshpriv_source_cancel(*source);
  tovelsshpriv_source_release(*source);
  *source = nullptr;
}

// Stops all sources of a slot whose state has already left pending. With none alive it releases at
// once, callbacks included; otherwise source_cancelled releases after the last one. Either way the
// caller must treat its slot pointer as dead afterwards.
void finish_slot(TovelSSHConnector* connector, size_t index) {
  TovelSSHProxyConnection* slot = &connector->connections[index];
  cancel(&slot->watcher);
  cancel(&slot->writer);
  cancel(&slot->timer);
  // Covers slots that never had a source, such as local ends, and those whose watcher ended
  // earlier: no cancel handler would come to release them.
  if (slot->live_sources == 0) release(connector, index);
}

// Peeks at the client while it waits: data stays for the relay, an end
// ends the connection.
void watch(TovelSSHConnector* connector, const TovelSSHHandle* handle) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr || slot->state != TOVELSSH_CONNECTION_PENDING) return;
  char byte;
  ssize_t n;
  do {
    n = ::recv(slot->socket, &byte, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // Unread data now sits in front of any end, so further peeks would only show that data again.
    // The slot stays pending without a watcher, and a later end is left to whoever takes the
    // socket.
    cancel(&slot->watcher);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // 0 stands for an orderly end by the client, anything else is the errno of the failed read.
  const int error_number = n == 0 ? 0 : errno;
  if (slot->front_end != nullptr) {
    slot->front_end->client_gone(connector, handle, error_number);
    return;
  }
  slot->state = TOVELSSH_CONNECTION_CLOSING;
  finish_slot(connector, handle->index);
}

// Looks the slot up afresh on each event, so an event that arrives after the slot was released or
// reused does nothing.
void source_event(void* context) {
  auto* source = static_cast<ConnectionSource*>(context);
  TovelSSHConnector* connector = source->connector;
  const TovelSSHHandle handle = source->handle;
  TovelSSHProxyConnection* slot = lookup(connector, &handle);
  if (slot == nullptr) return;
  switch (source->kind) {
    case kReader:
      // During the handshake the bytes are for the front end to consume. Afterwards they belong to
      // the relay, so the same source only peeks.
      if (slot->front_end != nullptr && slot->front_end->in_handshake(slot->socks)) {
        slot->front_end->readable(connector, &handle);
      } else {
        watch(connector, &handle);
      }
      break;
    case kWriter:
      if (slot->front_end != nullptr) slot->front_end->writable(connector, &handle);
      break;
    default:
      if (slot->front_end != nullptr) slot->front_end->timer(connector, &handle);
      break;
  }
}

// Runs once a source is fully cancelled and is the only place where live_sources goes down. The
// handle is copied before the context that holds it is deleted.
void source_cancelled(void* context) {
  auto* source = static_cast<ConnectionSource*>(context);
  TovelSSHConnector* connector = source->connector;
  const TovelSSHHandle handle = source->handle;
  delete source;
  TovelSSHProxyConnection* slot = lookup(connector, &handle);
  if (slot == nullptr) return;
  slot->live_sources -= 1;
  // A pending slot may well have no sources, for instance after its watcher saw data, and must go
  // on waiting. Only a closing or handed-over slot is released here.
  if (slot->live_sources == 0 && slot->state != TOVELSSH_CONNECTION_PENDING) {
    release(connector, handle.index);
  }
}

// Creates a source that is not yet activated and counts it in live_sources; the caller stores and
// activates it. The handle must name a slot in use, as it is not checked here. On failure nothing
// is counted and nullptr is returned.
TovelSSHSource* make_source(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                            int32_t type, int socket, int kind) {
  auto* context = new (std::nothrow) ConnectionSource{connector, *handle, kind};
  TovelSSHSource* source =
      context != nullptr ? tovelsshpriv_source_create(type, socket, connector->queue) : nullptr;
  if (source == nullptr) {
    delete context;
    return nullptr;
  }
  tovelsshpriv_source_set_context(source, context);
  tovelsshpriv_source_set_event_handler(source, source_event);
  tovelsshpriv_source_set_cancel_handler(source, source_cancelled);
  // Counted only once the cancel handler is in place, since that handler is what takes the count
  // down again.
  connector->connections[handle->index].live_sources += 1;
  return source;
}

// Closes every slot in use that the match accepts. Slots appended by callbacks during the walk are
// visited too, because the count is read anew at each step.
template <typename Match>
void close_matching(TovelSSHConnector* connector, Match match) {
  // Closing may run callbacks that add connections: the table is read again
  // at each step.
  for (size_t i = 0; i < connector->connection_count; ++i) {
    TovelSSHProxyConnection* slot = &connector->connections[i];
    if (!slot->in_use || !match(*slot)) continue;
    const TovelSSHHandle handle{i, slot->generation};
    tovelsshpriv_proxy_connection_close(connector, &handle);
  }
}

}  // namespace

namespace {

// Makes a pending connection for a client socket or, with socket
// TOVELSSH_LOCAL_END_SOCKET, a local end.
TovelSSHHandle create(TovelSSHConnector* connector, int socket, TovelSSHLocalEnd* local,
                      const TovelSSHProxyTarget* target, const TovelSSHHandle* listener,
                      const TovelSSHRelayPolicy* policy, TovelSSHProxyCompletion completion,
                      void* argument) {
  // The table has no lock: it is kept consistent by being used on the connector's queue alone.
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHHandle handle = new_slot(connector, socket);
  if (handle.generation == 0) {
    // Without a slot there is nothing for release to clean up, so the socket or local end is
    // disposed of here. The completion then runs before create returns, and the caller gets the
    // empty handle.
    if (socket >= 0) ::close(socket);
    if (local != nullptr) tovelsshpriv_local_close(local);
    if (completion != nullptr) completion(argument, TOVELSSH_PROXY_GENERAL_FAILURE, 0, false, nullptr, 0);
    return handle;
  }
  TovelSSHProxyConnection* slot = &connector->connections[handle.index];
  slot->local = local;
  slot->target = *target;
  if (listener != nullptr) slot->listener = *listener;
  slot->completion = completion;
  slot->completion_argument = argument;
  if (policy != nullptr) {
    // Marks that a policy was supplied, as the copied policy alone would not show it.
    slot->attached = true;
    slot->policy = *policy;
  }
  // A local client that gives up while its relay opens is no socket to
  // watch: its relay meets its end once attached.
  if (local == nullptr) {
    slot->watcher = make_source(connector, &handle, TOVELSSH_SOURCE_READABLE, socket, kReader);
  }
  if ((local == nullptr && slot->watcher == nullptr) || connector->deliver == nullptr) {
    // From here the ordinary release path closes the socket or local end and reports status 1 to
    // the completion.
    slot->state = TOVELSSH_CONNECTION_CLOSING;
    finish_slot(connector, handle.index);
    return TovelSSHHandle{};
  }
  if (slot->watcher != nullptr) tovelsshpriv_source_activate(slot->watcher);
  // The caller's target may live in a table that grows meanwhile.
  const TovelSSHProxyTarget delivered = *target;
  // May take, fail or close the connection before it returns, and may move the table, so slot is
  // not used after it. The returned handle can already be outdated; callers find out through a
  // lookup.
  connector->deliver(connector->forwarder, &handle, &delivered);
  return handle;
}

}  // namespace

TovelSSHHandle tovelsshpriv_proxy_connection_create(TovelSSHConnector* connector, int socket,
                                                    const TovelSSHProxyTarget* target,
                                                    const TovelSSHHandle* listener,
                                                    const TovelSSHRelayPolicy* policy,
                                                    TovelSSHProxyCompletion completion,
                                                    void* argument) {
  return create(connector, socket, nullptr, target, listener, policy, completion, argument);
}

TovelSSHHandle tovelsshpriv_proxy_connection_create_local(TovelSSHConnector* connector,
                                                          TovelSSHLocalEnd* end,
                                                          const TovelSSHProxyTarget* target,
                                                          const TovelSSHRelayPolicy* policy,
                                                          TovelSSHProxyCompletion completion,
                                                          void* argument) {
  return create(connector, TOVELSSH_LOCAL_END_SOCKET, end, target, nullptr, policy, completion,
                argument);
}

// Takes a slot without a watcher, target or delivery, leaving the caller to set these up. Unlike
// create, it does not close the socket when no slot is available: an empty handle means the caller
// still owns it.
TovelSSHHandle tovelsshpriv_proxy_connection_reserve(TovelSSHConnector* connector, int socket) {
  tovelsshpriv_queue_assert(connector->queue);
  return new_slot(connector, socket);
}

TovelSSHProxyConnection* tovelsshpriv_proxy_connection_get(TovelSSHConnector* connector,
                                                           const TovelSSHHandle* handle) {
  return lookup(connector, handle);
}

bool tovelsshpriv_proxy_connection_pending(TovelSSHConnector* connector,
                                           const TovelSSHHandle* handle) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  return slot != nullptr && slot->state == TOVELSSH_CONNECTION_PENDING;
}

// Records the pool and route that tovelsshpriv_connector_close_route_connections later matches on.
void tovelsshpriv_proxy_connection_tag(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                                       TovelSSHSessionPool* pool, uint64_t route_id) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr) return;
  slot->owner = pool;
  slot->route = route_id;
}

// Asks for the client socket on behalf of a relay. The taker gets -1 at once if the connection is
// gone, no longer pending, already claimed, or has an empty request. Otherwise it is called from
// release, when no source watches the socket any more.
void tovelsshpriv_proxy_connection_take(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                                        TovelSSHProxyTaker taker, void* argument) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr || slot->state != TOVELSSH_CONNECTION_PENDING ||
      slot->target.request.length == 0 || slot->taker != nullptr) {
    taker(argument, -1);
    return;
  }
  // Stored before the front end is told, because that call may finish the connection, and release
  // must then find the taker. The state stays pending meanwhile, and the stored taker makes a
  // second take fail.
  slot->taker = taker;
  slot->taker_argument = argument;
  if (slot->front_end != nullptr) {
    slot->front_end->succeed(connector, handle);
    return;
  }
  slot->state = TOVELSSH_CONNECTION_HANDED_OVER;
  finish_slot(connector, handle->index);
}

// Differs from take in two ways: an empty request is accepted, and a front end is bypassed, so it
// sends no success reply.
void tovelsshpriv_proxy_connection_take_any(TovelSSHConnector* connector,
                                            const TovelSSHHandle* handle, TovelSSHProxyTaker taker,
                                            void* argument) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr || slot->state != TOVELSSH_CONNECTION_PENDING || slot->taker != nullptr) {
    taker(argument, -1);
    return;
  }
  slot->taker = taker;
  slot->taker_argument = argument;
  slot->state = TOVELSSH_CONNECTION_HANDED_OVER;
  finish_slot(connector, handle->index);
}

// Gives the connection up without a taker: release neither closes the socket nor passes it on, so
// the caller must already hold it.
void tovelsshpriv_proxy_connection_hand_over(TovelSSHConnector* connector,
                                             const TovelSSHHandle* handle) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr || slot->state != TOVELSSH_CONNECTION_PENDING) return;
  slot->state = TOVELSSH_CONNECTION_HANDED_OVER;
  finish_slot(connector, handle->index);
}

// Returns true if this call began the failure, false if the connection was no longer pending. With
// a front end the client gets a reply first and the slot lives on until the front end finishes it;
// without one the status goes to the completion through release.
bool tovelsshpriv_proxy_connection_fail(TovelSSHConnector* connector, const TovelSSHHandle* handle,
                                        uint32_t status) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr || slot->state != TOVELSSH_CONNECTION_PENDING) return false;
  if (slot->front_end != nullptr) {
    slot->front_end->reply(connector, handle, static_cast<uint8_t>(status));
    return true;
  }
  slot->failure_status = static_cast<int32_t>(status);
  slot->state = TOVELSSH_CONNECTION_CLOSING;
  finish_slot(connector, handle->index);
  return true;
}

void tovelsshpriv_proxy_connection_close(TovelSSHConnector* connector,
                                         const TovelSSHHandle* handle) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr) return;
  // A connection already handed to someone who holds its socket is theirs;
  // one whose taker has not got it yet is closed instead.
  if (slot->state == TOVELSSH_CONNECTION_HANDED_OVER && slot->taker == nullptr) return;
  // Overrides a hand-over that still waits for its sources: release then closes the socket and
  // gives the taker -1.
  slot->state = TOVELSSH_CONNECTION_CLOSING;
  finish_slot(connector, handle->index);
}

void tovelsshpriv_connector_close_route_connections(TovelSSHConnector* connector,
                                                   TovelSSHSessionPool* pool, uint64_t route_id) {
  tovelsshpriv_queue_assert(connector->queue);
  close_matching(connector, [&](const TovelSSHProxyConnection& c) {
    // Both must match, since the route number is compared only within its pool.
    return c.owner == pool && c.route == route_id;
  });
}

void tovelsshpriv_connector_close_listener_connections(TovelSSHConnector* connector,
                                                      const TovelSSHHandle* listener) {
  tovelsshpriv_queue_assert(connector->queue);
  close_matching(connector, [&](const TovelSSHProxyConnection& c) {
    // Connections that came from no listener have a zeroed listener handle, and the generation
    // test keeps them out.
    return c.listener.generation != 0 && c.listener.index == listener->index &&
           c.listener.generation == listener->generation;
  });
}

void tovelsshpriv_connector_close_connections(TovelSSHConnector* connector) {
  tovelsshpriv_queue_assert(connector->queue);
  close_matching(connector, [](const TovelSSHProxyConnection&) { return true; });
}

const TovelSSHProxyTarget* tovelsshpriv_proxy_connection_target(const TovelSSHProxyConnection* c) {
  return &c->target;
}

TovelSSHSocksState* tovelsshpriv_proxy_connection_socks(const TovelSSHProxyConnection* c) {
  return c->socks;
}

// Only sets a flag, which the completion receives at release; the connection itself goes on.
void tovelsshpriv_proxy_connection_block(TovelSSHProxyConnection* c) { c->blocked = true; }

// Slots that are closing but still wait for a cancel handler count as busy, because in_use is
// cleared only in release.
bool tovelsshpriv_connector_connections_busy(const TovelSSHConnector* connector) {
  for (size_t i = 0; i < connector->connection_count; ++i)
    if (connector->connections[i].in_use) return true;
  return false;
}

// Frees the two arrays only: no socket is closed and no callback runs, so call it once no slot is
// in use. Zeroed counts let take_slot start again from an empty table.
void tovelsshpriv_connector_free_connections(TovelSSHConnector* connector) {
  std::free(connector->connections);
  std::free(connector->connection_free);
  connector->connections = nullptr;
  connector->connection_free = nullptr;
  connector->connection_count = connector->connection_capacity = 0;
  connector->connection_free_count = 0;
}

// Adds the writer and timer a front end needs. On false the writer may already exist; it stays in
// the slot and is cancelled when the slot is finished.
bool tovelsshpriv_proxy_connection_add_socks_sources(TovelSSHConnector* connector,
                                                     const TovelSSHHandle* handle) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr) return false;
  TovelSSHSource* writer =
      make_source(connector, handle, TOVELSSH_SOURCE_WRITABLE, slot->socket, kWriter);
  if (writer == nullptr) return false;
  slot->writer = writer;
  // Active but suspended: resumed only while a reply waits to be sent.
  tovelsshpriv_source_activate(writer);
  tovelsshpriv_source_suspend(writer);
  slot->writer_active = false;
  TovelSSHSource* timer = make_source(connector, handle, TOVELSSH_SOURCE_TIMER, -1, kTimer);
  if (timer == nullptr) return false;
  slot->timer = timer;
  // Set to never fire until it is given a real time.
  tovelsshpriv_source_set_timer(timer, TOVELSSH_FOREVER, TOVELSSH_FOREVER, 0);
  tovelsshpriv_source_activate(timer);
  return true;
}

// Starts the watcher for a slot made without one, such as a reserved one. Returns true if it is
// already there, false for an outdated handle or when no source can be made.
bool tovelsshpriv_proxy_connection_watch(TovelSSHConnector* connector,
                                         const TovelSSHHandle* handle) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr || slot->watcher != nullptr) return slot != nullptr;
  TovelSSHSource* watcher =
      make_source(connector, handle, TOVELSSH_SOURCE_READABLE, slot->socket, kReader);
  if (watcher == nullptr) return false;
  slot->watcher = watcher;
  tovelsshpriv_source_activate(watcher);
  return true;
}

// A pending slot survives the loss of its watcher. In a closing one this may be the last source,
// whose cancel handler then releases it.
void tovelsshpriv_proxy_connection_stop_reading(TovelSSHConnector* connector,
                                                const TovelSSHHandle* handle) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot != nullptr) cancel(&slot->watcher);
}

void tovelsshpriv_proxy_connection_set_writer(TovelSSHConnector* connector,
                                              const TovelSSHHandle* handle, bool active) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  // Skipping calls that change nothing pairs every suspend with one resume; the writer starts out
  // suspended.
  if (slot == nullptr || slot->writer == nullptr || slot->writer_active == active) return;
  if (active) {
    tovelsshpriv_source_resume(slot->writer);
  } else {
    tovelsshpriv_source_suspend(slot->writer);
  }
  slot->writer_active = active;
}

// Refuses further takes and failures but leaves the sources running, so a front end can still get
// a last reply out before it calls finish.
void tovelsshpriv_proxy_connection_mark_closing(TovelSSHConnector* connector,
                                                const TovelSSHHandle* handle) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot != nullptr && slot->state == TOVELSSH_CONNECTION_PENDING) {
    slot->state = TOVELSSH_CONNECTION_CLOSING;
  }
}

void tovelsshpriv_proxy_connection_finish(TovelSSHConnector* connector,
                                          const TovelSSHHandle* handle) {
  TovelSSHProxyConnection* slot = lookup(connector, handle);
  if (slot == nullptr) return;
  // A handed-over state is kept, so that release still gives the taker its socket instead of
  // closing it.
  if (slot->state == TOVELSSH_CONNECTION_PENDING) slot->state = TOVELSSH_CONNECTION_CLOSING;
  finish_slot(connector, handle->index);
}
