// Internals shared by the event queue and the request registry.
#ifndef TOVELSSH_EVENT_INTERNAL_HPP
#define TOVELSSH_EVENT_INTERNAL_HPP

#include "event.h"

#include <mutex>

struct TovelSSHEventNode {
  TovelSSHEventNode* next = nullptr;
  TovelSSHEvent event{};
  uint64_t request_id = 0;    // kinds 4 to 6, to find the event again
  void* storage = nullptr;    // every copied text of the event, one allocation
  size_t storage_size = 0;    // bytes wiped before release (0: nothing secret)
  TovelSSHEventQueue* queue = nullptr;
};

struct TovelSSHEventQueue {
  std::mutex lock;
  TovelSSHEventNode* head = nullptr;  // pending, oldest first
  TovelSSHEventNode* tail = nullptr;
  TovelSSHEventNode* handed_out = nullptr;  // returned by the last poll
  int descriptor = -1;  // eventfd, readable exactly while events are pending
  bool signalled = false;
};

// One counted text to copy into an event's storage.
struct TovelSSHEventText {
  const void* data;
  size_t length;
};

// Lays the texts out in one allocation, each followed by a NUL, and stores
// where each landed in results; false (nothing allocated) on overflow or when
// memory runs out. The node keeps the storage.
bool tovelsshpriv_event_store_texts(TovelSSHEventNode* node, const TovelSSHEventText* texts,
                                    size_t count, char** results);
// Appends to the node's queue and signals its descriptor.
void tovelsshpriv_event_append(TovelSSHEventNode* node);
// The same with the queue's lock already held.
void tovelsshpriv_event_append_locked(TovelSSHEventNode* node);
// Under the queue lock, removes the still-pending request event of that pool
// and id; false when it has already been polled.
bool tovelsshpriv_event_remove_pending_request(TovelSSHEventQueue* queue,
                                               TovelSSHSessionPool* pool, uint64_t request_id);

#endif
