// The socket bridges and socket service as far as the engine core and the
// proxies need them before those modules exist: no bridges, no socket
// service (so no socket targets). Operations that need the remote helper's
// service wait for a session and report that none is available. Helper
// channels, the helper's installation and the packaged helper, random
// identifiers, allowlist arguments and socket host names live in their own
// modules. The bridge and service modules replace this file.
#include "crypto_util.h"
#include "pool_record.hpp"

#include <new>

namespace {

// An operation of the socket service: it needs a session first.
struct ServiceOperation {
  // Part of the record, so the record has to stay allocated from the acquire call until
  // service_session has run.
  TovelSSHSessionWaiter waiter{};
  TovelSSHSessionPool* pool = nullptr;
  // Posted exactly once, with an error, in service_task when the pool is closing or otherwise in
  // service_session.
  TovelSSHEventNode* event = nullptr;
};

// Ends an operation once the pool has answered the wait. An error from the wait is passed on
// unchanged. Without one, a live session still leads to the socket service error, because there is
// no service to hand the request to.
void service_session(void* user, const TovelSSHError* error) {
  auto* operation = static_cast<ServiceOperation*>(user);
  // Kept in a local because the record is deleted before the hold on the pool is released.
  TovelSSHSessionPool* pool = operation->pool;
  TovelSSHError result = error != nullptr ? *error : TovelSSHError{};
  // The session lookup runs only if the wait brought no error, so it cannot overwrite one. If it
  // finds no session, result is posted as the lookup left it.
  if (result.domain == TOVELSSH_ERROR_DOMAIN_NONE &&
      tovelsshpriv_session_pool_live_session(pool, nullptr, &result) != nullptr) {
    TOVELSSH_ERROR_ENGINE(&result, TOVELSSH_ENGINE_SOCKET_SERVICE,
                          "The remote socket service stopped.", 0);
  }
  tovelsshpriv_event_post(operation->event, &result);
  delete operation;
  // Gives back the hold taken in service_task. It comes last, after the event has been posted and
  // the pool is no longer needed.
  tovelsshpriv_session_pool_release(pool);
}

// Runs on the pool's queue. The hold taken here spans the wait for a session and is released on
// exactly one of two paths: below when the pool is closing, or at the end of service_session.
void service_task(void* context) {
  auto* operation = static_cast<ServiceOperation*>(context);
  TovelSSHSessionPool* pool = operation->pool;
  tovelsshpriv_session_pool_hold(pool);
  // A pool that has begun closing is not asked for a session; the caller still gets its event,
  // carrying the closing error.
  if (pool->close_begun) {
    TovelSSHError closing;
    tovelsshpriv_event_post(operation->event, tovelsshpriv_error_closing(&closing));
    delete operation;
    tovelsshpriv_session_pool_release(pool);
    return;
  }
  // From here the record belongs to service_session, which deletes it, so nothing may touch
  // operation after this call.
  tovelsshpriv_session_pool_acquire(pool, &operation->waiter, service_session, operation);
}

// Returns true once the task is queued, and the outcome then arrives as an event of this kind and
// tag. False means an allocation failed and no event will follow.
bool queue_service_operation(TovelSSHSessionPool* pool, int32_t kind, uint64_t tag) {
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, kind, tag);
  auto* operation = event != nullptr ? new (std::nothrow) ServiceOperation : nullptr;
  if (operation == nullptr) {
    // Also reached with a null event, when creating the event was what failed.
    tovelsshpriv_event_discard(event);
    return false;
  }
  operation->pool = pool;
  operation->event = event;
  tovelsshpriv_queue_async(pool->queue, operation, service_task);
  return true;
}

// What a queued task needs to answer without a session: the pool, for the queue check, and the
// event to post. The task deletes it.
struct PoolEvent {
  TovelSSHSessionPool* pool;
  TovelSSHEventNode* event;
};

void list_bridges_task(void* context) {
  auto* request = static_cast<PoolEvent*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  // No bridge has been started: the list is empty.
  tovelsshpriv_event_post_socket_bridges(request->event, nullptr, 0, nullptr);
  delete request;
}

// Answers with no error attached. The bridge id was checked by the caller but is not carried here,
// so every nonzero id gets the same answer.
void stop_bridge_task(void* context) {
  auto* request = static_cast<PoolEvent*>(context);
  tovelsshpriv_queue_assert(request->pool->queue);
  tovelsshpriv_event_post(request->event, nullptr);
  delete request;
}

// The counterpart of queue_service_operation for answers that need no session: the given task
// posts the event and deletes the request. Again, false means that nothing was queued.
bool queue_pool_event(TovelSSHSessionPool* pool, int32_t kind, uint64_t tag,
                      TovelSSHFunction task) {
  TovelSSHEventNode* event = tovelsshpriv_event_new(pool, kind, tag);
  auto* request = event != nullptr ? new (std::nothrow) PoolEvent{pool, event} : nullptr;
  if (request == nullptr) {
    tovelsshpriv_event_discard(event);
    return false;
  }
  tovelsshpriv_queue_async(pool->queue, request, task);
  return true;
}

// Gets the pool itself as context, not a request record, so there is nothing to delete and no tag
// to answer.
void watch_endpoints_task(void* context) {
  auto* pool = static_cast<TovelSSHSessionPool*>(context);
  // Endpoint reporting runs through the socket service, which cannot exist.
  tovelsshpriv_session_pool_post_endpoints(pool, false, nullptr, 0);
}

}  // namespace

// Reports the failure directly within the call, with no wait for a session and no trip through the
// queue.
void tovelsshpriv_proxy_connection_connect_socket(TovelSSHForwarder* forwarder,
                                                  const TovelSSHHandle* connection,
                                                  const TovelSSHProxyTarget* target) {
  // Socket targets are reached only through the socket service's answer.
  TovelSSHError error;
  TOVELSSH_ERROR_ENGINE(&error, TOVELSSH_ENGINE_SOCKET_SERVICE, "The remote socket service stopped.",
                        0);
  tovelsshpriv_proxy_connection_report_failure(forwarder, connection, target, &error);
}

// Ends the connection with the proxy's refused answer; the target makes no difference to it.
void tovelsshpriv_proxy_connection_streamlocal_refused(TovelSSHForwarder* forwarder,
                                                       const TovelSSHHandle* connection,
                                                       const TovelSSHProxyTarget* /*target*/) {
  tovelsshpriv_proxy_connection_fail(tovelsshpriv_forwarder_connector(forwarder), connection,
                                     TOVELSSH_PROXY_REFUSED);
}

// This function and the three after it have empty bodies because no service or bridge state is
// created here that they could update, stop or free.
void tovelsshpriv_socket_service_mark_gone(TovelSSHSessionPool* /*pool*/, const char* /*path*/,
                                           size_t /*length*/) {}

void tovelsshpriv_socket_service_stop(TovelSSHSessionPool* /*pool*/) {}

void tovelsshpriv_socket_service_free(TovelSSHSessionPool* /*pool*/) {}

void tovelsshpriv_socket_bridge_shutdown(TovelSSHSessionPool* /*pool*/,
                                         const TovelSSHHandle* /*bridge*/) {}

bool tovelssh_list_socket_bridges(TovelSSHSessionPool* pool, uint64_t tag) {
  if (pool == nullptr) return false;
  return queue_pool_event(pool, TOVELSSH_EVENT_SOCKET_BRIDGES, tag, list_bridges_task);
}

bool tovelssh_stop_socket_bridge(TovelSSHSessionPool* pool, uint64_t bridge_id, uint64_t tag) {
  // Zero is not accepted as a bridge id, and no event follows a false return.
  if (pool == nullptr || bridge_id == 0) return false;
  return queue_pool_event(pool, TOVELSSH_EVENT_DONE, tag, stop_bridge_task);
}

void tovelssh_watch_endpoints(TovelSSHSessionPool* pool) {
  if (pool == nullptr) return;
  tovelsshpriv_queue_async(pool->queue, pool, watch_endpoints_task);
}

bool tovelssh_watch_socket(TovelSSHSessionPool* pool, const char* path, size_t path_length,
                           uint64_t tag) {
  // Accepts paths of 1 to 4096 bytes. The path is only checked, not stored: the queued operation
  // carries just the pool and the event, so the caller's buffer is not needed after the return.
  if (pool == nullptr || path == nullptr || path_length < 1 || path_length > 4096) return false;
  return queue_service_operation(pool, TOVELSSH_EVENT_DONE, tag);
}

bool tovelssh_store_endpoint_icon(TovelSSHSessionPool* pool, const char* kind,
                                  const char* address, size_t address_length, uint16_t /*port*/,
                                  const uint8_t* png, size_t png_length, uint64_t tag) {
  // An icon needs both an address and image data; either being empty is refused here, before an
  // event exists.
  if (pool == nullptr || kind == nullptr || address == nullptr || address_length == 0 ||
      png == nullptr || png_length == 0) {
    return false;
  }
  return queue_service_operation(pool, TOVELSSH_EVENT_DONE, tag);
}

bool tovelssh_read_endpoint_icon(TovelSSHSessionPool* pool, const char* kind,
                                 const char* address, size_t address_length, uint16_t /*port*/,
                                 uint64_t tag) {
  if (pool == nullptr || kind == nullptr || address == nullptr || address_length == 0) {
    return false;
  }
  return queue_service_operation(pool, TOVELSSH_EVENT_ENDPOINT_ICON, tag);
}

bool tovelssh_send_helper_request(TovelSSHSessionPool* pool, const uint8_t* payload,
                                  size_t payload_length, uint64_t tag) {
  // The payload may be 1 to 0x100000 bytes, which is 1,048,576, inclusive.
  if (pool == nullptr || payload == nullptr || payload_length < 1 || payload_length > 0x100000) {
    return false;
  }
  return queue_service_operation(pool, TOVELSSH_EVENT_HELPER_REPLY, tag);
}
