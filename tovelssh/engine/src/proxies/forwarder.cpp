// Forwarders: the engine object behind every proxy. A forwarder holds the
// proxy's credentials (given or random), a connector on its pool's control
// queue, optionally a loopback listener, a fixed destination (for a gateway
// hop) and the route id that marks the relays opened for it. Route ids change
// at every start, so relays of an earlier start are never taken for current
// ones. It also keeps the origin credentials: extra user name and password
// pairs bound to one web origin each.
#include "crypto/crypto_util.h"
#include "runtime/log.h"
#include "runtime/pool_record.hpp"
#include "proxy_record.hpp"
#include "runtime/session_hooks.h"
#include "session/reactor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Runs a forwarder's life on its pool's control queue, from registration through start, stop and
// close to the final free. Creating, starting, closing and changing origin credentials each post a
// task there, and the functions that assert the queue must already be on it, because the shared
// state has no lock. A start either opens or reuses the listener, or waits in a list until a dead
// listener has been closed. New connections then come back through the deliver callback, get the
// current route id and are connected or handed to a hook. Stopping drops whatever carries that
// route id, while closing also unlinks the forwarder and frees it once the last hold is gone.
struct TovelSSHStartRequest {
  // Links the starts that wait for a listener to close. It has to be null when a request is
  // appended, since the tail's link marks the end of the list.
  TovelSSHStartRequest* next;
  TovelSSHForwarder* forwarder;
  // Zero means no particular port: a forwarder that is already active then answers with the port
  // it has.
  uint16_t port;
  TovelSSHEventNode* event;
};

namespace {

// Counts random bytes, not characters. Each byte becomes two hex digits, so a generated user name
// or password is 32 characters long.
constexpr size_t kRandomCredentialBytes = 16;

// Used where a failure has no way back to the caller. A lost close request would mean that the
// stopped callback never arrives, so the process ends instead.
[[noreturn]] void out_of_memory(const char* what) {
  std::fprintf(stderr, "TovelSSH: out of memory for %s\n", what);
  std::abort();
}

TovelSSHError* proxy_error(TovelSSHError* error, const char* message, size_t length,
                           int error_number = 0) {
  return tovelsshpriv_error_engine(error, TOVELSSH_ENGINE_PROXY, message, length, error_number);
}
// Takes the length from sizeof, less the terminating null, so the message has to be a string
// literal; a char pointer would yield the size of the pointer. The comma before the error number
// appears only when one is passed.
#define PROXY_ERROR(error, literal, ...) \
  proxy_error((error), (literal), sizeof(literal) - 1 __VA_OPT__(, ) __VA_ARGS__)

// An empty text still yields an allocated, terminated string, so a null result can only mean that
// memory ran out. The caller frees the copy with free().
char* copy_text(const char* text, size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  // The guard keeps a null source with length zero away from memcpy, which does not permit it.
  if (length != 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

uint64_t next_route(TovelSSHSessionPool* pool) {
  uint64_t& counter = pool->services.route_counter;
  counter += 1;
  // Zero is skipped when the counter wraps: after the highest 64-bit value the addition gives 0,
  // and the route handed out is 1.
  if (counter == 0) counter = 1;
  return counter;
}

// Frees only what the forwarder owns directly. The connector must be absent or already torn down,
// and the holds on pool and queue are left to the caller.
void free_forwarder_memory(TovelSSHForwarder* forwarder) {
  std::free(forwarder->user);
  tovelsshpriv_wipe_free(forwarder->password, forwarder->password_length + 1);
  for (size_t i = 0; i < forwarder->origin_credential_count; ++i) {
    TovelSSHOriginCredential& entry = forwarder->origin_credentials[i];
    // The origin text is a separate allocation and goes first, because wiping the entry also
    // clears the pointer to it. User name and password lie inside the entry itself.
    std::free(entry.origin);
    tovelsshpriv_wipe(&entry, sizeof entry);
  }
  std::free(forwarder->origin_credentials);
  delete forwarder;
}

void register_task(void* context) {
  auto* forwarder = static_cast<TovelSSHForwarder*>(context);
  TovelSSHSessionPool* pool = forwarder->pool;
  tovelsshpriv_queue_assert(pool->queue);
  // This hold keeps the pool alive for as long as the forwarder refers to it. The registered flag
  // below records that it was taken, and forwarder_freed gives it back only in that case.
  tovelsshpriv_session_pool_hold(pool);
  forwarder->next = pool->services.forwarders;
  pool->services.forwarders = forwarder;
  forwarder->route_id = next_route(pool);
  forwarder->registered = true;
}

// Both public constructors end here. Input is checked before anything is allocated, and
// registration is posted to the queue as the last step, when the object is complete. The caller
// may get the forwarder before register_task has run, so the route id and the pool's list can lag
// behind for a moment.
TovelSSHForwarder* create(TovelSSHSessionPool* pool, uint8_t auth_required,
                          const TovelSSHForwarderCredentials* credentials,
                          const TovelSSHProxyTarget* fixed_target, TovelSSHError* error) {
  TovelSSHError ignored;
  if (error == nullptr) error = &ignored;
  *error = TovelSSHError{};
  if (pool == nullptr) {
    PROXY_ERROR(error, "An SSH session pool is required.");
    return nullptr;
  }
  if (!tovelsshpriv_library_init(error)) return nullptr;
  // Given credentials make sense only with authentication switched on. Each length must be 1 to
  // 255, which also fits the 256-byte buffers used for comparing and changing credentials.
  if (credentials != nullptr &&
      (auth_required == 0 || credentials->user == nullptr || credentials->password == nullptr ||
       credentials->user_length < 1 || credentials->user_length > 255 ||
       credentials->password_length < 1 || credentials->password_length > 255)) {
    PROXY_ERROR(error, "Invalid forwarding credentials.");
    return nullptr;
  }
  auto* forwarder = new (std::nothrow) TovelSSHForwarder;
  if (forwarder == nullptr) {
    PROXY_ERROR(error, "Failed to allocate the SSH forwarder.", ENOMEM);
    return nullptr;
  }
  forwarder->auth_required = auth_required != 0 ? 1 : 0;
  if (credentials != nullptr) {
    forwarder->user = copy_text(credentials->user, credentials->user_length);
    forwarder->password = copy_text(credentials->password, credentials->password_length);
    forwarder->user_length = credentials->user_length;
    forwarder->password_length = credentials->password_length;
  } else if (auth_required != 0) {
    forwarder->user = tovelsshpriv_random_hex(kRandomCredentialBytes, nullptr);
    forwarder->password = tovelsshpriv_random_hex(kRandomCredentialBytes, nullptr);
    forwarder->user_length = forwarder->password_length = 2 * kRandomCredentialBytes;
  } else {
    // Without authentication both texts are empty but still allocated, so the null check below
    // means a failed allocation in each of the three branches.
    forwarder->user = copy_text("", 0);
    forwarder->password = copy_text("", 0);
  }
  // Copied by value, so the caller may free its target as soon as this function returns.
  if (fixed_target != nullptr) forwarder->fixed_target = *fixed_target;
  // The connector is created only if both texts exist. One check of the connector therefore covers
  // a failure of the user name, the password or the connector itself.
  if (forwarder->user != nullptr && forwarder->password != nullptr) {
    forwarder->connector = tovelsshpriv_connector_create(pool->queue);
  }
  if (forwarder->connector == nullptr) {
    free_forwarder_memory(forwarder);
    PROXY_ERROR(error, "Failed to allocate the SSH forwarder.", ENOMEM);
    return nullptr;
  }
  forwarder->connector->forwarder = forwarder;
  forwarder->connector->deliver = tovelsshpriv_forwarder_deliver_target;
  // The forwarder keeps its own reference to the queue, which lets forwarder_freed release the
  // pool first and still have a valid queue.
  tovelsshpriv_queue_retain(pool->queue);
  forwarder->queue = pool->queue;
  forwarder->pool = pool;
  tovelsshpriv_queue_async(pool->queue, forwarder, register_task);
  return forwarder;
}

// Last step of a close, called when the connector is gone. Everything needed afterwards is copied
// to locals first, because the forwarder's memory is freed before the pool, the queue and the
// callback are dealt with.
void forwarder_freed(void* context) {
  auto* forwarder = static_cast<TovelSSHForwarder*>(context);
  TovelSSHQueue* queue = forwarder->queue;
  tovelsshpriv_queue_assert(queue);
  TovelSSHSessionPool* pool = forwarder->pool;
  const bool registered = forwarder->registered;
  TovelSSHFunction stopped = forwarder->stopped;
  void* argument = forwarder->stopped_argument;
  free_forwarder_memory(forwarder);
  if (registered) tovelsshpriv_session_pool_release(pool);
  tovelsshpriv_queue_release(queue);
  // Called last, when the forwarder no longer exists, so the owner may free in it whatever the
  // forwarder's hooks or context pointed to.
  if (stopped != nullptr) stopped(argument);
}

// A cleared connector pointer doubles as the mark that teardown has begun; there is no separate
// flag for it.
bool destroying(const TovelSSHForwarder* forwarder) { return forwarder->connector == nullptr; }

// Starts the teardown once the forwarder is closing and no hold is left. It is called from both
// close and release, so whichever comes last triggers it, and the connector check keeps it from
// happening twice.
void maybe_destroy(TovelSSHForwarder* forwarder) {
  if (!forwarder->closing || forwarder->busy != 0 || destroying(forwarder)) return;
  TovelSSHConnector* connector = forwarder->connector;
  // Cleared before the destroy call, so code that runs during the teardown already sees
  // destroying() as true and does not use the connector.
  forwarder->connector = nullptr;
  tovelsshpriv_connector_destroy(connector, forwarder_freed, forwarder);
}

// Asks the system whether the socket is still listening. A failed query counts as no, which sends
// the start through closing and reopening.
bool accepting(int socket) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value != 0;
}

// Gives -1 both during teardown and when the stored handle no longer leads to a listener, so
// callers need only one test for a missing socket.
int listener_socket(TovelSSHForwarder* forwarder) {
  if (destroying(forwarder)) return -1;
  TovelSSHProxyListener* listener =
      tovelsshpriv_connector_listener(forwarder->connector, &forwarder->listener);
  return listener != nullptr ? tovelsshpriv_listener_socket(listener) : -1;
}

// The port and credentials are sent along with the error in either case; the receiver has to look
// at the error to tell a success from a failure.
void post_started(TovelSSHForwarder* forwarder, TovelSSHEventNode* event,
                  const TovelSSHError* error) {
  tovelsshpriv_event_post_proxy_started(event, static_cast<uint16_t>(forwarder->port),
                                        forwarder->user, forwarder->user_length,
                                        forwarder->password, forwarder->password_length, error);
}

// Refuses a start without touching the forwarder, then frees the request. Anyone walking a list
// has to read the next link before calling this.
void answer_closing(TovelSSHStartRequest* request) {
  TovelSSHError closing;
  tovelsshpriv_event_post_proxy_started(request->event, 0, nullptr, 0, nullptr, 0,
                                        tovelsshpriv_error_closing(&closing));
  delete request;
}

// Decides one start and always answers and frees the request. With a proxy active on port 1080, a
// request for 0 or 1080 succeeds and reports 1080, while 1081 gets an error and leaves the running
// proxy alone.
void start_now(TovelSSHStartRequest* request) {
  TovelSSHForwarder* forwarder = request->forwarder;
  TovelSSHError error{};
  if (tovelsshpriv_session_pool_if_open(forwarder->pool) == nullptr || forwarder->closing) {
    tovelsshpriv_error_closing(&error);
  } else if (forwarder->active &&
             (request->port != 0 && request->port != forwarder->port)) {
    PROXY_ERROR(&error, "The proxy server is already active on another port.");
  } else if (forwarder->active) {
    // An active proxy whose listener is still there needs no work, and the empty error reports
    // success. If the listener is gone, it is opened again on the same port, and the route id
    // stays, so existing relays remain valid.
    if (listener_socket(forwarder) < 0) {
      int32_t bound = 0;
      error = tovelsshpriv_connector_relisten(forwarder->connector, &forwarder->listener,
                                              static_cast<uint16_t>(forwarder->port), &bound);
    }
  } else {
    TovelSSHHandle handle{};
    int32_t bound = 0;
    error = tovelsshpriv_connector_listen(forwarder->connector, &handle, request->port, &bound,
                                          forwarder->user, forwarder->user_length,
                                          forwarder->password, forwarder->password_length,
                                          forwarder->auth_required,
                                          TOVELSSH_PROXY_CONNECT_WAIT_MS);
    // State changes only after the listener is open. A failed listen leaves the forwarder inactive
    // with its former route id, and a later start can try again.
    if (error.domain == TOVELSSH_ERROR_DOMAIN_NONE) {
      forwarder->active = 1;
      forwarder->route_id = next_route(forwarder->pool);
      forwarder->port = bound;
      forwarder->listener = handle;
      TovelSSHProxyListener* listener = tovelsshpriv_connector_listener(forwarder->connector, &handle);
      // Only a forwarder made for a fixed destination has a nonzero length here; for the others
      // the target of each connection is not preset.
      if (forwarder->fixed_target.request.length != 0) {
        tovelsshpriv_listener_set_default_target(listener, &forwarder->fixed_target);
      }
    }
  }
  post_started(forwarder, request->event, &error);
  delete request;
}

void run_start(TovelSSHStartRequest* request);

// Runs when the old listener is closed and replays the waiting starts in order of arrival. With
// two of them, the first normally reopens the port and the second then finds it accepting and gets
// the same answer.
void listener_stopped(void* context) {
  auto* forwarder = static_cast<TovelSSHForwarder*>(context);
  forwarder->stop_pending = 0;
  TovelSSHStartRequest* request = forwarder->pending_starts;
  // The list is detached before the loop because run_start may put a request back into it.
  // Clearing each request's own link serves the same end: a stale one would chain requests that
  // were already handled.
  forwarder->pending_starts = nullptr;
  forwarder->pending_starts_tail = nullptr;
  while (request != nullptr) {
    TovelSSHStartRequest* next = request->next;
    request->next = nullptr;
    run_start(request);
    request = next;
  }
  // Gives back the hold that run_start took for the stop. It comes last since it may destroy the
  // forwarder.
  tovelsshpriv_forwarder_release(forwarder);
}

// Chooses between answering at once and waiting. A wait is needed only when a stop is under way or
// when the active listener exists, matches the requested port and has ceased to accept.
void run_start(TovelSSHStartRequest* request) {
  TovelSSHForwarder* forwarder = request->forwarder;
  if (forwarder->closing) {
    answer_closing(request);
    return;
  }
  const int socket = forwarder->active ? listener_socket(forwarder) : -1;
  // While a stop is pending each start waits, even one for another port, so that answers keep
  // their order. Otherwise a port conflict goes straight to start_now, which reports it without
  // disturbing the listener.
  if (!forwarder->stop_pending &&
      (!forwarder->active || socket < 0 ||
       (request->port != 0 && request->port != forwarder->port) || accepting(socket))) {
    start_now(request);
    return;
  }
  // The socket no longer accepts: it is closed first and opened again on the
  // same port, and the starts that wait for that are answered in order.
  if (forwarder->pending_starts_tail != nullptr) {
    forwarder->pending_starts_tail->next = request;
  } else {
    forwarder->pending_starts = request;
  }
  forwarder->pending_starts_tail = request;
  // Only the first waiting start closes the listener; later ones just join the list. The hold
  // keeps the forwarder alive until listener_stopped has run.
  if (!forwarder->stop_pending) {
    forwarder->stop_pending = 1;
    tovelsshpriv_forwarder_hold(forwarder);
    tovelsshpriv_connector_stop_listener(forwarder->connector, &forwarder->listener,
                                         listener_stopped, forwarder);
  }
}

void start_task(void* context) {
  auto* request = static_cast<TovelSSHStartRequest*>(context);
  tovelsshpriv_queue_assert(request->forwarder->queue);
  run_start(request);
}

// Carries the caller's completion through an attach. Handing it to attach_done requires a hold on
// the forwarder, since attach_done releases one.
struct AttachOperation {
  TovelSSHForwarder* forwarder;
  TovelSSHAttachCompletion completion;
  void* argument;
};

void attach_done(void* context, uint32_t status, uint8_t failure, bool blocked, const char* real_path,
                 size_t real_path_length) {
  auto* operation = static_cast<AttachOperation*>(context);
  TovelSSHForwarder* forwarder = operation->forwarder;
  // Packs the outcome into one number: the status in the low bits, the failure code shifted above
  // it, and a flag for a policy block. The flag is set only with a nonzero status, so a success
  // always reads as 0 there.
  uint64_t result = status | (static_cast<uint64_t>(failure) << TOVELSSH_ATTACH_DENIED_SHIFT);
  if (status != 0 && blocked) result |= TOVELSSH_ATTACH_BLOCKED;
  operation->completion(operation->argument, result, real_path, real_path_length);
  delete operation;
  // The release follows the completion, so the forwarder still exists while the caller's code
  // runs, and nothing may use it afterwards.
  tovelsshpriv_forwarder_release(forwarder);
}

struct CloseRequest {
  TovelSSHForwarder* forwarder;
  TovelSSHFunction stopped;
  void* argument;
};

void close_task(void* context) {
  auto* request = static_cast<CloseRequest*>(context);
  TovelSSHForwarder* forwarder = request->forwarder;
  TovelSSHFunction stopped = request->stopped;
  void* argument = request->argument;
  // The values are copied out and the request is freed first, because closing can lead directly to
  // the teardown and the owner's callback.
  delete request;
  tovelsshpriv_forwarder_close_now(forwarder, stopped, argument);
}

// The request of an origin-credential change, with its own copies.
struct OriginChange {
  TovelSSHForwarder* forwarder;
  TovelSSHEventNode* event;
  // Room for the 255 bytes allowed by tovelsshpriv_forwarder_set_origin_credentials. The struct
  // holds plain data only, so it can be allocated zeroed and wiped as a whole.
  char user[256];
  size_t user_length;
  char password[256];
  size_t password_length;
  bool remove;
  char origin[TOVELSSH_ORIGIN_CAPACITY];
  size_t origin_length;
};

bool same_text(const char* a, size_t a_length, const char* b, size_t b_length) {
  // Stops at the first difference, so it is meant for names. Passwords are compared with
  // tovelsshpriv_ct_equal instead, whose duration does not tell how much of them matched.
  return a_length == b_length && (a_length == 0 || std::memcmp(a, b, a_length) == 0);
}

// Applies one change to the table on the queue and posts the result. User names are unique in the
// table: a known user is overwritten with the new password and origin, and removing an unknown
// user counts as success.
void origin_change_task(void* context) {
  auto* change = static_cast<OriginChange*>(context);
  TovelSSHForwarder* forwarder = change->forwarder;
  tovelsshpriv_queue_assert(forwarder->queue);
  TovelSSHError error{};
  // The count itself stands for "not found", and it is also the index of the slot that a new entry
  // will take.
  size_t found = forwarder->origin_credential_count;
  for (size_t i = 0; i < forwarder->origin_credential_count; ++i) {
    const TovelSSHOriginCredential& entry = forwarder->origin_credentials[i];
    if (same_text(entry.user, entry.user_length, change->user, change->user_length)) {
      found = i;
      break;
    }
  }
  char* origin = nullptr;
  if (change->remove) {
    if (found < forwarder->origin_credential_count) {
      TovelSSHOriginCredential* entries = forwarder->origin_credentials;
      std::free(entries[found].origin);
      tovelsshpriv_wipe(&entries[found], sizeof entries[found]);
      const size_t last = forwarder->origin_credential_count - 1;
      if (found != last) {
        // The last entry fills the gap, so the order of entries is not kept: removing index 0 of 3
        // moves entry 2 there and leaves a count of 2. The move includes the origin pointer, and
        // wiping the old slot removes the second copy of both pointer and password.
        entries[found] = entries[last];
        tovelsshpriv_wipe(&entries[last], sizeof entries[last]);
      }
      forwarder->origin_credential_count = last;
    }
  } else if ((origin = copy_text(change->origin, change->origin_length)) == nullptr) {
    PROXY_ERROR(&error, "Failed to allocate origin credentials.", ENOMEM);
  } else {
    if (found == forwarder->origin_credential_count) {
      auto* entries = static_cast<TovelSSHOriginCredential*>(
          std::realloc(forwarder->origin_credentials,
                       (forwarder->origin_credential_count + 1) * sizeof(TovelSSHOriginCredential)));
      if (entries == nullptr) {
        std::free(origin);
        origin = nullptr;
        PROXY_ERROR(&error, "Failed to allocate origin credentials.", ENOMEM);
      } else {
        forwarder->origin_credentials = entries;
        // realloc does not clear the added slot. It must be zero because the shared code below
        // frees the entry's old origin, which for a new entry has to be null.
        std::memset(&entries[found], 0, sizeof entries[found]);
        forwarder->origin_credential_count += 1;
      }
    }
    if (origin != nullptr) {
      TovelSSHOriginCredential& entry = forwarder->origin_credentials[found];
      std::free(entry.origin);
      tovelsshpriv_wipe(&entry, sizeof entry);
      std::memcpy(entry.user, change->user, change->user_length);
      entry.user_length = change->user_length;
      std::memcpy(entry.password, change->password, change->password_length);
      entry.password_length = change->password_length;
      entry.origin = origin;
      entry.origin_length = change->origin_length;
    }
  }
  tovelsshpriv_event_post(change->event, &error);
  // Wiped before it is freed because the request carries a copy of the password.
  tovelsshpriv_wipe_free(change, sizeof *change);
}

}  // namespace

TovelSSHForwarder* tovelsshpriv_forwarder_create(TovelSSHSessionPool* pool, uint8_t auth_required,
                                                 const TovelSSHForwarderCredentials* credentials,
                                                 TovelSSHError* error) {
  return create(pool, auth_required, credentials, nullptr, error);
}

// Builds the target for a forwarder that has one destination and needs no login. The request part
// keeps the host as given, and the connect part holds the form to dial: "[::1]" with length 5
// becomes "::1" with length 3.
TovelSSHForwarder* tovelsshpriv_forwarder_create_for_target(TovelSSHSessionPool* pool,
                                                            const char* host, size_t host_length,
                                                            uint16_t port, TovelSSHError* error) {
  TovelSSHError ignored;
  if (error == nullptr) error = &ignored;
  // An embedded null is refused because the length and the visible text would disagree for code
  // that reads the host as a C string.
  if (host == nullptr || host_length < 1 || host_length > 255 ||
      std::memchr(host, '\0', host_length) != nullptr || port == 0) {
    PROXY_ERROR(error, "Invalid port forwarding destination.");
    return nullptr;
  }
  auto* target = static_cast<TovelSSHProxyTarget*>(std::calloc(1, sizeof(TovelSSHProxyTarget)));
  if (target == nullptr) {
    PROXY_ERROR(error, "Failed to allocate the SSH forwarder.", ENOMEM);
    return nullptr;
  }
  target->kind = TOVELSSH_TARGET_TCP;
  std::memcpy(target->request.host, host, host_length);
  target->request.length = host_length;
  target->request.port = port;
  // The server resolves an IPv6 literal without its brackets.
  const char* connect = host;
  size_t connect_length = host_length;
  if (connect_length >= 2 && connect[0] == '[' && connect[connect_length - 1] == ']') {
    connect += 1;
    connect_length -= 2;
  }
  std::memcpy(target->connect.host, connect, connect_length);
  target->connect.length = connect_length;
  target->connect.port = port;
  TovelSSHForwarder* forwarder = create(pool, 0, nullptr, target, error);
  std::free(target);
  return forwarder;
}

// May be called away from the queue. The outcome always arrives through the event, even when the
// request cannot be allocated, so a caller needs to wait in one place only.
void tovelsshpriv_forwarder_start(TovelSSHForwarder* forwarder, uint16_t port,
                                  TovelSSHEventNode* event) {
  auto* request = new (std::nothrow) TovelSSHStartRequest{nullptr, forwarder, port, event};
  if (request == nullptr) {
    TovelSSHError error;
    tovelsshpriv_event_post_proxy_started(
        event, 0, nullptr, 0, nullptr, 0,
        PROXY_ERROR(&error, "Failed to allocate proxy startup.", ENOMEM));
    return;
  }
  tovelsshpriv_queue_async(forwarder->queue, request, start_task);
}

// Makes the forwarder active without opening a listener, for connections that are attached
// directly or accepted elsewhere. It takes a new route id as a normal start does; a second call
// changes nothing.
void tovelsshpriv_forwarder_activate(TovelSSHForwarder* forwarder) {
  tovelsshpriv_queue_assert(forwarder->queue);
  if (forwarder->active || forwarder->closing) return;
  forwarder->route_id = next_route(forwarder->pool);
  forwarder->active = 1;
}

// Sends an existing socket to the given destination. The function takes over the socket from the
// call on: each early failure closes it and reports through the completion, which can therefore
// run before this function returns.
void tovelsshpriv_forwarder_attach_socket(TovelSSHForwarder* forwarder, int socket,
                                          const char* host, size_t host_length, int32_t port,
                                          TovelSSHRelayPolicy policy,
                                          TovelSSHAttachCompletion completion, void* argument) {
  tovelsshpriv_queue_assert(forwarder->queue);
  auto* operation = new (std::nothrow) AttachOperation{forwarder, completion, argument};
  // These failures call the completion directly instead of attach_done, because the operation may
  // be null and no hold has been taken yet.
  if (operation == nullptr || host == nullptr || host_length == 0 || host_length > 255 ||
      std::memchr(host, '\0', host_length) != nullptr || port < 0 || port > 65535) {
    delete operation;
    ::close(socket);
    completion(argument, TOVELSSH_PROXY_GENERAL_FAILURE, nullptr, 0);
    return;
  }
  TovelSSHHostPort request{};
  std::memcpy(request.host, host, host_length);
  request.length = host_length;
  request.port = static_cast<uint16_t>(port);
  const TovelSSHProxyTarget target = tovelsshpriv_proxy_target_parse(request);
  // Taken before the state checks, since from here on each outcome goes through attach_done, which
  // releases it.
  tovelsshpriv_forwarder_hold(forwarder);
  if (!forwarder->active || forwarder->closing || destroying(forwarder)) {
    ::close(socket);
    attach_done(operation, TOVELSSH_PROXY_GENERAL_FAILURE, 0, false, nullptr, 0);
    return;
  }
  if (!tovelsshpriv_socket_prepare(socket)) {
    ::close(socket);
    attach_done(operation, TOVELSSH_PROXY_GENERAL_FAILURE, 0, false, nullptr, 0);
    return;
  }
  tovelsshpriv_proxy_connection_create(forwarder->connector, socket, &target, nullptr, &policy,
                                       attach_done, operation);
}

// Counterpart of the socket variant for an end inside the process. It follows the same ownership
// rule: the end is closed here on each early failure and passed to the connection otherwise.
void tovelsshpriv_forwarder_attach_local(TovelSSHForwarder* forwarder, TovelSSHLocalEnd* end,
                                         const char* host, size_t host_length, int32_t port,
                                         TovelSSHRelayPolicy policy,
                                         TovelSSHAttachCompletion completion, void* argument) {
  tovelsshpriv_queue_assert(forwarder->queue);
  auto* operation = new (std::nothrow) AttachOperation{forwarder, completion, argument};
  TovelSSHProxyTarget target{};
  const bool valid = operation != nullptr && host != nullptr && host_length != 0 &&
                     host_length <= 255 && std::memchr(host, '\0', host_length) == nullptr &&
                     port >= 0 && port <= 65535;
  if (valid) {
    TovelSSHHostPort request{};
    std::memcpy(request.host, host, host_length);
    request.length = host_length;
    request.port = static_cast<uint16_t>(port);
    target = tovelsshpriv_proxy_target_parse(request);
  }
  // Sockets on the server may be served by bridges, which need a
  // descriptor: only TCP destinations take a local end.
  if (!valid || target.kind != TOVELSSH_TARGET_TCP) {
    delete operation;
    tovelsshpriv_local_close(end);
    completion(argument, TOVELSSH_PROXY_GENERAL_FAILURE, nullptr, 0);
    return;
  }
  tovelsshpriv_forwarder_hold(forwarder);
  if (!forwarder->active || forwarder->closing || destroying(forwarder)) {
    tovelsshpriv_local_close(end);
    attach_done(operation, TOVELSSH_PROXY_GENERAL_FAILURE, 0, false, nullptr, 0);
    return;
  }
  tovelsshpriv_proxy_connection_create_local(forwarder->connector, end, &target, &policy,
                                             attach_done, operation);
}

// Called by the connector when a connection has named its target. The state is checked again here,
// since the forwarder or the pool may have stopped after the connection was accepted.
void tovelsshpriv_forwarder_deliver_target(TovelSSHForwarder* forwarder,
                                           const TovelSSHHandle* connection,
                                           const TovelSSHProxyTarget* target) {
  tovelsshpriv_queue_assert(forwarder->queue);
  TovelSSHConnector* connector = forwarder->connector;
  if (connector == nullptr) return;
  if (!forwarder->active || forwarder->closing ||
      tovelsshpriv_session_pool_if_open(forwarder->pool) == nullptr) {
    tovelsshpriv_proxy_connection_fail(connector, connection, TOVELSSH_PROXY_NOT_ALLOWED);
    return;
  }
  // The tag comes before the hook or the connect, so a stop that happens in between can find this
  // connection by its route id and close it.
  tovelsshpriv_proxy_connection_tag(connector, connection, forwarder->pool, forwarder->route_id);
  TovelSSHProxyConnection* slot = tovelsshpriv_proxy_connection_get(connector, connection);
  // The hook sees only connections that came in with a SOCKS state, and it then has to carry them
  // on or fail them itself. All others are connected directly.
  if (forwarder->connection_hook != nullptr && slot != nullptr && slot->socks != nullptr) {
    forwarder->connection_hook(forwarder->hook_argument, connector, connection, target);
    return;
  }
  tovelsshpriv_proxy_connection_connect(forwarder, connection, target);
}

// Tests an attached connection against the policy it was given. A connection that has gone or was
// not attached has no policy to test, so the answer is true. A refusal also marks the connection
// as blocked.
bool tovelsshpriv_forwarder_check_policy(TovelSSHConnector* connector,
                                         const TovelSSHHandle* connection,
                                         const TovelSSHSocketOwner* target_owner,
                                         bool root_bridge) {
  tovelsshpriv_queue_assert(connector->queue);
  TovelSSHProxyConnection* slot = tovelsshpriv_proxy_connection_get(connector, connection);
  if (slot == nullptr || !slot->attached) return true;
  TovelSSHAccessFacts facts{};
  TovelSSHForwarder* forwarder = connector->forwarder;
  facts.account_is_root =
      forwarder != nullptr && forwarder->pool->services.remote_user_state == 1;
  // An owner that could not be determined is passed as an empty record instead of null, which
  // leaves the decision about unknown owners to the policy.
  const TovelSSHSocketOwner unknown{};
  const bool allowed = tovelsshpriv_relay_policy_allows(
      &slot->policy, target_owner != nullptr ? target_owner : &unknown, root_bridge, &facts);
  if (!allowed) tovelsshpriv_proxy_connection_block(slot);
  return allowed;
}

// Checks a change at once and posts it to the queue. False means that the input was refused and
// the event will not be posted; true means that the event brings the result, including a failed
// allocation. A null password asks for removal.
bool tovelsshpriv_forwarder_set_origin_credentials(TovelSSHForwarder* forwarder, const char* user,
                                                   size_t user_length, const char* password,
                                                   size_t password_length, const char* origin,
                                                   size_t origin_length,
                                                   TovelSSHEventNode* event) {
  // In HTTP mode a colon in the user name is refused because Basic credentials join name and
  // password with one: "a:b" with "c" and "a" with "b:c" would give the same text. The forwarder's
  // own user name is refused so that it keeps a single meaning.
  if (forwarder == nullptr || event == nullptr || !forwarder->auth_required || user == nullptr ||
      user_length < 1 || user_length > 255 ||
      (forwarder->http_mode && std::memchr(user, ':', user_length) != nullptr) ||
      (password != nullptr && (password_length < 1 || password_length > 255)) ||
      same_text(user, user_length, forwarder->user, forwarder->user_length)) {
    return false;
  }
  // A removal names only the user.
  char canonical[TOVELSSH_ORIGIN_CAPACITY] = {};
  uint64_t canonical_length = 0;
  if (password != nullptr &&
      (origin == nullptr ||
       !tovelsshpriv_origin_normalize(origin, origin_length, canonical, &canonical_length, nullptr))) {
    return false;
  }
  auto* change = static_cast<OriginChange*>(std::calloc(1, sizeof(OriginChange)));
  if (change == nullptr) {
    TovelSSHError error;
    tovelsshpriv_event_post(event, PROXY_ERROR(&error, "Failed to allocate origin credentials.", ENOMEM));
    return true;
  }
  change->forwarder = forwarder;
  change->event = event;
  std::memcpy(change->user, user, user_length);
  change->user_length = user_length;
  change->remove = password == nullptr;
  if (password != nullptr) {
    std::memcpy(change->password, password, password_length);
    change->password_length = password_length;
  }
  std::memcpy(change->origin, canonical, canonical_length);
  change->origin_length = canonical_length;
  tovelsshpriv_queue_async(forwarder->queue, change, origin_change_task);
  return true;
}

// Finds the origin bound to a user name and password. On success the caller owns the returned text
// and frees it; false covers both no match and a failed copy, with the outputs left null and zero.
bool tovelsshpriv_forwarder_origin_for_credentials(TovelSSHForwarder* forwarder, const char* user,
                                                   size_t user_length, const char* password,
                                                   size_t password_length, char** origin,
                                                   uint64_t* length) {
  tovelsshpriv_queue_assert(forwarder->queue);
  *origin = nullptr;
  *length = 0;
  for (size_t i = 0; i < forwarder->origin_credential_count; ++i) {
    const TovelSSHOriginCredential& entry = forwarder->origin_credentials[i];
    // The password lengths are compared first, because the constant-time comparison reads the same
    // number of bytes from both sides.
    if (!same_text(entry.user, entry.user_length, user, user_length) ||
        entry.password_length != password_length ||
        !tovelsshpriv_ct_equal(entry.password, password, password_length)) {
      continue;
    }
    *origin = copy_text(entry.origin, entry.origin_length);
    if (*origin == nullptr) return false;
    *length = entry.origin_length;
    return true;
  }
  return false;
}

// Does the same lookup for an HTTP Basic token. Each entry is encoded and compared with the token
// as it came, so no untested input has to be decoded.
bool tovelsshpriv_forwarder_origin_for_basic(TovelSSHForwarder* forwarder, const char* token,
                                             size_t token_length, char** origin,
                                             uint64_t* length) {
  tovelsshpriv_queue_assert(forwarder->queue);
  *origin = nullptr;
  *length = 0;
  char plain[256 + 1 + 256];
  // Base64 turns each started group of 3 bytes into 4 characters. For the 513 bytes of plain that
  // is 171 groups, 684 characters, plus one for a terminator.
  char encoded[4 * ((sizeof plain + 2) / 3) + 1];
  for (size_t i = 0; i < forwarder->origin_credential_count; ++i) {
    const TovelSSHOriginCredential& entry = forwarder->origin_credentials[i];
    std::memcpy(plain, entry.user, entry.user_length);
    plain[entry.user_length] = ':';
    std::memcpy(plain + entry.user_length + 1, entry.password, entry.password_length);
    const size_t encoded_length = tovelsshpriv_base64_encode(
        plain, entry.user_length + 1 + entry.password_length, true, encoded);
    const bool match = encoded_length == token_length &&
                       tovelsshpriv_ct_equal(encoded, token, token_length);
    // Both buffers are cleared before the result is acted on, so no way out of the loop leaves a
    // password on the stack.
    tovelsshpriv_wipe(plain, sizeof plain);
    tovelsshpriv_wipe(encoded, sizeof encoded);
    if (!match) continue;
    *origin = copy_text(entry.origin, entry.origin_length);
    if (*origin == nullptr) return false;
    *length = entry.origin_length;
    return true;
  }
  return false;
}

// Ends the current run but keeps the forwarder, which can be started again. Waiting starts are
// answered as closing, then the listener, the connections and the pool's relays of this route go.
void tovelsshpriv_forwarder_stop(TovelSSHForwarder* forwarder) {
  tovelsshpriv_queue_assert(forwarder->queue);
  TovelSSHStartRequest* request = forwarder->pending_starts;
  forwarder->pending_starts = nullptr;
  forwarder->pending_starts_tail = nullptr;
  while (request != nullptr) {
    TovelSSHStartRequest* next = request->next;
    answer_closing(request);
    request = next;
  }
  // Generation 0 marks an empty handle. In HTTP mode the listener is left alone here.
  if (forwarder->active && !forwarder->http_mode && forwarder->listener.generation != 0 &&
      !destroying(forwarder)) {
    tovelsshpriv_connector_close_listener(forwarder->connector, &forwarder->listener);
    forwarder->listener = TovelSSHHandle{};
  }
  // Cleared before connections are closed, so a target delivered meanwhile is refused instead of
  // opening a new relay on the ending route.
  forwarder->active = 0;
  if (!destroying(forwarder)) {
    tovelsshpriv_connector_close_route_connections(forwarder->connector, forwarder->pool,
                                                   forwarder->route_id);
  }
  tovelsshpriv_session_pool_drop_relays(forwarder->pool, forwarder->route_id);
}

void tovelsshpriv_forwarder_close(TovelSSHForwarder* forwarder, TovelSSHFunction stopped,
                                  void* argument) {
  auto* request = new (std::nothrow) CloseRequest{forwarder, stopped, argument};
  if (request == nullptr) out_of_memory("a forwarder close");
  tovelsshpriv_queue_async(forwarder->queue, request, close_task);
}

// Closes for good. A second call is only logged, and its callback is not kept, because the first
// one may still be waiting for holds to end.
void tovelsshpriv_forwarder_close_now(TovelSSHForwarder* forwarder, TovelSSHFunction stopped,
                                      void* argument) {
  tovelsshpriv_queue_assert(forwarder->queue);
  if (forwarder->closing) {
    tovelsshpriv_log(0, TOVELSSH_LOG_FAILURE, "A forwarder was closed twice");
    return;
  }
  tovelsshpriv_forwarder_stop(forwarder);
  // Walking by the address of the link lets the first entry be removed like any other, and a
  // forwarder that is not in the list causes no change.
  TovelSSHForwarder** link = &forwarder->pool->services.forwarders;
  while (*link != nullptr && *link != forwarder) link = &(*link)->next;
  if (*link == forwarder) *link = forwarder->next;
  forwarder->next = nullptr;
  forwarder->closing = 1;
  forwarder->stopped = stopped;
  forwarder->stopped_argument = argument;
  // Withdrawn before the teardown, so the pool keeps no request that refers to a freed forwarder.
  // After maybe_destroy the pointer must not be used.
  tovelsshpriv_session_pool_withdraw_requests(forwarder->pool, forwarder);
  maybe_destroy(forwarder);
}

// Delays destruction, not closing: a held forwarder can still be stopped and closed, and its
// memory stays until the matching release.
void tovelsshpriv_forwarder_hold(TovelSSHForwarder* forwarder) {
  tovelsshpriv_queue_assert(forwarder->queue);
  forwarder->busy += 1;
}

// The last release of a closing forwarder starts its teardown, so the caller must treat the
// pointer as gone afterwards.
void tovelsshpriv_forwarder_release(TovelSSHForwarder* forwarder) {
  tovelsshpriv_queue_assert(forwarder->queue);
  forwarder->busy -= 1;
  maybe_destroy(forwarder);
}

TovelSSHForwarder* tovelsshpriv_session_pool_find_forwarder(TovelSSHSessionPool* pool,
                                                            uint64_t route_id) {
  tovelsshpriv_queue_assert(pool->queue);
  for (TovelSSHForwarder* forwarder = pool->services.forwarders; forwarder != nullptr;
       forwarder = forwarder->next) {
    // A stopped forwarder keeps its last route id, so the id alone is not enough; the active check
    // keeps relays of an ended run from finding it.
    if (forwarder->active && forwarder->route_id == route_id) return forwarder;
  }
  return nullptr;
}

// Within this code the mode has two effects: a stop leaves the listener handle alone, and origin
// user names may not contain a colon.
void tovelsshpriv_forwarder_set_http_mode(TovelSSHForwarder* forwarder) {
  forwarder->http_mode = 1;
}

// The argument is handed back unchanged on each call and must stay valid while the hook is set. A
// null hook restores the direct connect.
void tovelsshpriv_forwarder_set_connection_hook(TovelSSHForwarder* forwarder,
                                                TovelSSHConnectionHook hook, void* argument) {
  forwarder->connection_hook = hook;
  forwarder->hook_argument = argument;
}

void tovelsshpriv_forwarder_set_context(TovelSSHForwarder* forwarder, void* context) {
  forwarder->context = context;
}

// Null once teardown has begun, even though the forwarder itself may still exist.
TovelSSHConnector* tovelsshpriv_forwarder_connector(TovelSSHForwarder* forwarder) {
  return forwarder->connector;
}

TovelSSHSessionPool* tovelsshpriv_forwarder_pool(TovelSSHForwarder* forwarder) {
  return forwarder->pool;
}

bool tovelsshpriv_forwarder_active(TovelSSHForwarder* forwarder) { return forwarder->active != 0; }

uint64_t tovelsshpriv_forwarder_route_id(TovelSSHForwarder* forwarder) {
  return forwarder->route_id;
}

int32_t tovelsshpriv_forwarder_port(TovelSSHForwarder* forwarder) { return forwarder->port; }

// Lets the owner record a port when the listener was not opened by start_now, as after
// tovelsshpriv_forwarder_activate.
void tovelsshpriv_forwarder_set_port(TovelSSHForwarder* forwarder, int32_t port) {
  forwarder->port = port;
}

// Lends the forwarder's own texts without copying them. The pointers are valid only until the
// forwarder is freed, and the caller must not free them.
void tovelsshpriv_forwarder_credentials(TovelSSHForwarder* forwarder,
                                        TovelSSHForwarderCredentials* out) {
  out->user = forwarder->user;
  out->user_length = forwarder->user_length;
  out->password = forwarder->password;
  out->password_length = forwarder->password_length;
}
