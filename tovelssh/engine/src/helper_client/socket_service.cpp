// The socket service: one long-lived tovelssh-helper in service mode per
// pool, started on demand over a helper channel. It answers what only code on
// the server can: may a socket path be reached and how (authorization), has a
// watched socket come or gone, which web apps are registered (snapshots), the
// cached endpoint icons, and application requests.
//
// All service state lives on the pool's control queue. Frames are sent and
// received on the reactor queue of the session that carries the helper; the
// frame and event callbacks hand copies to the control queue, where a start
// generation tells the current channel from one that ended.
#include "helper_channel.h"
#include "helper_install.h"
#include "runtime/log.h"
#include "runtime/pool_record.hpp"
#include "socket_services.h"
#include "socket_waiters.hpp"
#include "tovelssh/step_times.h"

#include <tovelssh/endpoint_records.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The values index the kAllocation table in operation_task, so both orders must stay the same:
// kIconRead is 3 and picks the fourth text. kApp has no case of its own and takes the default
// branch in complete and operation_task.
enum RequestKind : int { kAuthorize, kWatch, kIconStore, kIconRead, kApp };

struct Watch;
struct Authorization;

// A request that waits for the service (ready queue) or for its answer (sent
// list).
struct Request {
  Request* next = nullptr;
  uint32_t id = 0;
  // Set by send_request, so a request in the ready queue has no time limit of its own; it waits
  // until the run becomes ready or fails.
  uint64_t deadline = 0;
  int kind = 0;
  uint32_t frame_type = 0;
  uint32_t expected = 0;  // answer type; 0: a bare frame_result
  uint8_t* payload = nullptr;
  size_t length = 0;
  bool queued = false;
  bool sent = false;
  TovelSSHEventNode* event = nullptr;  // icon and application requests
  Watch* watch = nullptr;
  Authorization* authorization = nullptr;
};

// A watch outlives the helper run that carries it: end_run only clears sent, and became_ready
// sends the path again under a new id. The watch and its outstanding request point at each other,
// and finish_watch clears the link before the request is freed.
struct Watch {
  Watch* next = nullptr;
  uint32_t id = 0;
  char* path = nullptr;
  size_t length = 0;
  bool sent = false;       // a frame_watch is outstanding or acknowledged
  bool present = false;    // last state reported to the application
  bool unwatched = false;
  // Non-null until the first answer. finish_watch uses it to tell a new watch, whose failure goes
  // to the caller's event, from an established one that is sent again without a completion.
  TovelSSHEventNode* pending = nullptr;  // the watch call's completion
  Request* request = nullptr;
};

// One record for each path asked about. Until the answer comes it collects waiters; an answered
// record stays in the list until the service is freed, across helper restarts too, so later
// callers are served from it. A failed record is removed, so the next caller asks again.
struct Authorization {
  Authorization* next = nullptr;
  Request* request = nullptr;  // while the helper has not answered
  bool answered = false;
  TovelSSHSocketAuthorization answer{};
  TovelSSHAuthorizationWaiter* first = nullptr;
  TovelSSHAuthorizationWaiter* last = nullptr;
  char* path = nullptr;
  size_t length = 0;
};

// One run of the helper, from start_service to end_run, which alone deletes it. The two waiters
// are embedded, so the object must stay where it is while the install or the session request is
// outstanding; stopping the service therefore leaves it in place.
struct Start {
  uint64_t generation = 0;
  TovelSSHInstallWaiter install{};
  TovelSSHSessionWaiter session_waiter{};
  TovelSSHHandle session{};
  // Null until service_session has a session. Later it is compared with the reactor the pool gives
  // for the same handle, to notice that the session is no longer the one that carries the channel.
  SSHReactor* reactor = nullptr;
  TovelSSHHandle channel{};
  char* command = nullptr;
  size_t command_length = 0;
};

}  // namespace

struct TovelSSHSocketService {
  TovelSSHSessionPool* pool = nullptr;
  Request* queue_head = nullptr;
  Request* queue_tail = nullptr;
  Request* sent = nullptr;
  Watch* watches = nullptr;
  Authorization* authorizations = nullptr;
  uint32_t last_id = 0;
  // Paces only the restarts made by the timer. A new request in submit, or watch_endpoints_task,
  // starts a missing run at once.
  uint64_t restart_not_before = 0;
  uint64_t liveness_deadline = TOVELSSH_FOREVER;
  // The deadline the timer is set to now, kept so that arm_timer can leave an unchanged timer
  // alone.
  uint64_t armed = TOVELSSH_FOREVER;
  TovelSSHEndpointRecord* records = nullptr;
  size_t record_count = 0;
  bool snapshot_available = false;
  bool reporting = false;
  bool ready = false;
  bool stopping = false;
  bool stopped = false;  // the pool closed
  TovelSSHSource* timer = nullptr;
  Start* start = nullptr;
  uint64_t generation = 0;
};

namespace {

constexpr uint64_t kMs = 1000000;
constexpr char kClosingService[] = "The remote socket service stopped.";

TovelSSHSocketService* service_of(TovelSSHSessionPool* pool) {
  return pool->services.socket_service;
}

// Turns milliseconds into nanoseconds before asking for the deadline: 1000 ms becomes 1000 *
// 1000000 = 1000000000.
uint64_t after_ms(uint64_t ms) { return tovelsshpriv_time(0, static_cast<int64_t>(ms * kMs)); }

TovelSSHError engine_error(const char* message) {
  TovelSSHError error;
  tovelsshpriv_error_engine(&error, TOVELSSH_ENGINE_SOCKET_SERVICE, message, std::strlen(message), 0);
  return error;
}

// Callbacks report success either as a null pointer or as an error with no domain, so both forms
// count as no error.
bool has_error(const TovelSSHError* error) {
  return error != nullptr && error->domain != TOVELSSH_ERROR_DOMAIN_NONE;
}

// Ids start at 1 because last_id is raised before it is used; frames pushed by the helper carry id
// 0. The count refuses to wrap at UINT32_MAX, so an id is not used twice in the life of a service
// and a late frame cannot match a newer request.
bool take_id(TovelSSHSocketService* service, uint32_t* id) {
  if (service->last_id == UINT32_MAX) return false;
  *id = ++service->last_id;
  return true;
}

void arm_timer(TovelSSHSocketService* service);
void start_service(TovelSSHSocketService* service);
void send_request(TovelSSHSocketService* service, Request* request);
void complete(TovelSSHSocketService* service, Request* request, const TovelSSHError* error,
              const uint8_t* payload, size_t length);

// Decides whether a missing run is worth starting again. Sent requests are not counted because
// end_run fails them all, while watches and endpoint reporting outlast a run and need a new one.
bool work_waiting(const TovelSSHSocketService* service) {
  return service->queue_head != nullptr || service->watches != nullptr || service->reporting;
}

void free_request(Request* request) {
  std::free(request->payload);
  delete request;
}

// Unlinks a request from whichever list holds it.
void unlink_request(TovelSSHSocketService* service, Request* request) {
  if (request->queued) {
    Request** link = &service->queue_head;
    // The predecessor is needed to repair the tail. With A, B, C queued, removing C leaves
    // previous at B, which becomes the tail; removing a lone request leaves both head and tail
    // null.
    Request* previous = nullptr;
    while (*link != nullptr && *link != request) {
      previous = *link;
      link = &(*link)->next;
    }
    if (*link == request) {
      *link = request->next;
      if (service->queue_tail == request) service->queue_tail = previous;
    }
    request->queued = false;
  } else if (request->sent) {
    Request** link = &service->sent;
    while (*link != nullptr && *link != request) link = &(*link)->next;
    if (*link == request) *link = request->next;
    request->sent = false;
  }
  request->next = nullptr;
}

// Timer ----------------------------------------------------------------

uint64_t wanted_deadline(const TovelSSHSocketService* service) {
  if (service->stopped) return TOVELSSH_FOREVER;
  if (service->start != nullptr || !work_waiting(service)) {
    if (!service->ready || service->stopping) return TOVELSSH_FOREVER;
    uint64_t deadline = service->liveness_deadline;
    for (const Request* r = service->sent; r != nullptr; r = r->next) {
      if (r->deadline < deadline) deadline = r->deadline;
    }
    return deadline;
  }
  return service->restart_not_before;
}

// Must be called after any change to what wanted_deadline reads. A deadline that has already
// passed is set to now, so the timer fires promptly.
void arm_timer(TovelSSHSocketService* service) {
  if (service->timer == nullptr || service->stopped) return;  // cancelled with the pool
  const uint64_t deadline = wanted_deadline(service);
  if (deadline == service->armed) return;
  service->armed = deadline;
  if (deadline == TOVELSSH_FOREVER) {
    tovelsshpriv_source_set_timer(service->timer, TOVELSSH_FOREVER, TOVELSSH_FOREVER, 100 * kMs);
    return;
  }
  const uint64_t now = tovelsshpriv_clock();
  tovelsshpriv_source_set_timer(service->timer, deadline > now ? deadline : now, TOVELSSH_FOREVER,
                                100 * kMs);
}

// Asks the reactor to stop the running helper channel; false when its
// session is gone or memory ran out.
bool stop_running_channel(TovelSSHSocketService* service) {
  Start* start = service->start;
  if (start == nullptr || start->reactor == nullptr) return false;
  SSHReactor* reactor = tovelsshpriv_session_pool_session(service->pool, &start->session);
  if (reactor != start->reactor) return false;
  return tovelsshpriv_helper_channel_stop_later(reactor, start->channel);
}

void timer_fired(void* context) {
  auto* service = static_cast<TovelSSHSocketService*>(context);
  tovelsshpriv_queue_assert(service->pool->queue);
  // The timer does not repeat. Without this reset, arm_timer could find the same deadline still
  // noted as armed and leave the fired timer unset.
  service->armed = TOVELSSH_FOREVER;
  if (service->stopped) return;
  const uint64_t now = tovelsshpriv_clock();
  if (service->start == nullptr && work_waiting(service) && now >= service->restart_not_before) {
    start_service(service);
  } else if (service->ready && !service->stopping) {
    // One overdue request condemns the whole channel, just as silence does. The stop leads to
    // end_run, which fails the requests and lets the watches be sent again on a new run.
    bool overdue = now >= service->liveness_deadline;
    for (const Request* r = service->sent; r != nullptr && !overdue; r = r->next) {
      overdue = now > r->deadline;
    }
    if (overdue) {
      tovelsshpriv_log(3, TOVELSSH_LOG_FAILURE, "The remote socket service stopped answering");
      if (stop_running_channel(service)) {
        service->stopping = true;
      } else {
        // Try again shortly.
        service->armed = after_ms(1000);
        // Sets the timer directly and returns, because arm_timer would compute the same overdue
        // deadline, clamp it to now and fire again without a pause.
        tovelsshpriv_source_set_timer(service->timer, service->armed, TOVELSSH_FOREVER, 100 * kMs);
        return;
      }
    }
  }
  arm_timer(service);
}

// Runs once the cancelled timer can fire no more. The pool pointer is read out first and the
// release comes last, since it may be the last hold on the pool and so on the service.
void timer_cancelled(void* context) {
  auto* service = static_cast<TovelSSHSocketService*>(context);
  TovelSSHSessionPool* pool = service->pool;
  tovelsshpriv_source_release(service->timer);
  service->timer = nullptr;
  tovelsshpriv_session_pool_release(pool);
}

// The service of the pool, made on first use (NULL without memory).
TovelSSHSocketService* get_service(TovelSSHSessionPool* pool) {
  if (pool->services.socket_service != nullptr) return pool->services.socket_service;
  auto* service = new (std::nothrow) TovelSSHSocketService;
  if (service == nullptr) return nullptr;
  service->pool = pool;
  service->timer = tovelsshpriv_source_create(TOVELSSH_SOURCE_TIMER, -1, pool->queue);
  if (service->timer == nullptr) {
    delete service;
    return nullptr;
  }
  tovelsshpriv_source_set_context(service->timer, service);
  tovelsshpriv_source_set_event_handler(service->timer, timer_fired);
  tovelsshpriv_source_set_cancel_handler(service->timer, timer_cancelled);
  tovelsshpriv_source_set_timer(service->timer, TOVELSSH_FOREVER, TOVELSSH_FOREVER, 100 * kMs);
  tovelsshpriv_source_activate(service->timer);
  // The timer holds the pool until it is cancelled.
  tovelsshpriv_session_pool_hold(pool);
  pool->services.socket_service = service;
  return service;
}

// Ending a service run --------------------------------------------------

void fail_all(TovelSSHSocketService* service, const TovelSSHError* error) {
  while (service->queue_head != nullptr) {
    Request* request = service->queue_head;
    unlink_request(service, request);
    complete(service, request, error, nullptr, 0);
  }
  while (service->sent != nullptr) {
    Request* request = service->sent;
    unlink_request(service, request);
    complete(service, request, error, nullptr, 0);
  }
}

// The single way out of a run, whether it failed while starting or its channel ended. Requests
// fail with the given error, established watches are kept, and the timer is armed for a restart if
// work remains. Detaching start first makes current_start reject events of this run that arrive
// later.
void end_run(TovelSSHSocketService* service, const TovelSSHError* error) {
  Start* start = service->start;
  service->start = nullptr;
  if (start != nullptr) {
    std::free(start->command);
    delete start;
  }
  // Must come before fail_all: finish_watch keeps an established watch only when the service is
  // not ready.
  service->ready = false;
  service->stopping = false;
  service->snapshot_available = false;
  service->restart_not_before = after_ms(TOVELSSH_SERVICE_RESTART_MS);
  // Watches that were already acknowledged have no request for fail_all to complete, so their mark
  // is cleared here; became_ready skips a watch whose mark is still set.
  for (Watch* w = service->watches; w != nullptr; w = w->next) w->sent = false;
  fail_all(service, error);
  arm_timer(service);
  // Gives back the hold taken in start_service. It stays last, because the pool and the service
  // may be gone afterwards.
  if (start != nullptr) tovelsshpriv_session_pool_release(service->pool);
}

// Channel events (reactor queue, then control queue) ---------------------

struct ChannelContext {
  TovelSSHSessionPool* pool;
  uint64_t generation;
};

struct ChannelEvent {
  ChannelContext* context;
  TovelSSHHandle channel;
  uint32_t outcome;
  char* message;
  size_t message_length;
};

struct FrameCopy {
  ChannelContext* context;
  uint32_t type;
  uint32_t id;
  uint8_t* payload;
  size_t length;
  TovelSSHEndpointRecord* records;  // a parsed pushed snapshot
  size_t count;
};

// Null when the run that posted the caller's task has ended. For example, a frame queued under
// generation 3 finds nothing once generation 4 has started.
Start* current_start(TovelSSHSessionPool* pool, uint64_t generation) {
  TovelSSHSocketService* service = service_of(pool);
  if (service == nullptr || service->start == nullptr || service->start->generation != generation) {
    return nullptr;
  }
  return service->start;
}

// Sends what gathered while the helper was starting: first the established watches, then the
// queued requests. When the pool is closing it asks the channel to stop instead and leaves the
// queue to be failed.
void became_ready(TovelSSHSocketService* service) {
  tovelssh_step_mark("engine: helper ready");
  service->ready = true;
  service->liveness_deadline = after_ms(TOVELSSH_SERVICE_LIVENESS_MS);
  arm_timer(service);
  if (service->stopped || service->pool->close_begun) {
    if (stop_running_channel(service)) service->stopping = true;
    return;
  }
  // Watches that the helper does not know yet (after a restart).
  for (Watch* w = service->watches; w != nullptr; w = w->next) {
    // A watch that still has a request is waiting in the ready queue and goes out below; sending
    // it here too would register it twice.
    if (w->sent || w->request != nullptr) continue;
    auto* request = new (std::nothrow) Request;
    uint8_t* copy = request != nullptr ? static_cast<uint8_t*>(std::malloc(w->length)) : nullptr;
    uint32_t id = 0;
    // On failure the watch stays in the list with sent false, so the next run that becomes ready
    // tries it again.
    if (copy == nullptr || !take_id(service, &id)) {
      delete request;
      std::free(copy);
      continue;
    }
    std::memcpy(copy, w->path, w->length);
    w->id = id;
    request->id = id;
    request->kind = kWatch;
    request->frame_type = TOVELSSH_FRAME_WATCH;
    request->payload = copy;
    request->length = w->length;
    request->watch = w;
    w->request = request;
    w->sent = true;
    send_request(service, request);
  }
  // Then the operations that waited, in their order.
  Request* queued = service->queue_head;
  // The queue is detached before sending, because send_request reuses next to link a request into
  // the sent list, and a completion may submit new requests meanwhile.
  service->queue_head = nullptr;
  service->queue_tail = nullptr;
  while (queued != nullptr) {
    Request* request = queued;
    queued = request->next;
    request->next = nullptr;
    request->queued = false;
    send_request(service, request);
  }
}

// The control queue half of channel_event. Ready opens the service for sending; every other
// outcome is taken as the end of the channel and so of the run. An event from an earlier run
// changes no service state and only frees its memory.
void channel_event_task(void* context) {
  auto* event = static_cast<ChannelEvent*>(context);
  ChannelContext* channel = event->context;
  TovelSSHSessionPool* pool = channel->pool;
  tovelsshpriv_queue_assert(pool->queue);
  Start* start = current_start(pool, channel->generation);
  if (start != nullptr) {
    TovelSSHSocketService* service = service_of(pool);
    if (event->outcome == TOVELSSH_HELPER_READY) {
      start->channel = event->channel;
      became_ready(service);
    } else {
      const TovelSSHError error =
          event->message_length != 0 ? engine_error(event->message) : engine_error(kClosingService);
      tovelsshpriv_log(1, TOVELSSH_LOG_PROGRESS, "The remote socket service ended (outcome %{public}u)",
                       event->outcome);
      end_run(service, &error);
    }
  }
  // After the final event no callback may use the context again. Frame copies point at it too, so
  // this relies on the control queue running them before the event that was posted after them. The
  // pool is not touched here, since end_run may have released its last hold.
  if (event->outcome != TOVELSSH_HELPER_READY) delete channel;
  std::free(event->message);
  delete event;
}

void channel_event(SSHReactor* /*reactor*/, void* user, TovelSSHHandle channel, uint32_t outcome,
                   int32_t /*value*/, const char* message, size_t message_length) {
  auto* context = static_cast<ChannelContext*>(user);
  auto* event = new (std::nothrow) ChannelEvent{context, channel, outcome, nullptr, 0};
  if (event == nullptr) std::abort();  // the service could never learn that its channel ended
  event->message = tovelsshpriv_copy_message(message, message_length, &event->message_length);
  tovelsshpriv_queue_async(context->pool->queue, event, channel_event_task);
}

// The frame rules of the service: false ends the channel.
bool frame_acceptable(const TovelSSHFrame* frame) {
  const uint64_t n = frame->length;
  switch (frame->type) {
    case TOVELSSH_FRAME_PONG:
    case TOVELSSH_FRAME_SNAPSHOT_UNAVAILABLE:
      return frame->id == 0 && n == 0;
    case TOVELSSH_FRAME_SNAPSHOT:
      return true;  // a pushed one is parsed by the caller
    default:
      break;
  }
  // Only the pushed types handled above may carry id 0; everything else must name a request or a
  // watch.
  if (frame->id == 0) return false;
  switch (frame->type) {
    case TOVELSSH_FRAME_WATCH_STATE:
      return n == 1 && frame->payload[0] <= TOVELSSH_WATCH_NOT_ALLOWED;
    case TOVELSSH_FRAME_RESULT:
    case TOVELSSH_FRAME_APP_REPLY:
      return true;
    case TOVELSSH_FRAME_AUTHORIZATION: {
      // One byte of class and flags, then up to 191 characters of owner name. A lone byte is
      // accepted and means an empty owner.
      if (n < 1 || n > 192) return false;
      const uint8_t first = frame->payload[0];
      // Bits 2 to 5 must be zero: a first byte of 0x04 gives 0x04 & 0x3c = 4 and is refused.
      // Classes above 2 are refused as well.
      if ((first & TOVELSSH_AUTHORIZATION_CLASS_MASK) > 2 || (first & 0x3c) != 0) return false;
      for (uint64_t i = 1; i < n; ++i) {
        const uint8_t c = frame->payload[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-';
        if (!ok) return false;
      }
      return true;
    }
    case TOVELSSH_FRAME_ICON_DATA:
      return n <= TOVELSSH_ENDPOINT_ICON_MAX;
    default:
      return false;
  }
}

void process_frame(void* context);

// Copies the frame, because process_frame runs later on another queue. Running out of memory also
// ends the channel: dropping one frame quietly would leave its request without an answer.
bool frame_received(SSHReactor* /*reactor*/, void* user, TovelSSHHandle /*channel*/,
                    const TovelSSHFrame* frame) {
  auto* context = static_cast<ChannelContext*>(user);
  if (!frame_acceptable(frame)) return false;
  auto* copy = new (std::nothrow) FrameCopy{context, frame->type, frame->id, nullptr, 0, nullptr, 0};
  if (copy == nullptr) return false;
  // A pushed snapshot is parsed here, on the reactor queue, so a malformed one can still end the
  // channel through the return value. Its copy carries records and no payload.
  if (frame->type == TOVELSSH_FRAME_SNAPSHOT && frame->id == 0) {
    if (!tovelsshpriv_endpoint_names_parse(frame->payload, static_cast<size_t>(frame->length),
                                           &copy->records, &copy->count)) {
      delete copy;
      return false;
    }
  } else if (frame->length != 0) {
    copy->payload = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(frame->length)));
    if (copy->payload == nullptr) {
      delete copy;
      return false;
    }
    std::memcpy(copy->payload, frame->payload, static_cast<size_t>(frame->length));
    copy->length = static_cast<size_t>(frame->length);
  }
  tovelsshpriv_queue_async(context->pool->queue, copy, process_frame);
  return true;
}

// Matches an answer to its sent request by id and settles it by type. An empty result completes an
// icon store or a watch, but for an icon read it is an invalid response, since that kind expects
// data. An answer whose request is already gone is dropped.
void answer_request(TovelSSHSocketService* service, const FrameCopy* frame) {
  Request* request = service->sent;
  while (request != nullptr && request->id != frame->id) request = request->next;
  if (request == nullptr) return;
  // Unlinked before complete frees it, and the timer is armed again because this request's
  // deadline may have been the nearest one.
  unlink_request(service, request);
  arm_timer(service);
  constexpr char kBadAuthorization[] = "Invalid socket preparation response.";
  constexpr char kBadResponse[] = "Invalid helper response.";
  if (frame->type == TOVELSSH_FRAME_AUTHORIZATION) {
    if (request->kind == kAuthorize) {
      complete(service, request, nullptr, frame->payload, frame->length);
    } else {
      const TovelSSHError error = engine_error(kBadAuthorization);
      complete(service, request, &error, nullptr, 0);
    }
    return;
  }
  if (request->expected != 0 && frame->type == request->expected) {
    // Icon bytes come from a file on the server that anyone there may have
    // written: only a well-formed icon goes on to the application.
    if (request->kind == kIconRead && frame->length != 0 &&
        !tovelssh_endpoint_icon_is_valid(frame->payload, frame->length)) {
      const TovelSSHError error = engine_error(kBadResponse);
      complete(service, request, &error, nullptr, 0);
      return;
    }
    complete(service, request, nullptr, frame->payload, frame->length);
    return;
  }
  // A result with content is the helper's error text, whatever the kind of request. The message
  // points into the frame, which process_frame frees only after the completion has run.
  if (frame->type == TOVELSSH_FRAME_RESULT && frame->length != 0) {
    TovelSSHError error{};
    error.domain = TOVELSSH_ERROR_DOMAIN_ENGINE;
    error.code = TOVELSSH_ENGINE_SOCKET_SERVICE;
    error.message = reinterpret_cast<const char*>(frame->payload);
    error.message_length = frame->length;
    error.detail = "";
    complete(service, request, &error, nullptr, 0);
    return;
  }
  if (request->kind == kAuthorize) {
    const TovelSSHError error = engine_error(kBadAuthorization);
    complete(service, request, &error, nullptr, 0);
  } else if (request->expected == 0 && frame->type == TOVELSSH_FRAME_RESULT) {
    complete(service, request, nullptr, nullptr, 0);
  } else {
    const TovelSSHError error = engine_error(kBadResponse);
    complete(service, request, &error, nullptr, 0);
  }
}

void process_frame(void* context) {
  auto* frame = static_cast<FrameCopy*>(context);
  TovelSSHSessionPool* pool = frame->context->pool;
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketService* service = service_of(pool);
  if (current_start(pool, frame->context->generation) != nullptr && !pool->close_begun) {
    // Any frame of the current run proves that the helper is alive, not only a pong.
    service->liveness_deadline = after_ms(TOVELSSH_SERVICE_LIVENESS_MS);
    arm_timer(service);
    switch (frame->type) {
      case TOVELSSH_FRAME_PONG:
        break;
      case TOVELSSH_FRAME_SNAPSHOT:
      case TOVELSSH_FRAME_SNAPSHOT_UNAVAILABLE:
        // A snapshot answering a request (never sent by this client) is
        // ignored; only pushed ones replace what the service holds.
        if (frame->id != 0) break;
        std::free(service->records);
        // The records pass from the frame to the service; clearing the frame's pointer below keeps
        // the common cleanup from freeing them.
        service->records = frame->records;
        service->record_count = frame->count;
        frame->records = nullptr;
        service->snapshot_available = frame->type == TOVELSSH_FRAME_SNAPSHOT;
        if (!service->snapshot_available) {
          std::free(service->records);
          service->records = nullptr;
          service->record_count = 0;
        }
        if (service->reporting) {
          tovelsshpriv_session_pool_post_endpoints(pool, service->snapshot_available,
                                                   service->records, service->record_count);
        }
        break;
      case TOVELSSH_FRAME_WATCH_STATE: {
        const uint8_t state = frame->payload[0];
        if (state == TOVELSSH_WATCH_NOT_ALLOWED) break;
        // A state for an id no longer in the list is ignored. If a path watched as id 8 is watched
        // again as id 9, a late report for 8 finds no watch and cannot change the new one.
        for (Watch* w = service->watches; w != nullptr; w = w->next) {
          if (w->id != frame->id) continue;
          w->present = state == TOVELSSH_WATCH_PRESENT;
          tovelsshpriv_session_pool_post_socket_state(pool, w->path, w->length, w->present ? 1 : 0);
          break;
        }
        break;
      }
      default:
        answer_request(service, frame);
        break;
    }
  }
  std::free(frame->records);
  std::free(frame->payload);
  delete frame;
}

// Starting the service ---------------------------------------------------

struct StartTask {
  TovelSSHSessionPool* pool;
  SSHReactor* reactor;
  ChannelContext* context;
  char* command;
  size_t command_length;
  int result;
};

// Back on the control queue, where the run may be ended. It also frees the channel context, so a
// channel start that returned an error must not deliver a final event as well.
void start_failed_task(void* context) {
  auto* task = static_cast<StartTask*>(context);
  TovelSSHSessionPool* pool = task->pool;
  tovelsshpriv_queue_assert(pool->queue);
  Start* start = current_start(pool, task->context->generation);
  if (start != nullptr) {
    TovelSSHError error;
    void* storage = nullptr;
    TOVELSSH_ERROR_SSH(&error, TOVELSSH_SSH_NOT_STARTED, "Could not start the socket service.");
    error.underlying_code = task->result;
    end_run(service_of(pool), &error);
    std::free(storage);
  }
  delete task->context;
  std::free(task->command);
  delete task;
}

// Runs on the reactor queue and leaves the pool's service state alone. On failure the whole task
// travels on to start_failed_task, so the context and the command are freed there rather than
// here.
void start_channel_task(void* context) {
  auto* task = static_cast<StartTask*>(context);
  const TovelSSHHelperCallbacks callbacks{task->context, channel_event, frame_received};
  TovelSSHHandle channel{};
  task->result = tovelsshpriv_helper_channel_start(task->reactor, &channel, &callbacks, task->command,
                                                   task->command_length, nullptr, 0, 10000, 10000);
  if (task->result != 0) {
    tovelsshpriv_queue_async(task->pool->queue, task, start_failed_task);
    return;
  }
  std::free(task->command);
  delete task;
}

void fail_start(TovelSSHSocketService* service, const TovelSSHError* error) { end_run(service, error); }

// Third step of a start, after the install and the session request. It can use service->start
// unchecked because nothing ends a run before its channel exists except this chain of callbacks.
void service_session(void* user, const TovelSSHError* error) {
  auto* pool = static_cast<TovelSSHSessionPool*>(user);
  TovelSSHSocketService* service = service_of(pool);
  Start* start = service->start;
  TovelSSHError result = error != nullptr ? *error : TovelSSHError{};
  SSHReactor* reactor = nullptr;
  // Fills start->session, the handle that send_frame and stop_running_channel later look up again
  // to see whether the session still stands.
  if (!has_error(&result)) reactor = tovelsshpriv_session_pool_live_session(pool, &start->session, &result);
  if (reactor == nullptr) {
    fail_start(service, &result);
    return;
  }
  auto* task = new (std::nothrow) StartTask{pool, reactor, nullptr, start->command, start->command_length, 0};
  auto* channel = task != nullptr ? new (std::nothrow) ChannelContext{pool, start->generation} : nullptr;
  if (channel == nullptr) {
    delete task;
    const TovelSSHError failure = engine_error("Could not allocate the socket service channel.");
    fail_start(service, &failure);
    return;
  }
  task->context = channel;
  // Cleared so that end_run does not free a command that the reactor task is still using.
  start->command = nullptr;  // the task's now
  start->reactor = reactor;
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), task, start_channel_task);
}

// Second step of a start: builds the service command from the installed helper's path and the
// pool's allowlist arguments, then asks for a session. After fail_start the Start, with its
// embedded waiters, is deleted and must not be used.
void service_installed(void* user, const TovelSSHError* error) {
  auto* pool = static_cast<TovelSSHSessionPool*>(user);
  TovelSSHSocketService* service = service_of(pool);
  if (has_error(error)) {
    fail_start(service, error);
    return;
  }
  size_t helper_length = 0;
  const char* helper = tovelsshpriv_helper_installed_path(pool, false, &helper_length);
  Start* start = service->start;
  start->command =
      helper != nullptr ? tovelsshpriv_helper_service_command(helper, helper_length,
                                                             pool->services.allowlist_arguments,
                                                             &start->command_length)
                        : nullptr;
  if (start->command == nullptr) {
    const TovelSSHError failure = engine_error("Could not allocate the socket service command.");
    fail_start(service, &failure);
    return;
  }
  tovelsshpriv_session_pool_acquire(pool, &start->session_waiter, service_session, pool);
}

// Begins a run that continues in service_installed, service_session and start_channel_task. Call
// it only when service->start is null, as its callers check; otherwise the earlier run would be
// lost.
void start_service(TovelSSHSocketService* service) {
  TovelSSHSessionPool* pool = service->pool;
  auto* start = new (std::nothrow) Start;
  if (start == nullptr) {
    // With no run to wait for, the queued requests fail now. Watches and endpoint reporting
    // remain, so the timer tries again after the restart delay.
    service->restart_not_before = after_ms(TOVELSSH_SERVICE_RESTART_MS);
    const TovelSSHError error = engine_error("Could not allocate the socket service channel.");
    fail_all(service, &error);
    arm_timer(service);
    return;
  }
  start->generation = ++service->generation;
  // Set before the install call, since service_installed reads it.
  service->start = start;
  service->stopping = false;
  arm_timer(service);
  // Keeps the pool alive through the asynchronous steps; end_run releases it exactly once for this
  // run.
  tovelsshpriv_session_pool_hold(pool);
  tovelssh_step_mark("engine: helper start");
  tovelsshpriv_helper_install_user(pool, &start->install, service_installed, pool);
}

// Sending ------------------------------------------------------------------

struct SendTask {
  SSHReactor* reactor;
  TovelSSHHandle channel;
  uint32_t type;
  uint32_t id;
  uint8_t* payload;
  size_t length;
};

// A frame that the channel does not take stops the channel. The request was already counted as
// sent, so it is the ending run that fails it.
void send_task(void* context) {
  auto* task = static_cast<SendTask*>(context);
  if (!tovelsshpriv_helper_channel_send(task->reactor, task->channel, task->type, task->id,
                                        task->payload, task->length)) {
    tovelsshpriv_helper_channel_stop(task->reactor, task->channel, false);
  }
  std::free(task->payload);
  delete task;
}

// Hands a frame to the running helper channel; false when it cannot go.
bool send_frame(TovelSSHSocketService* service, uint32_t type, uint32_t id, const uint8_t* payload,
                size_t length) {
  Start* start = service->start;
  if (start == nullptr || !service->ready || service->stopping) return false;
  // Looked up again for every frame, because the session may have ended since the helper became
  // ready while the channel's closing event is still on its way.
  SSHReactor* reactor = tovelsshpriv_session_pool_session(service->pool, &start->session);
  if (reactor == nullptr || reactor != start->reactor) return false;
  auto* task = new (std::nothrow) SendTask{reactor, start->channel, type, id, nullptr, length};
  if (task == nullptr) return false;
  if (length != 0) {
    task->payload = static_cast<uint8_t*>(std::malloc(length));
    if (task->payload == nullptr) {
      delete task;
      return false;
    }
    std::memcpy(task->payload, payload, length);
  }
  tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(reactor), task, send_task);
  return true;
}

// Takes over the request. On failure it is completed and freed before the call returns, and its
// watch or authorization record may be gone with it, so callers must not touch any of them
// afterwards.
void send_request(TovelSSHSocketService* service, Request* request) {
  if (!send_frame(service, request->frame_type, request->id, request->payload, request->length)) {
    const TovelSSHError error = engine_error("Could not send a socket service request.");
    complete(service, request, &error, nullptr, 0);
    return;
  }
  request->deadline = after_ms(TOVELSSH_SERVICE_REQUEST_MS);
  request->sent = true;
  // Added at the front, so the sent list runs from newest to oldest. Answers are found by id and
  // do not depend on this order.
  request->next = service->sent;
  service->sent = request;
  arm_timer(service);
}

// Sends the request now when the service is ready, else queues it and makes
// sure the service starts.
void submit(TovelSSHSocketService* service, Request* request) {
  if (service->ready && !service->stopping) {
    send_request(service, request);
    return;
  }
  request->queued = true;
  request->next = nullptr;
  if (service->queue_tail != nullptr) {
    service->queue_tail->next = request;
  } else {
    service->queue_head = request;
  }
  service->queue_tail = request;
  // When no Start can be allocated, this call fails and frees the request just queued, so only the
  // service is used after it.
  if (service->start == nullptr) start_service(service);
  arm_timer(service);
}

// Completions ------------------------------------------------------------

void free_watch(Watch* watch) {
  std::free(watch->path);
  delete watch;
}

void unlink_watch(TovelSSHSocketService* service, Watch* watch) {
  Watch** link = &service->watches;
  while (*link != nullptr && *link != watch) link = &(*link)->next;
  if (*link == watch) *link = watch->next;
}

void fail_waiters(TovelSSHAuthorizationWaiter* waiters, const TovelSSHError* error) {
  tovelssh_waiters::call_each(waiters, [error](TovelSSHAuthorizationWaiter* waiter) {
    waiter->callback(waiter->user, error, nullptr);
  });
}

// Settles every waiter on one path. The waiters are taken off the record first, because the error
// branch deletes the record before calling them; a callback that asks for the same path again then
// gets a fresh record instead of joining a dead one.
void finish_authorization(TovelSSHSocketService* service, Authorization* record,
                          const TovelSSHError* error, const uint8_t* payload, size_t length) {
  record->request = nullptr;
  TovelSSHAuthorizationWaiter* waiters = tovelssh_waiters::take(record->first, record->last);
  if (has_error(error)) {
    Authorization** link = &service->authorizations;
    while (*link != nullptr && *link != record) link = &(*link)->next;
    if (*link == record) *link = record->next;
    std::free(record->path);
    delete record;
    fail_waiters(waiters, error);
    return;
  }
  TovelSSHSocketAuthorization& answer = record->answer;
  answer.access_class = payload[0] & TOVELSSH_AUTHORIZATION_CLASS_MASK;
  answer.owner_is_root = (payload[0] & TOVELSSH_AUTHORIZATION_OWNER_IS_ROOT) != 0;
  answer.owner_is_helper_user = (payload[0] & TOVELSSH_AUTHORIZATION_OWNER_IS_HELPER_USER) != 0;
  // The first payload byte is the class and flags, the rest the owner. A payload of 8 bytes gives
  // owner_length 7, copies 7 characters and puts the NUL at owner[7]. The length is at least 1, as
  // frame_acceptable requires.
  answer.owner_length = length - 1;
  std::memcpy(answer.owner, payload + 1, length - 1);
  answer.owner[length - 1] = '\0';
  // Set before the waiters run, so a callback that asks for this path again gets the stored answer
  // at once.
  record->answered = true;
  // A copy: a waiter may start work that changes the table.
  const TovelSSHSocketAuthorization copy = answer;
  tovelssh_waiters::call_each(waiters, [&copy](TovelSSHAuthorizationWaiter* waiter) {
    waiter->callback(waiter->user, nullptr, &copy);
  });
}

// Ends a watch request in one of three ways. Success keeps the watch and posts its completion if
// one is pending. Failure of a new watch posts the error and removes it. Failure of an established
// one either leaves it for the next run or removes it, as decided below.
void finish_watch(TovelSSHSocketService* service, Watch* watch, const TovelSSHError* error) {
  watch->request = nullptr;
  if (!has_error(error)) {
    if (watch->pending != nullptr) tovelsshpriv_event_post(watch->pending, nullptr);
    watch->pending = nullptr;
    return;
  }
  if (watch->pending != nullptr) {
    unlink_watch(service, watch);
    tovelsshpriv_event_post(watch->pending, error);
    free_watch(watch);
    return;
  }
  // This is the case of a run that ended. If the service is still ready, the helper refused the
  // path or the frame could not go, and the watch is dropped instead.
  if (!watch->unwatched && !service->ready && !service->stopped) {
    watch->sent = false;  // sent again once the service is back
    return;
  }
  unlink_watch(service, watch);
  // Nobody will report on this path any more, so an application that last heard the socket was
  // present is told that it is gone. After an unwatch it is told nothing.
  if (watch->present && !watch->unwatched) {
    tovelsshpriv_session_pool_post_socket_state(service->pool, watch->path, watch->length, 0);
  }
  free_watch(watch);
}

// The one place where a request ends. The caller must have unlinked it, because it is freed here;
// payload is borrowed for the call only.
void complete(TovelSSHSocketService* service, Request* request, const TovelSSHError* error,
              const uint8_t* payload, size_t length) {
  switch (request->kind) {
    case kAuthorize:
      finish_authorization(service, request->authorization, error, payload, length);
      break;
    case kWatch:
      finish_watch(service, request->watch, error);
      break;
    case kIconStore:
      tovelsshpriv_event_post(request->event, error);
      break;
    case kIconRead:
      // An empty icon answer means there is no icon and is reported as absent data, not as an
      // error.
      tovelsshpriv_event_post_optional_data(request->event, length != 0, payload, length, error);
      break;
    default:
      tovelsshpriv_event_post_data(request->event, payload, length, error);
      break;
  }
  free_request(request);
}

// Requests from the public operations --------------------------------------

bool path_valid(const char* path, size_t length) {
  return tovelsshpriv_socket_target_path_valid(path, length);
}

// Looks at the first character only. A path without a leading backslash changes nothing, so it
// does not undo an earlier mark.
void mark_windows(TovelSSHSessionPool* pool, const char* path, size_t length) {
  if (length > 0 && path[0] == '\\') pool->remote_platform.store(2);
}

void remove_watch_of_path(TovelSSHSocketService* service, const char* path, size_t length);

struct PublicOperation {
  TovelSSHSessionPool* pool;
  int kind;
  TovelSSHEventNode* event;
  uint8_t* payload;  // path, record line (+ NUL + PNG), or request bytes
  size_t length;
  bool unwatch;
};

void free_operation(PublicOperation* operation) {
  std::free(operation->payload);
  delete operation;
}

// Fails the operation's event at once.
void refuse(PublicOperation* operation, const TovelSSHError* error) {
  if (operation->kind == kIconRead) {
    tovelsshpriv_event_post_optional_data(operation->event, false, nullptr, 0, error);
  } else if (operation->kind == kApp) {
    tovelsshpriv_event_post_data(operation->event, nullptr, 0, error);
  } else {
    tovelsshpriv_event_post(operation->event, error);
  }
  free_operation(operation);
}

void operation_task(void* context) {
  auto* operation = static_cast<PublicOperation*>(context);
  TovelSSHSessionPool* pool = operation->pool;
  tovelsshpriv_queue_assert(pool->queue);
  // Handled before the closing check, so an unwatch still completes while the pool closes. It
  // succeeds whether or not the path was watched.
  if (operation->unwatch) {
    TovelSSHSocketService* service = service_of(pool);
    if (service != nullptr) {
      remove_watch_of_path(service, reinterpret_cast<const char*>(operation->payload),
                           operation->length);
    }
    tovelsshpriv_event_post(operation->event, nullptr);
    free_operation(operation);
    return;
  }
  if (pool->close_begun) {
    TovelSSHError closing;
    refuse(operation, tovelsshpriv_error_closing(&closing));
    return;
  }
  // Indexed by RequestKind. The first entry is there only to keep the positions right, since
  // authorizations do not come through this task.
  static const char* const kAllocation[] = {
      "Could not allocate a socket authorization request.", "Could not allocate a socket watch.",
      "Could not allocate an endpoint icon request.", "Could not allocate an endpoint icon request.",
      "Could not allocate a helper request."};
  TovelSSHSocketService* service = get_service(pool);
  auto* request = service != nullptr ? new (std::nothrow) Request : nullptr;
  uint32_t id = 0;
  // Until the id is taken the payload still belongs to the operation, so deleting the bare request
  // and refusing the operation frees everything once.
  if (request == nullptr || !take_id(service, &id)) {
    delete request;
    const TovelSSHError error = engine_error(kAllocation[operation->kind]);
    refuse(operation, &error);
    return;
  }
  request->id = id;
  request->kind = operation->kind;
  request->payload = operation->payload;
  request->length = operation->length;
  operation->payload = nullptr;
  switch (operation->kind) {
    case kWatch: {
      auto* watch = new (std::nothrow) Watch;
      char* path = watch != nullptr ? static_cast<char*>(std::malloc(request->length + 1)) : nullptr;
      if (path == nullptr) {
        delete watch;
        free_request(request);
        const TovelSSHError error = engine_error(kAllocation[kWatch]);
        refuse(operation, &error);
        return;
      }
      // A path has at most one watch, so the new one replaces the old. This comes after the
      // allocations, so running out of memory there leaves the old watch working.
      remove_watch_of_path(service, reinterpret_cast<const char*>(request->payload), request->length);
      std::memcpy(path, request->payload, request->length);
      path[request->length] = '\0';
      watch->path = path;
      watch->length = request->length;
      watch->id = id;
      watch->pending = operation->event;
      watch->request = request;
      watch->sent = true;
      watch->next = service->watches;
      service->watches = watch;
      request->frame_type = TOVELSSH_FRAME_WATCH;
      request->watch = watch;
      break;
    }
    case kIconStore:
      request->frame_type = TOVELSSH_FRAME_ICON_STORE;
      request->event = operation->event;
      break;
    case kIconRead:
      request->frame_type = TOVELSSH_FRAME_ICON_READ;
      request->expected = TOVELSSH_FRAME_ICON_DATA;
      request->event = operation->event;
      break;
    default:
      request->frame_type = TOVELSSH_FRAME_APP_REQUEST;
      request->expected = TOVELSSH_FRAME_APP_REPLY;
      request->event = operation->event;
      break;
  }
  // Only the shell is freed: its payload and event now belong to the request or the watch. It goes
  // before submit, which may complete and free the request at once.
  delete operation;
  submit(service, request);
}

// Joins both parts into one buffer and hands it to operation_task. Storing an icon with a 20
// character line and a 100 byte PNG gives 21 + 100 = 121 bytes, the NUL included. False means
// nothing was queued and the event was discarded.
bool queue_operation(TovelSSHSessionPool* pool, int kind, int32_t event_kind, uint64_t tag,
                     const uint8_t* first, size_t first_length, const uint8_t* second,
                     size_t second_length, bool unwatch = false) {
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, event_kind, tag);
  auto* operation = event != nullptr ? new (std::nothrow) PublicOperation{} : nullptr;
  const size_t length = first_length + second_length;
  auto* payload = operation != nullptr ? static_cast<uint8_t*>(std::malloc(length)) : nullptr;
  if (payload == nullptr) {
    delete operation;
    tovelsshpriv_event_discard(event);
    return false;
  }
  std::memcpy(payload, first, first_length);
  if (second_length != 0) std::memcpy(payload + first_length, second, second_length);
  *operation = PublicOperation{pool, kind, event, payload, length, unwatch};
  tovelsshpriv_queue_async(pool->queue, operation, operation_task);
  return true;
}

void remove_watch_of_path(TovelSSHSocketService* service, const char* path, size_t length) {
  Watch* watch = service->watches;
  while (watch != nullptr && !(watch->length == length && std::memcmp(watch->path, path, length) == 0)) {
    watch = watch->next;
  }
  if (watch == nullptr) return;
  watch->unwatched = true;
  // The helper is told only if it may know the watch. This frame takes the same reactor queue as
  // the watch frame and so follows it; a watch still waiting in the ready queue is simply taken
  // out below.
  if (watch->sent && service->ready && !service->stopping) {
    send_frame(service, TOVELSSH_FRAME_UNWATCH, watch->id, nullptr, 0);
  }
  // With a request outstanding, complete does the removal: finish_watch posts the closing error to
  // a pending completion, then unlinks and frees the watch. Freeing it here as well would be a
  // double free.
  if (watch->request != nullptr) {
    Request* request = watch->request;
    unlink_request(service, request);
    TovelSSHError closing;
    complete(service, request, tovelsshpriv_error_closing(&closing), nullptr, 0);
    return;
  }
  unlink_watch(service, watch);
  free_watch(watch);
}

// Turns endpoint reporting on for good: reporting is not cleared again, so a second call does
// nothing. What the service holds now is posted at once, even if no snapshot is available yet, and
// later snapshots follow from process_frame.
void watch_endpoints_task(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketService* existing = service_of(pool);
  if ((existing != nullptr && existing->reporting) || pool->close_begun) return;
  TovelSSHSocketService* service = get_service(pool);
  if (service == nullptr) {
    tovelsshpriv_session_pool_post_endpoints(pool, false, nullptr, 0);
    return;
  }
  service->reporting = true;
  tovelsshpriv_session_pool_post_endpoints(pool, service->snapshot_available, service->records,
                                           service->record_count);
  if (service->start == nullptr) start_service(service);
}

// Authorization requests of the target connector.
void authorize_now(TovelSSHSessionPool* pool, Authorization* record) {
  TovelSSHSocketService* service = get_service(pool);
  auto* request = service != nullptr ? new (std::nothrow) Request : nullptr;
  uint8_t* payload = request != nullptr ? static_cast<uint8_t*>(std::malloc(record->length)) : nullptr;
  uint32_t id = 0;
  if (payload == nullptr || !take_id(service, &id)) {
    delete request;
    std::free(payload);
    const TovelSSHError error = engine_error("Could not allocate a socket authorization request.");
    if (service != nullptr) {
      finish_authorization(service, record, &error, nullptr, 0);
    } else {
      TovelSSHAuthorizationWaiter* waiters = tovelssh_waiters::take(record->first, record->last);
      std::free(record->path);
      delete record;
      fail_waiters(waiters, &error);
    }
    return;
  }
  std::memcpy(payload, record->path, record->length);
  request->id = id;
  request->kind = kAuthorize;
  request->frame_type = TOVELSSH_FRAME_AUTHORIZE;
  request->expected = TOVELSSH_FRAME_AUTHORIZATION;
  request->payload = payload;
  request->length = record->length;
  request->authorization = record;
  record->request = request;
  // Linked before submit, because a send that fails at once ends in finish_authorization, which
  // unlinks and deletes the record. The record must not be used after submit.
  record->next = service->authorizations;
  service->authorizations = record;
  submit(service, request);
}

}  // namespace

// The waiter belongs to the caller and must stay valid until the callback, since it is linked into
// the record. The callback may run before this returns, when the pool is closing, the path is
// invalid, memory runs out or the answer is already known.
void tovelsshpriv_socket_authorize(TovelSSHSessionPool* pool, const char* path, size_t length,
                                   TovelSSHAuthorizationWaiter* waiter,
                                   TovelSSHAuthorizationCallback callback, void* user) {
  tovelsshpriv_queue_assert(pool->queue);
  waiter->next = nullptr;
  waiter->callback = callback;
  waiter->user = user;
  if (pool->close_begun) {
    TovelSSHError closing;
    callback(user, tovelsshpriv_error_closing(&closing), nullptr);
    return;
  }
  if (!path_valid(path, length)) {
    const TovelSSHError error = engine_error("Invalid socket path.");
    callback(user, &error, nullptr);
    return;
  }
  mark_windows(pool, path, length);
  TovelSSHSocketService* service = get_service(pool);
  if (service != nullptr) {
    for (Authorization* r = service->authorizations; r != nullptr; r = r->next) {
      if (r->length != length || std::memcmp(r->path, path, length) != 0) continue;
      // A known path is answered without asking the helper; one still being asked about gains
      // another waiter, so several callers share one request.
      if (r->answered) {
        const TovelSSHSocketAuthorization copy = r->answer;
        callback(user, nullptr, &copy);
        return;
      }
      tovelssh_waiters::append(r->first, r->last, waiter);
      return;
    }
  }
  auto* record = new (std::nothrow) Authorization;
  char* copy = record != nullptr ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
  if (copy == nullptr || service == nullptr) {
    delete record;
    std::free(copy);
    const TovelSSHError error = engine_error("Could not allocate a socket authorization request.");
    callback(user, &error, nullptr);
    return;
  }
  std::memcpy(copy, path, length);
  copy[length] = '\0';
  record->path = copy;
  record->length = length;
  tovelssh_waiters::append(record->first, record->last, waiter);
  authorize_now(pool, record);
}

// Looks up a stored answer without asking the helper; null also covers a path whose answer is
// still awaited. The pointer leads into the record and holds until the service is freed, as
// answered records are not removed earlier.
const TovelSSHSocketAuthorization* tovelsshpriv_socket_service_find_authorization(
    TovelSSHSessionPool* pool, const char* path, size_t length) {
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketService* service = service_of(pool);
  if (service == nullptr || pool->close_begun) return nullptr;
  for (Authorization* r = service->authorizations; r != nullptr; r = r->next) {
    if (r->answered && r->length == length && std::memcmp(r->path, path, length) == 0) {
      return &r->answer;
    }
  }
  return nullptr;
}

// Lets a caller that found the socket missing report it ahead of the helper. Only a watch that was
// present is changed and posted, so repeated calls give one report; a later state frame can set it
// present again.
void tovelsshpriv_socket_service_mark_gone(TovelSSHSessionPool* pool, const char* path,
                                           size_t length) {
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketService* service = service_of(pool);
  if (service == nullptr) return;
  for (Watch* w = service->watches; w != nullptr; w = w->next) {
    if (w->unwatched || !w->present || w->length != length ||
        std::memcmp(w->path, path, length) != 0) {
      continue;
    }
    w->present = false;
    tovelsshpriv_session_pool_post_socket_state(pool, w->path, w->length, 0);
  }
}

// Called when the pool closes; a second call does nothing. It fails the requests and drops the
// watches now, but a run in progress keeps its Start and its hold on the pool until its own
// callbacks end it.
void tovelsshpriv_socket_service_stop(TovelSSHSessionPool* pool) {
  tovelsshpriv_queue_assert(pool->queue);
  TovelSSHSocketService* service = service_of(pool);
  if (service == nullptr || service->stopped) return;
  // Set first, because arm_timer must leave the cancelled timer alone and finish_watch must drop
  // watches instead of keeping them for another run.
  service->stopped = true;
  if (service->timer != nullptr) tovelsshpriv_source_cancel(service->timer);
  if (service->ready && !service->stopping && stop_running_channel(service)) service->stopping = true;
  TovelSSHError closing;
  tovelsshpriv_error_closing(&closing);
  fail_all(service, &closing);
  while (service->watches != nullptr) {
    Watch* watch = service->watches;
    service->watches = watch->next;
    if (watch->pending != nullptr) tovelsshpriv_event_post(watch->pending, &closing);
    free_watch(watch);
  }
  // Authorizations still waiting were failed with their requests.
}

// Frees what stopping leaves behind: the stored authorizations and the endpoint records. The
// timer's hold on the pool is released only in timer_cancelled, so the timer should be gone by
// now.
void tovelsshpriv_socket_service_free(TovelSSHSessionPool* pool) {
  TovelSSHSocketService* service = service_of(pool);
  if (service == nullptr) return;
  pool->services.socket_service = nullptr;
  while (service->authorizations != nullptr) {
    Authorization* record = service->authorizations;
    service->authorizations = record->next;
    std::free(record->path);
    delete record;
  }
  std::free(service->records);
  delete service;
}

// False means the call was not accepted and no event follows. A path of acceptable length but
// invalid form returns true, and its error arrives through the event for the tag.
bool tovelssh_watch_socket(TovelSSHSessionPool* pool, const char* path, size_t path_length,
                           uint64_t tag) {
  if (pool == nullptr || path == nullptr || path_length < 1 || path_length > 4096) return false;
  if (!path_valid(path, path_length)) {
    // Refused at once, as the completion says.
    TovelSSHEventNode* event = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_DONE, tag);
    if (event == nullptr) return false;
    const TovelSSHError error = engine_error("Invalid socket watch path.");
    tovelsshpriv_event_post(event, &error);
    return true;
  }
  mark_windows(pool, path, path_length);
  return queue_operation(pool, kWatch, TOVELSSH_EVENT_DONE, tag,
                         reinterpret_cast<const uint8_t*>(path), path_length, nullptr, 0);
}

// Skips the path check, because the path is only compared with those of existing watches.
bool tovelssh_unwatch_socket(TovelSSHSessionPool* pool, const char* path, size_t path_length,
                             uint64_t tag) {
  if (pool == nullptr || path == nullptr || path_length < 1 || path_length > 4096) return false;
  return queue_operation(pool, kWatch, TOVELSSH_EVENT_DONE, tag,
                         reinterpret_cast<const uint8_t*>(path), path_length, nullptr, 0, true);
}

void tovelssh_watch_endpoints(TovelSSHSessionPool* pool) {
  if (pool == nullptr) return;
  tovelsshpriv_queue_async(pool->queue, pool, watch_endpoints_task);
}

// The icon is checked before anything is queued, so a malformed one returns false without an
// event.
bool tovelssh_store_endpoint_icon(TovelSSHSessionPool* pool, const char* kind,
                                  const char* address, size_t address_length, uint16_t port,
                                  const uint8_t* png, size_t png_length, uint64_t tag) {
  if (pool == nullptr || kind == nullptr || address == nullptr || png == nullptr ||
      !tovelssh_endpoint_icon_is_valid(png, png_length)) {
    return false;
  }
  size_t line_length = 0;
  char* line = tovelsshpriv_endpoint_record_line(kind, address, address_length, port, &line_length);
  if (line == nullptr) return false;
  // The record line, one NUL, then the PNG.
  const bool queued = queue_operation(pool, kIconStore, TOVELSSH_EVENT_DONE, tag,
                                      reinterpret_cast<const uint8_t*>(line), line_length + 1, png,
                                      png_length);
  std::free(line);
  return queued;
}

// Sends the record line without its NUL, unlike the store request, where the NUL separates the
// line from the image.
bool tovelssh_read_endpoint_icon(TovelSSHSessionPool* pool, const char* kind,
                                 const char* address, size_t address_length, uint16_t port,
                                 uint64_t tag) {
  if (pool == nullptr || kind == nullptr || address == nullptr) return false;
  size_t line_length = 0;
  char* line = tovelsshpriv_endpoint_record_line(kind, address, address_length, port, &line_length);
  if (line == nullptr) return false;
  const bool queued = queue_operation(pool, kIconRead, TOVELSSH_EVENT_ENDPOINT_ICON, tag,
                                      reinterpret_cast<const uint8_t*>(line), line_length, nullptr, 0);
  std::free(line);
  return queued;
}

// The payload is passed on as it is, and the reply comes back uninterpreted in the event. The
// upper bound is the largest payload a frame may carry.
bool tovelssh_send_helper_request(TovelSSHSessionPool* pool, const uint8_t* payload,
                                  size_t payload_length, uint64_t tag) {
  if (pool == nullptr || payload == nullptr || payload_length < 1 ||
      payload_length > TOVELSSH_FRAME_PAYLOAD_MAX) {
    return false;
  }
  return queue_operation(pool, kApp, TOVELSSH_EVENT_HELPER_REPLY, tag, payload, payload_length,
                         nullptr, 0);
}
