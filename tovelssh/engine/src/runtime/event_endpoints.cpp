// The endpoints notification: at most one unpolled per pool, however often
// the server's registrations change. A newer report replaces the payload of
// the pending one, which keeps its place in the queue.
#include <tovelssh/endpoint_records.h>

#include "event_internal.hpp"
#include "pool_record.hpp"

#include <cstdlib>

void tovelsshpriv_session_pool_post_endpoints(TovelSSHSessionPool* pool, bool available,
                                              const struct TovelSSHEndpointRecord* records,
                                              size_t count) {
  TovelSSHEndpointRecord* copy = nullptr;
  if (available && records != nullptr) {
    copy = tovelssh_endpoint_records_copy(records, count);
    if (copy == nullptr) return;  // dropped; a later change reports again
  } else {
    available = false;
    count = 0;
  }
  // Allocated before the lock; when it cannot be, a pending report can
  // still take the new payload.
  TovelSSHEventNode* fresh = tovelsshpriv_event_new(pool, TOVELSSH_EVENT_ENDPOINTS, 0);
  TovelSSHEventQueue* queue = pool->events;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    TovelSSHEventNode* node = queue->head;
    while (node != nullptr &&
           !(node->event.kind == TOVELSSH_EVENT_ENDPOINTS && node->event.pool == pool)) {
      node = node->next;
    }
    if (node != nullptr) {
      std::free(node->storage);
    } else if (fresh != nullptr) {
      node = fresh;
      fresh = nullptr;
      tovelsshpriv_event_append_locked(node);
    }
    if (node != nullptr) {
      node->storage = copy;
      node->storage_size = 0;
      node->event.data.endpoints.available = available;
      node->event.data.endpoints.records = copy;
      node->event.data.endpoints.count = count;
      copy = nullptr;
    }
  }
  std::free(copy);  // dropped when no event could carry it; a later change reports again
  tovelsshpriv_event_discard(fresh);
}
