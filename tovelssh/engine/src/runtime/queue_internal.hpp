// Internals of the dispatch layer shared by its two source files.
#ifndef TOVELSSH_QUEUE_INTERNAL_HPP
#define TOVELSSH_QUEUE_INTERNAL_HPP

#include "queue.h"

#include <atomic>
#include <mutex>

// One item of work for a worker pool. Queues embed theirs (at most one run of
// a queue is in flight, so the item is reused); other work allocates one.
struct TovelSSHPoolWork {
  TovelSSHPoolWork* next = nullptr;
  void (*run)(void* owner) = nullptr;
  void* owner = nullptr;
};

struct TovelSSHTaskNode {
  TovelSSHTaskNode* next;
  void* context;
  TovelSSHFunction function;
};

struct TovelSSHSpecificEntry {
  TovelSSHSpecificEntry* next;
  const void* key;
  void* value;
};

struct TovelSSHQueue {
  TovelSSHPoolWork work;
  std::atomic<int32_t> references{1};
  void (*finalizer)(TovelSSHQueue* queue) = nullptr;
  std::mutex lock;  // task list, scheduled, specific list, run count
  TovelSSHTaskNode* head = nullptr;
  TovelSSHTaskNode* tail = nullptr;
  bool scheduled = false;
  TovelSSHSpecificEntry* specific = nullptr;
  uint64_t runs = 0;
};

// Appends an already allocated task node; used by sources, which queue their
// handler tasks while holding the source lock (source lock, then queue lock).
void tovelsshpriv_queue_append(TovelSSHQueue* queue, TovelSSHTaskNode* node);
// Allocates a task node or aborts.
TovelSSHTaskNode* tovelsshpriv_task_node(void* context, TovelSSHFunction function);

// The queue pool's threads take turns as the poller (source.cpp): the one in
// the seat calls tovelsshpriv_poller_wait, which waits for one batch of
// socket and timer events and marks their sources; wake makes it return.
// The poller announces itself once it can be waited on.
void tovelsshpriv_poller_wait();
void tovelsshpriv_poller_wake();
void tovelsshpriv_dispatch_poller_started();

[[noreturn]] void tovelsshpriv_dispatch_abort(const char* why);

#endif
