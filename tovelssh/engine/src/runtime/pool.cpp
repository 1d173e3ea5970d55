// Session pools: creation, the session slots, and the close that tears
// everything down in a fixed order (children first, then helper
// installations, then sessions, then the connector, then the pool).
#include "crypto/crypto_util.h"
#include "event_internal.hpp"
#include "helper_client/helper_install.h"
#include "log.h"
#include "pool_record.hpp"
#include "proxies/server_facts.h"
#include "tovelssh/ssh_errors.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A pool made with a parent gets the parent's depth plus one, and config_valid refuses a parent
// already at this depth. A parent at 15 still gives a child at 16; that child can be nobody's
// gateway.
constexpr int32_t kMaximumParentDepth = 16;

// For teardown steps that have no caller to report to: close_session has already given up the
// slot, so without its task live_sessions would never come down and the pool would never be
// destroyed.
[[noreturn]] void out_of_memory(const char* what) {
  std::fprintf(stderr, "TovelSSH: out of memory for %s\n", what);
  std::abort();
}

// The length test comes first so that an absent text (NULL, 0) never reaches memchr. An embedded
// NUL has to be refused because the copies are NUL-terminated and would read as shorter than their
// stored length.
bool text_has_nul(const char* text, size_t length) {
  return length != 0 && std::memchr(text, '\0', length) != nullptr;
}

// Required texts: present, 1 to 2^31 - 1 bytes, no NUL.
bool required_text_valid(const char* text, size_t length) {
  return text != nullptr && length >= 1 && length <= 0x7fffffffu && !text_has_nul(text, length);
}

// Optional texts (passphrase, identity): never all ones; when not empty,
// present and without NUL.
bool optional_text_valid(const char* text, size_t length) {
  // copy_field allocates length + 1 bytes, which would wrap to 0 for this value.
  if (length == SIZE_MAX) return false;
  return length == 0 || (text != nullptr && !text_has_nul(text, length));
}

bool bytes_valid(const void* data, size_t length) { return length == 0 || data != nullptr; }

// Runs on the caller's own structure before anything is allocated, so a refusal needs no cleanup.
// The later copies rely on it: they take pointers and lengths as given.
bool config_valid(const TovelSSHSessionConfig& config) {
  if (!required_text_valid(config.host, config.host_length)) return false;
  if (!required_text_valid(config.user, config.user_length)) return false;
  if (!bytes_valid(config.public_key, config.public_key_length)) return false;
  if (!bytes_valid(config.private_key, config.private_key_length)) return false;
  if (!bytes_valid(config.password, config.password_length)) return false;
  if (!optional_text_valid(config.passphrase, config.passphrase_length)) return false;
  if (!optional_text_valid(config.identity, config.identity_length)) return false;
  switch (config.auth_kind) {
    case TOVELSSH_AUTH_PRIVATE_KEY:
      if (config.private_key_length == 0) return false;
      break;
    case TOVELSSH_AUTH_PASSWORD:
      // A password to be asked for later must not be supplied now. Otherwise the pointer must be
      // present even for an empty password: a non-NULL pointer with length 0 passes, NULL with
      // length 0 fails. The length must also fit in 32 bits.
      if (config.password_on_request ? config.password_length != 0
                                     : config.password == nullptr || config.password_length > 0xffffffffu)
        return false;
      break;
    case TOVELSSH_AUTH_IDENTITY:
      if (config.identity_length == 0) return false;
      break;
    default:
      return false;
  }
  if (config.host_key_pin_length != 0) {
    // "SHA256:" is 7 characters, so 8 is the shortest pin with anything after the prefix. The
    // length is tested before memcmp reads those 7 bytes, and the limit of 63 bounds the memcpy
    // into the pool at creation. What follows the prefix is not examined here.
    if (config.host_key_pin == nullptr || config.host_key_pin_length < 8 ||
        config.host_key_pin_length > 63 ||
        std::memcmp(config.host_key_pin, "SHA256:", 7) != 0) {
      return false;
    }
  }
  if (config.allowlist_count != 0 && config.allowlist_paths == nullptr) return false;
  if (config.parent != nullptr &&
      (config.parent->depth >= kMaximumParentDepth || config.parent->closing.load())) {
    return false;  // a gateway that is closing cannot take new users
  }
  return true;
}

// A NUL-terminated copy; absent (NULL) for an empty input.
template <typename T>
bool copy_field(const void* data, size_t length, T** out) {
  *out = nullptr;
  // An empty field counts as success with a NULL copy, so a failed allocation shows only in the
  // return value, not in the pointer.
  if (length == 0) return true;
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, data, length);
  copy[length] = '\0';
  *out = reinterpret_cast<T*>(copy);
  return true;
}

// Keys, passphrase, password and identity are wiped over their stored lengths before the memory
// goes back, so a length must not be changed apart from its buffer. The final reset leaves no
// pointer to freed memory in the structure.
void free_config(TovelSSHPoolConfig& config) {
  std::free(config.host);
  std::free(config.user);
  tovelsshpriv_wipe_free(config.public_key, config.public_key_length);
  tovelsshpriv_wipe_free(config.private_key, config.private_key_length);
  tovelsshpriv_wipe_free(config.passphrase, config.passphrase_length);
  tovelsshpriv_wipe_free(config.password, config.password_length);
  tovelsshpriv_wipe_free(config.identity, config.identity_length);
  config = TovelSSHPoolConfig{};
}

// Sets the lengths before making the copies: when an allocation fails midway, the chain stops
// there and fail_creation hands the partly filled structure to free_config, which needs the
// lengths to wipe the copies already made.
bool copy_config(const TovelSSHSessionConfig& in, TovelSSHPoolConfig& out) {
  out.host_length = in.host_length;
  out.user_length = in.user_length;
  // Port 0 means the caller named none; 22 is the standard SSH port.
  out.port = in.port == 0 ? 22 : in.port;
  out.auth_kind = in.auth_kind;
  out.public_key_length = in.public_key_length;
  out.private_key_length = in.private_key_length;
  out.passphrase_length = in.passphrase_length;
  out.password_length = in.password_length;
  out.identity_length = in.identity_length;
  bool ok = copy_field(in.host, in.host_length, &out.host) &&
            copy_field(in.user, in.user_length, &out.user) &&
            copy_field(in.public_key, in.public_key_length, &out.public_key) &&
            copy_field(in.private_key, in.private_key_length, &out.private_key) &&
            copy_field(in.passphrase, in.passphrase_length, &out.passphrase) &&
            copy_field(in.password, in.password_length, &out.password) &&
            copy_field(in.identity, in.identity_length, &out.identity);
  // The flag is dropped for the other kinds of authentication, so later readers need not check
  // auth_kind along with it.
  out.password_on_request = in.auth_kind == TOVELSSH_AUTH_PASSWORD && in.password_on_request;
  // A password of length 0 is still a password: keep a non-NULL copy.
  if (ok && in.auth_kind == TOVELSSH_AUTH_PASSWORD && out.password == nullptr && !out.password_on_request) {
    out.password = static_cast<uint8_t*>(std::calloc(1, 1));
    ok = out.password != nullptr;
  }
  return ok;
}

// Undoes a creation that has not yet counted itself in its parent. It frees the configuration, the
// allowlist and the pool but not a queue, which the caller must release first. `pool` is NULL when
// the failure came before the allocation. The NULL result lets callers return the call itself.
TovelSSHSessionPool* fail_creation(TovelSSHError* error, TovelSSHSessionPool* pool,
                                   const char* message, size_t length) {
  if (pool != nullptr) {
    free_config(pool->config);
    std::free(pool->services.allowlist_arguments);
    delete pool;
  }
  tovelsshpriv_error_ssh(error, TOVELSSH_SSH_SETUP, message, length);
  return nullptr;
}

// 32 bytes written in hex are 64 digits, and the terminating NUL makes the 65 that are copied.
bool make_install_id(char (&out)[65]) {
  char* text = tovelsshpriv_random_hex(32, nullptr);
  if (text == nullptr) return false;
  std::memcpy(out, text, 65);
  std::free(text);
  return true;
}

void begin_close(TovelSSHSessionPool* pool);
void destroy_test(TovelSSHSessionPool* pool);

// Carries one close call to the pool's queue. The completion event is allocated before the request
// is queued, so running out of memory is reported to the caller and not discovered during
// teardown.
struct CloseRequest {
  TovelSSHSessionPool* pool;
  TovelSSHEventNode* event;
};

// Appends the event at the tail, so completions go out in the order the close calls were handled.
// A further close while teardown is under way only adds its event, since begin_close returns at
// once the second time.
void close_task(void* context) {
  auto* request = static_cast<CloseRequest*>(context);
  TovelSSHSessionPool* pool = request->pool;
  tovelsshpriv_queue_assert(pool->queue);
  // Each close call gets its completion; they all go out at destruction.
  TovelSSHEventNode** link = &pool->close_events;
  while (*link != nullptr) link = &(*link)->next;
  *link = request->event;
  delete request;
  // Remembered because begin_close may refuse while child pools exist; child_pool_gone looks at
  // this flag to try again.
  pool->close_requested = true;
  begin_close(pool);
}

// Runs on the gateway's queue for each child that was destroyed. With a close requested and two
// children left, the first call brings the count to 1 and begin_close still returns; the second
// brings it to 0 and the close proceeds.
void child_pool_gone(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  tovelsshpriv_queue_assert(pool->queue);
  pool->child_pools.fetch_sub(1);
  if (pool->close_requested) begin_close(pool);
}

// The connector's completion callback and the last step of the close, reached through
// destroy_test, so no session, hold, installation or bridge start is left. The queue, parent and
// event list are copied out of the pool because they are used after it is deleted.
void destroy(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  TovelSSHQueue* queue = pool->queue;
  tovelsshpriv_queue_assert(queue);
  tovelsshpriv_socket_bridges_free(pool);
  tovelsshpriv_socket_service_free(pool);
  tovelsshpriv_helper_install_free(pool);
  tovelsshpriv_server_addresses_free(pool);
  tovelsshpriv_wipe(pool->services.install_id, sizeof pool->services.install_id);
  tovelsshpriv_wipe(pool->services.sudo_install_id, sizeof pool->services.sudo_install_id);
  std::free(pool->services.allowlist_arguments);
  tovelsshpriv_slots_release(&pool->sessions);
  free_config(pool->config);
  tovelsshpriv_wipe_free(pool->login_password, pool->login_password_length);
  tovelsshpriv_session_pool_free_requests(pool);
  TovelSSHSessionPool* parent = pool->parent;
  TovelSSHEventNode* close_events = pool->close_events;
  delete pool;
  // The pool's completion goes out before the parent hears of it, so a
  // gateway's own completion always follows those of the pools using it.
  while (close_events != nullptr) {
    // The successor is read and the link cleared before the post, because the node is given away
    // there and not touched again.
    TovelSSHEventNode* event = close_events;
    close_events = event->next;
    event->next = nullptr;
    tovelsshpriv_event_post(event, nullptr);
  }
  if (parent != nullptr) tovelsshpriv_queue_async(parent->queue, parent, child_pool_gone);
  // Released last: this function is itself running on that queue.
  tovelsshpriv_queue_release(queue);
}

// The single gate to destruction, tried again after each step that may have been the last one
// outstanding. With two sessions closing, the call from shutdown_task sees live_sessions at 2 and
// returns, the first session_gone sees 1, and the second sees 0 and goes on. Callers must not
// touch the pool afterwards.
void destroy_test(TovelSSHSessionPool* pool) {
  tovelsshpriv_queue_assert(pool->queue);
  if (!pool->close_begun || !pool->sessions_closed || pool->holds != 0 ||
      pool->live_sessions != 0 || tovelsshpriv_session_pool_installing(pool) ||
      pool->services.bridge_starts != nullptr || pool->connector == nullptr) {
    return;
  }
  // Taking the connector out of the pool first makes this happen once: a later call finds NULL and
  // returns.
  TovelSSHConnector* connector = pool->connector;
  pool->connector = nullptr;
  tovelsshpriv_connector_destroy(connector, destroy, pool);
}

// First phase of the close: refuses new work, withdraws requests and stops the bridges. Sessions
// stay open here; shutdown_task closes them after the helper removal that
// tovelsshpriv_session_pool_shutdown starts.
void begin_close(TovelSSHSessionPool* pool) {
  tovelsshpriv_queue_assert(pool->queue);
  // Gateways close after the pools that use them.
  if (pool->child_pools.load() > 0 || pool->close_begun) return;
  // Set before the steps below, so that if_open already answers NULL and config_valid already
  // refuses this pool as a parent while they run.
  pool->closing.store(true);
  pool->close_begun = true;
  tovelsshpriv_session_pool_withdraw_requests(pool, nullptr);
  tovelsshpriv_socket_service_stop(pool);
  for (size_t i = 0; i < pool->services.bridge_count; ++i) {
    tovelsshpriv_socket_bridge_shutdown(pool, &pool->services.bridges[i].handle);
  }
  tovelsshpriv_helper_install_pump(pool);
  destroy_test(pool);
}

// Gives back the hold that shutdown_task took for the forwarder. The hold count belongs to the
// pool's queue, which is why forwarder_closed does not release it directly.
void forwarder_gone(void* context) {
  tovelsshpriv_session_pool_release(static_cast<TovelSSHSessionPool*>(context));
}

// The jump forwarder lives on the gateway's queue: its end is brought back to
// this pool's own.
void forwarder_closed(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  tovelsshpriv_queue_async(pool->queue, pool, forwarder_gone);
}

// Second phase, given to the helper removal as its completion. Cancels connects and session
// creation, fails the waiters and starts the close of each session; sessions_closed turns a
// repeated run into nothing.
void shutdown_task(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  tovelsshpriv_queue_assert(pool->queue);
  if (pool->sessions_closed) return;
  // Raised before the waiters are called back, so a callback that asks for a session again is told
  // the connection is closing.
  pool->shutting_down.store(true);
  if (pool->jump_forwarder != nullptr) {
    TovelSSHForwarder* forwarder = pool->jump_forwarder;
    pool->jump_forwarder = nullptr;
    // Without this hold the pool could be destroyed while the forwarder still has it as the
    // context of its callback.
    tovelsshpriv_session_pool_hold(pool);
    tovelsshpriv_forwarder_close(forwarder, forwarder_closed, pool);
  }
  if (pool->pending_connect.generation != 0) {
    tovelsshpriv_connector_cancel_connect(pool->connector, &pool->pending_connect);
  }
  if (pool->creation != nullptr) tovelsshpriv_session_creation_cancel(pool->creation);
  // The list is detached before the callbacks run, so a waiter added by one of them does not alter
  // this walk. All of them share one error on the stack, valid only during the call.
  TovelSSHSessionWaiter* waiter = pool->waiters;
  pool->waiters = nullptr;
  pool->waiters_tail = nullptr;
  TovelSSHError closing;
  TOVELSSH_ERROR_SSH(&closing, TOVELSSH_SSH_CLOSING, "The SSH connection is closing.");
  while (waiter != nullptr) {
    // Read before the callback, after which the waiter may no longer exist.
    TovelSSHSessionWaiter* next = waiter->next;
    waiter->callback(waiter->user, &closing);
    waiter = next;
  }
  // Closing a session empties its slot but never lowers the count or moves other slots, so walking
  // by index visits each one.
  for (size_t i = 0; i < pool->sessions.count; ++i) {
    if (pool->sessions.slots[i].reactor != nullptr) {
      TovelSSHHandle handle{i, pool->sessions.slots[i].generation};
      tovelsshpriv_session_pool_close_session(pool, &handle);
    }
  }
  // Means that each session was told to close, not that it is gone: the reactors finish on their
  // own queues, and live_sessions keeps the pool until they have.
  pool->sessions_closed = true;
  destroy_test(pool);
}

// Follows one session through its close: created on the pool's queue, handed to the reactor's
// queue in session_close_task, and brought back by session_finalized to session_gone, which
// deletes it.
struct SessionClose {
  TovelSSHSessionPool* pool;
  SSHReactor* reactor;
};

// The session is counted out here, after its reactor has closed, and not when its slot was freed;
// otherwise the pool could be destroyed under a running teardown.
void session_gone(void* context) {
  auto* close = static_cast<SessionClose*>(context);
  TovelSSHSessionPool* pool = close->pool;
  delete close;
  tovelsshpriv_queue_assert(pool->queue);
  --pool->live_sessions;
  destroy_test(pool);
}

void session_finalized(void* context) {
  auto* close = static_cast<SessionClose*>(context);
  tovelsshpriv_queue_async(close->pool->queue, close, session_gone);
}

void session_close_task(void* context) {
  auto* close = static_cast<SessionClose*>(context);
  tovelsshpriv_reactor_take_recovery(close->reactor);
  uint64_t created = 0;
  uint64_t freed = 0;
  tovelsshpriv_reactor_teardown(close->reactor, &created, &freed);
  // The casts make the 64-bit counters match %zu on platforms where size_t has another width. Live
  // is the difference: 5 created and 4 freed logs 1.
  tovelsshpriv_log(0, TOVELSSH_LOG_DETAIL,
                   "SSH session disconnected; channels created=%{public}zu freed=%{public}zu "
                   "live=%{public}zu",
                   static_cast<size_t>(created), static_cast<size_t>(freed),
                   static_cast<size_t>(created - freed));
  tovelsshpriv_reactor_close(close->reactor, session_finalized, close);
}

// Needs no pool and no answer: the task on the reactor's queue deletes it, and nothing waits for
// it.
struct RouteDrop {
  SSHReactor* reactor;
  uint64_t route_id;
};

void drop_route_task(void* context) {
  auto* drop = static_cast<RouteDrop*>(context);
  tovelsshpriv_reactor_drop_route(drop->reactor, drop->route_id);
  delete drop;
}

}  // namespace

// Prefers the index freed last and grows the table only when none is free. Each take raises the
// slot's generation: a slot at 3 that is freed and taken again is at 4, so handles from its
// earlier use no longer match.
bool tovelsshpriv_slots_take(TovelSSHSessionSlots* table, SSHReactor* reactor,
                             TovelSSHHandle* handle) {
  size_t index;
  if (table->free_count != 0) {
    index = table->free_indexes[--table->free_count];
  } else {
    if (table->count == table->capacity) {
      // Capacities go 0, 4, 8, 16. The first test below catches a doubling that wrapped, the
      // second a byte size that would.
      size_t capacity = table->capacity == 0 ? 4 : table->capacity * 2;
      if (capacity < table->capacity || capacity > SIZE_MAX / sizeof(TovelSSHSessionSlot)) {
        return false;
      }
      auto* slots = static_cast<TovelSSHSessionSlot*>(
          std::realloc(table->slots, capacity * sizeof(TovelSSHSessionSlot)));
      if (slots == nullptr) return false;
      // Stored at once because realloc has already given up the old block. The capacity is raised
      // only after both arrays have grown, so a failure between them leaves a valid table and the
      // next take tries again.
      table->slots = slots;
      auto* free_indexes =
          static_cast<size_t*>(std::realloc(table->free_indexes, capacity * sizeof(size_t)));
      if (free_indexes == nullptr) return false;  // the larger slot array is kept
      table->free_indexes = free_indexes;
      table->capacity = capacity;
    }
    index = table->count++;
    // realloc leaves new memory unset. Only a fresh index is initialised; a reused one must keep
    // its generation.
    table->slots[index] = TovelSSHSessionSlot{};
  }
  TovelSSHSessionSlot& slot = table->slots[index];
  // Skips 0 when the counter wraps, since lookup treats generation 0 as no handle.
  slot.generation = slot.generation + 1 == 0 ? 1 : slot.generation + 1;
  slot.reactor = reactor;
  handle->index = index;
  handle->generation = slot.generation;
  return true;
}

// NULL for a handle that is absent, out of range or from an earlier use of the slot. A freed slot
// keeps its generation until it is taken again, but its reactor is NULL, so that handle fails too.
SSHReactor* tovelsshpriv_slots_lookup(const TovelSSHSessionSlots* table,
                                      const TovelSSHHandle* handle) {
  if (handle == nullptr || handle->index >= table->count) return nullptr;
  const TovelSSHSessionSlot& slot = table->slots[handle->index];
  if (slot.generation != handle->generation || handle->generation == 0) return nullptr;
  return slot.reactor;
}

// The lookup makes a second free of the same handle return NULL without pushing the index again.
// An index is therefore in the free list at most once, and the list, as large as the slot array,
// cannot overflow. The reactor is passed to the caller, who must close it.
SSHReactor* tovelsshpriv_slots_free(TovelSSHSessionSlots* table, const TovelSSHHandle* handle) {
  SSHReactor* reactor = tovelsshpriv_slots_lookup(table, handle);
  if (reactor == nullptr) return nullptr;
  table->slots[handle->index].reactor = nullptr;
  table->free_indexes[table->free_count++] = handle->index;
  return reactor;
}

// Frees the arrays only and closes no reactor; destroy calls it when live_sessions is 0.
void tovelsshpriv_slots_release(TovelSSHSessionSlots* table) {
  std::free(table->slots);
  std::free(table->free_indexes);
  *table = TovelSSHSessionSlots{};
}

// Orders its steps by how hard they are to undo: checks, memory, identifiers, queue and connector,
// and finally the parent's count. The configuration is copied, so the caller may free its own
// after the call.
TovelSSHSessionPool* tovelssh_session_pool_create(TovelSSHEventQueue* events,
                                                  const TovelSSHSessionConfig* config,
                                                  TovelSSHError* error) {
  TovelSSHError ignored;
  // Lets the rest of the function write errors without testing the pointer.
  if (error == nullptr) error = &ignored;
  *error = TovelSSHError{};
  if (!tovelsshpriv_library_init(error)) return nullptr;
  if (events == nullptr || config == nullptr || !config_valid(*config)) {
    return fail_creation(error, nullptr, "Invalid SSH session configuration.",
                         sizeof "Invalid SSH session configuration." - 1);
  }
  auto* pool = new (std::nothrow) TovelSSHSessionPool;
  if (pool == nullptr) {
    return fail_creation(error, nullptr, "Failed to allocate the SSH session pool.",
                         sizeof "Failed to allocate the SSH session pool." - 1);
  }
  if (!copy_config(*config, pool->config)) {
    return fail_creation(error, pool, "Failed to copy the SSH session configuration.",
                         sizeof "Failed to copy the SSH session configuration." - 1);
  }
  pool->services.allowlist_arguments =
      tovelsshpriv_helper_allowlist_arguments(config->allowlist_paths, config->allowlist_count);
  // NULL is a failure for an empty allowlist as well.
  if (pool->services.allowlist_arguments == nullptr) {
    return fail_creation(error, pool, "Failed to copy the SSH session configuration.",
                         sizeof "Failed to copy the SSH session configuration." - 1);
  }
  pool->events = events;
  // The identifiers come before the queue and connector so that a failure
  // here leaves nothing to tear down.
  if (!make_install_id(pool->services.install_id) ||
      !make_install_id(pool->services.sudo_install_id)) {
    return fail_creation(error, pool, "Failed to allocate socket bridge installation identifiers.",
                         sizeof "Failed to allocate socket bridge installation identifiers." - 1);
  }
  pool->queue = tovelsshpriv_queue_create(nullptr, "tovelssh.pool");
  if (pool->queue != nullptr) {
    tovelsshpriv_queue_set_specific(pool->queue, pool->queue, pool->queue);
    pool->connector = tovelsshpriv_connector_create(pool->queue);
  }
  // One test covers both failures, as the connector is only created once there is a queue.
  if (pool->connector == nullptr) {
    if (pool->queue != nullptr) tovelsshpriv_queue_release(pool->queue);
    return fail_creation(error, pool, "Failed to create the SSH session pool connector.",
                         sizeof "Failed to create the SSH session pool connector." - 1);
  }
  // The pin is kept by its length; no terminator is added here.
  pool->host_key_pin_length = config->host_key_pin_length;
  if (config->host_key_pin_length != 0) {
    std::memcpy(pool->host_key_pin, config->host_key_pin, config->host_key_pin_length);
  }
  if (config->parent != nullptr) {
    pool->parent = config->parent;
    pool->depth = config->parent->depth + 1;
    // Nothing after this can fail, so each increment is matched by the one child_pool_gone that
    // destroy sends.
    config->parent->child_pools.fetch_add(1);
  }
  return pool;
}

// True means a completion event with this tag follows once the pool is destroyed. False means
// nothing was queued and the pool is unchanged, so the caller can try again.
bool tovelssh_session_pool_close(TovelSSHSessionPool* pool, uint64_t tag) {
  if (pool == nullptr) return false;
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_CLOSED, tag);
  if (event == nullptr) return false;
  auto* request = new (std::nothrow) CloseRequest{pool, event};
  if (request == nullptr) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  tovelsshpriv_queue_async(pool->queue, request, close_task);
  return true;
}

int32_t tovelssh_session_pool_remote_platform(TovelSSHSessionPool* pool) {
  return pool != nullptr ? pool->remote_platform.load() : 0;
}

TovelSSHQueue* tovelsshpriv_session_pool_queue(TovelSSHSessionPool* pool) { return pool->queue; }

// Keeps destroy_test from passing while asynchronous work still refers to the pool. Each hold
// needs one release, both on the pool's queue, as the count is not atomic.
void tovelsshpriv_session_pool_hold(TovelSSHSessionPool* pool) {
  tovelsshpriv_queue_assert(pool->queue);
  ++pool->holds;
}

// May start the destruction, so the caller must not use the pool after its release.
void tovelsshpriv_session_pool_release(TovelSSHSessionPool* pool) {
  tovelsshpriv_queue_assert(pool->queue);
  --pool->holds;
  destroy_test(pool);
}

// For code that ends an installation or bridge start, which destroy_test also waits for, without
// owning a hold.
void tovelsshpriv_session_pool_check_destroy(TovelSSHSessionPool* pool) { destroy_test(pool); }

SSHReactor* tovelsshpriv_session_pool_session(TovelSSHSessionPool* pool,
                                              const TovelSSHHandle* handle) {
  tovelsshpriv_queue_assert(pool->queue);
  return tovelsshpriv_slots_lookup(&pool->sessions, handle);
}

// Gives the first session in slot order whose reactor has not failed; a failed one can still be in
// its slot until its failure is handled here. Both `handle` and `error` may be NULL.
SSHReactor* tovelsshpriv_session_pool_live_session(TovelSSHSessionPool* pool,
                                                   TovelSSHHandle* handle, TovelSSHError* error) {
  tovelsshpriv_queue_assert(pool->queue);
  for (size_t i = 0; i < pool->sessions.count; ++i) {
    SSHReactor* reactor = pool->sessions.slots[i].reactor;
    if (reactor != nullptr && !tovelsshpriv_reactor_has_failed(reactor)) {
      if (handle != nullptr) *handle = TovelSSHHandle{i, pool->sessions.slots[i].generation};
      return reactor;
    }
  }
  // An error that is already set is kept, so the earlier cause is not replaced by this general
  // one.
  if (error != nullptr && error->domain == TOVELSSH_ERROR_DOMAIN_NONE) {
    if (pool->shutting_down.load()) {
      TOVELSSH_ERROR_SSH(error, TOVELSSH_SSH_CLOSING, "The SSH connection is closing.");
    } else {
      TOVELSSH_ERROR_SSH(error, TOVELSSH_SSH_NO_SESSION, "The SSH session is no longer available.");
    }
  }
  return nullptr;
}

// On false nothing was counted and the reactor is still the caller's to close.
bool tovelsshpriv_session_pool_add_session(TovelSSHSessionPool* pool, SSHReactor* reactor,
                                           TovelSSHHandle* handle) {
  tovelsshpriv_queue_assert(pool->queue);
  if (!tovelsshpriv_slots_take(&pool->sessions, reactor, handle)) return false;
  ++pool->live_sessions;
  return true;
}

// The slot is freed at once, which makes the handle stale and a second close harmless, while the
// reactor lives on until its own queue has torn it down.
void tovelsshpriv_session_pool_close_session(TovelSSHSessionPool* pool,
                                             const TovelSSHHandle* handle) {
  tovelsshpriv_queue_assert(pool->queue);
  SSHReactor* reactor = tovelsshpriv_slots_free(&pool->sessions, handle);
  if (reactor == nullptr) return;
  auto* close = new (std::nothrow) SessionClose{pool, reactor};
  if (close == nullptr) out_of_memory("a session close");
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), close, session_close_task);
}

// Closes the failed session first, then reports a loss only if no usable session remains and the
// pool is not closing. With two sessions, the failure of one is silent; the failure of the second
// posts the event.
void tovelsshpriv_session_pool_session_failed(TovelSSHSessionPool* pool, const TovelSSHHandle* handle,
                                              int32_t operation, int32_t code) {
  tovelsshpriv_queue_assert(pool->queue);
  if (tovelsshpriv_slots_lookup(&pool->sessions, handle) == nullptr) return;  // closed meanwhile
  tovelsshpriv_session_pool_close_session(pool, handle);
  if (pool->close_begun || tovelsshpriv_session_pool_if_open(pool) == nullptr ||
      tovelsshpriv_session_pool_live_session(pool, nullptr, nullptr) != nullptr)
    return;
  TovelSSHError error;
  if (code == LIBSSH2_ERROR_TIMEOUT) {
    TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NO_SESSION, "The server stopped answering.");
  } else if (code == LIBSSH2_ERROR_SOCKET_RECV || code == LIBSSH2_ERROR_SOCKET_DISCONNECT) {
    TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NO_SESSION, "The server closed the SSH connection.");
  } else if (code == LIBSSH2_ERROR_SOCKET_SEND) {
    TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NO_SESSION, "The network connection to the server broke.");
  } else {
    TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NO_SESSION, "The SSH connection failed.");
  }
  // Keeps the libssh2 code, since several codes share one message.
  error.underlying_code = code;
  tovelsshpriv_log(0, TOVELSSH_LOG_NOTABLE, "SSH connection lost operation=%{public}d error=%{public}d", operation,
                   code);
  tovelsshpriv_session_pool_post_session_lost(pool, &error);
}

// Tells each open session, as this table does not record which of them carry relays of the route.
void tovelsshpriv_session_pool_drop_relays(TovelSSHSessionPool* pool, uint64_t route_id) {
  tovelsshpriv_queue_assert(pool->queue);
  for (size_t i = 0; i < pool->sessions.count; ++i) {
    SSHReactor* reactor = pool->sessions.slots[i].reactor;
    if (reactor == nullptr) continue;
    auto* drop = new (std::nothrow) RouteDrop{reactor, route_id};
    if (drop == nullptr) {
      // A session that cannot be told keeps no relay of a dead route alive.
      TovelSSHHandle handle{i, pool->sessions.slots[i].generation};
      tovelsshpriv_session_pool_close_session(pool, &handle);
      continue;
    }
    // The reactor pointer holds until the task runs: a close empties the slot before queuing its
    // own task, so this one is ahead of it on the reactor's serial queue.
    tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), drop, drop_route_task);
  }
}

// Reads two atomics, so it needs no particular queue; off the pool's queue the answer can be
// outdated as soon as it is given.
TovelSSHSessionPool* tovelsshpriv_session_pool_if_open(TovelSSHSessionPool* pool) {
  if (pool == nullptr || pool->closing.load() || pool->shutting_down.load()) return nullptr;
  return pool;
}

// Links the two phases of the close. Calls before begin_close or during an installation do
// nothing, so it can be called again whenever one ends; shutdown_started lets it through once. The
// sessions are still open while the helpers are removed, and shutdown_task closes them afterwards.
void tovelsshpriv_session_pool_shutdown(TovelSSHSessionPool* pool) {
  tovelsshpriv_queue_assert(pool->queue);
  if (!pool->close_begun || pool->shutdown_started || tovelsshpriv_session_pool_installing(pool)) {
    return;
  }
  pool->shutdown_started = true;
  tovelsshpriv_helper_remove_installed(pool, shutdown_task, pool);
}
