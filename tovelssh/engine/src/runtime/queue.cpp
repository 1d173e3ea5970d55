// Serial queues on a pool of worker threads, run-once and blocking work.
#include "queue_internal.hpp"
#include "services.h"
#include "crypto/crypto_util.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Set on a queue thread while it waits for socket and timer events as the
// poller: the first queue those events make ready is left here for the
// thread to run itself once the batch is marked, instead of being handed to
// another thread (which would cost a wake-up per event).
thread_local TovelSSHPoolWork** claim_slot = nullptr;

// How long the poller's seat may stay empty while the thread that left it
// runs what its events made ready; past this another thread takes it.
// Bounds how long events go unnoticed during a long run. The watch wakes
// about once per interval while events keep coming, even when every run was
// short, so the interval is a trade: at 1 ms those wake-ups cost about a
// tenth of the processor time of a stream of small requests; at 5 ms they
// cost little, and a handler that runs that long is rare (a signature with a
// large key, say).
constexpr uint64_t kSeatWatchNanoseconds = 5 * 1000 * 1000;

// A pool of worker threads fed from one FIFO of work items. Threads are made
// on demand up to a limit; with an idle limit they end after that long
// without work. Pools live until the process ends.
//
// In the queue pool the threads also take turns as the poller: an idle
// thread takes the seat when it is free and waits for socket and timer
// events; when they make a queue ready it leaves the seat and runs that queue
// itself, then usually sits down again. Another thread takes the free seat
// when it has nothing else to do, or when it has stayed free for
// kSeatWatchNanoseconds: a watch thread waits on a timer armed when the seat
// is left, so that a short run (the common case) wakes no other thread.
class WorkerPool {
 public:
  WorkerPool(unsigned max_threads, std::chrono::seconds idle_limit, bool polls)
      : max_threads_(max_threads), idle_limit_(idle_limit), polls_(polls) {}

  void submit(TovelSSHPoolWork* work) {
    std::unique_lock<std::mutex> guard(mutex_);
    work->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = work;
    } else {
      head_ = work;
    }
    tail_ = work;
    ++waiting_work_;
    if (waiting_work_ > idle_ && threads_ < max_threads_) {
      start_thread();
    } else if (waiting_work_ > idle_ && seated_) {
      // Every thread is busy but the poller's: it takes the work.
      tovelsshpriv_poller_wake();
    }
    wake_.notify_one();
  }

  // The poller exists: from now on an idle thread takes its seat.
  void poller_started() {
    std::unique_lock<std::mutex> guard(mutex_);
    seat_timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (seat_timer_ < 0) tovelsshpriv_dispatch_abort("cannot create the seat timer");
    try {
      std::thread([this] { watch_seat(); }).detach();
    } catch (...) {
      tovelsshpriv_dispatch_abort("cannot start the seat watch thread");
    }
    poller_ready_ = true;
    if (idle_ > 0) {
      wake_.notify_one();
    } else if (threads_ < max_threads_) {
      start_thread();
    }
  }

 private:
  // Under the mutex.
  void start_thread() {
    try {
      std::thread([this] { work_loop(); }).detach();
      ++threads_;
    } catch (...) {
      // Existing workers take the item when they are free; with none at
      // all the work could never run.
      if (threads_ == 0) tovelsshpriv_dispatch_abort("cannot start a worker thread");
    }
  }

  bool seat_free() const { return polls_ && poller_ready_ && !seated_; }

  // Outside the mutex.
  void arm_seat_timer(uint64_t nanoseconds) {
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1000000000u);
    due.it_value.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    if (timerfd_settime(seat_timer_, 0, &due, nullptr) != 0) {
      tovelsshpriv_dispatch_abort("cannot arm the seat timer");
    }
  }

  // Under the mutex: the seat is left with work to run. Returns whether the
  // caller must arm the timer (after unlocking); a timer already armed
  // serves, so a busy poller costs at most one arming per watch interval.
  bool seat_left() {
    seat_left_at_ = tovelsshpriv_clock();
    if (seat_timer_armed_) return false;
    seat_timer_armed_ = true;
    seat_timer_due_ = seat_left_at_ + kSeatWatchNanoseconds;
    return true;
  }

  // Under the mutex: the seat is taken again. A watch about to expire would
  // only wake its thread to find the seat taken; while the seat changes hands
  // often (a stream of short runs) that wake-up came once per interval and
  // cost the machine far more than setting the timer does. So a watch due
  // within the last fifth of its interval is pushed back a whole interval
  // (the caller sets it after unlocking): it stays armed, so the next time
  // the seat is left needs no arming, and if that run goes on, the watch
  // fires no later than an interval after the seat was left. Returns whether
  // to push it back.
  bool seat_taken() {
    if (!seat_timer_armed_) return false;
    const uint64_t now = tovelsshpriv_clock();
    if (now + kSeatWatchNanoseconds / 5 < seat_timer_due_) return false;
    seat_timer_due_ = now + kSeatWatchNanoseconds;
    return true;
  }

  // The watch thread. When the seat timer expires: a seat taken again needs
  // no watch until it is next left; a seat left less than the interval ago
  // is watched until the interval is up; past that, an idle thread (or a new
  // one) takes it, and the watch goes on in case that thread found other
  // work first.
  void watch_seat() {
    for (;;) {
      uint64_t expirations = 0;
      if (read(seat_timer_, &expirations, sizeof expirations) < 0) {
        if (errno == EINTR) continue;
        tovelsshpriv_dispatch_abort("cannot read the seat timer");
      }
      uint64_t next = kSeatWatchNanoseconds;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!seat_free()) {
          seat_timer_armed_ = false;
          continue;
        }
        const uint64_t now = tovelsshpriv_clock();
        const uint64_t due = seat_left_at_ + kSeatWatchNanoseconds;
        if (now < due) {
          next = due - now;
        } else {
          if (idle_ > 0) {
            wake_.notify_one();
          } else if (threads_ < max_threads_) {
            start_thread();
          }
          seat_left_at_ = now;
        }
        seat_timer_due_ = now + next;
      }
      arm_seat_timer(next);
    }
  }

  // Takes the seat, waits for one batch of events, and runs the queue it
  // made ready, if any. Called and returns with the mutex held.
  void sit(std::unique_lock<std::mutex>& guard) {
    seated_ = true;
    const bool push_back = seat_taken();
    guard.unlock();
    if (push_back) arm_seat_timer(kSeatWatchNanoseconds);
    TovelSSHPoolWork* claimed = nullptr;
    claim_slot = &claimed;
    tovelsshpriv_poller_wait();
    claim_slot = nullptr;
    guard.lock();
    seated_ = false;
    if (claimed == nullptr && head_ == nullptr) return;
    const bool arm = seat_left();
    guard.unlock();
    if (arm) arm_seat_timer(kSeatWatchNanoseconds);
    if (claimed != nullptr) claimed->run(claimed->owner);
    guard.lock();
  }

  void work_loop() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      if (head_ != nullptr) {
        TovelSSHPoolWork* work = head_;
        head_ = work->next;
        if (head_ == nullptr) tail_ = nullptr;
        --waiting_work_;
        guard.unlock();
        work->run(work->owner);
        guard.lock();
        continue;
      }
      if (seat_free()) {
        sit(guard);
        continue;
      }
      ++idle_;
      if (idle_limit_.count() > 0) {
        bool got = wake_.wait_for(guard, idle_limit_, [this] { return head_ != nullptr; });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      } else {
        wake_.wait(guard);
        --idle_;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  TovelSSHPoolWork* head_ = nullptr;
  TovelSSHPoolWork* tail_ = nullptr;
  unsigned waiting_work_ = 0;
  unsigned idle_ = 0;
  unsigned threads_ = 0;
  int seat_timer_ = -1;
  bool seat_timer_armed_ = false;
  uint64_t seat_timer_due_ = 0;  // when the armed timer expires
  uint64_t seat_left_at_ = 0;
  bool poller_ready_ = false;
  bool seated_ = false;
  const unsigned max_threads_;
  const std::chrono::seconds idle_limit_;
  const bool polls_;
};

// Queue runs are short, so a fixed number of threads serves them all.
WorkerPool& queue_pool() {
  static WorkerPool* pool = [] {
    unsigned cores = std::thread::hardware_concurrency();
    return new WorkerPool(cores < 4 ? 4 : cores, std::chrono::seconds(0), true);
  }();
  return *pool;
}

// Blocking work gets threads of its own so that it never holds up queues.
WorkerPool& blocking_pool() {
  static WorkerPool* pool = new WorkerPool(64, std::chrono::seconds(10), false);
  return *pool;
}

thread_local TovelSSHQueue* current_queue = nullptr;

constexpr int kTasksPerRun = 64;

void queue_finalize(TovelSSHQueue* queue) {
  TovelSSHSpecificEntry* entry = queue->specific;
  while (entry != nullptr) {
    TovelSSHSpecificEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  delete queue;
}

void queue_run(void* owner) {
  auto* queue = static_cast<TovelSSHQueue*>(owner);
  TovelSSHQueue* saved = current_queue;
  current_queue = queue;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    ++queue->runs;
  }
  for (int i = 0; i < kTasksPerRun; ++i) {
    TovelSSHTaskNode* task;
    {
      std::lock_guard<std::mutex> guard(queue->lock);
      task = queue->head;
      if (task == nullptr) break;
      queue->head = task->next;
      if (queue->head == nullptr) queue->tail = nullptr;
    }
    task->function(task->context);
    delete task;
  }
  current_queue = saved;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->scheduled = queue->head != nullptr;
    if (queue->scheduled) {
      // The next run goes to the back of the pool so that one busy queue
      // cannot starve the others.
      queue->references.fetch_add(1, std::memory_order_relaxed);
      queue_pool().submit(&queue->work);
    }
  }
  tovelsshpriv_queue_release(queue);
}

struct GlobalWork {
  TovelSSHPoolWork work;
  void* context;
  TovelSSHFunction function;
};

void global_run(void* owner) {
  auto* record = static_cast<GlobalWork*>(owner);
  void* context = record->context;
  TovelSSHFunction function = record->function;
  delete record;
  function(context);
  // A blocking thread ends after an idle spell, which may fall while the
  // process exits: once libcrypto's exit handler has run, the state it keeps
  // per thread is no longer freed at thread end (and touching it then can
  // hang the exit). Released after each piece of work, none is left.
  tovelsshpriv_crypto_thread_release();
}

}  // namespace

void tovelsshpriv_dispatch_abort(const char* why) {
  std::fprintf(stderr, "TovelSSH dispatch failure: %s\n", why);
  std::abort();
}

TovelSSHTaskNode* tovelsshpriv_task_node(void* context, TovelSSHFunction function) {
  auto* node = new (std::nothrow) TovelSSHTaskNode{nullptr, context, function};
  if (node == nullptr) tovelsshpriv_dispatch_abort("out of memory for a task");
  return node;
}

void tovelsshpriv_queue_append(TovelSSHQueue* queue, TovelSSHTaskNode* node) {
  std::lock_guard<std::mutex> guard(queue->lock);
  node->next = nullptr;
  if (queue->tail != nullptr) {
    queue->tail->next = node;
  } else {
    queue->head = node;
  }
  queue->tail = node;
  if (!queue->scheduled) {
    queue->scheduled = true;
    queue->references.fetch_add(1, std::memory_order_relaxed);
    if (claim_slot != nullptr && *claim_slot == nullptr) {
      *claim_slot = &queue->work;
    } else {
      queue_pool().submit(&queue->work);
    }
  }
}

void tovelsshpriv_dispatch_poller_started() { queue_pool().poller_started(); }

TovelSSHQueue* tovelsshpriv_queue_create(TovelSSHQueue* /*target*/, const char* /*label*/) {
  // Every queue runs directly on the worker pool; target and label are
  // accepted for the callers' documentation only.
  auto* queue = new (std::nothrow) TovelSSHQueue;
  if (queue == nullptr) return nullptr;
  queue->work.run = queue_run;
  queue->work.owner = queue;
  queue->finalizer = queue_finalize;
  return queue;
}

void tovelsshpriv_queue_retain(TovelSSHQueue* queue) {
  queue->references.fetch_add(1, std::memory_order_relaxed);
}

void tovelsshpriv_queue_release(TovelSSHQueue* queue) {
  if (queue->references.fetch_sub(1, std::memory_order_acq_rel) == 1) queue->finalizer(queue);
}

void tovelsshpriv_queue_async(TovelSSHQueue* queue, void* context, TovelSSHFunction function) {
  tovelsshpriv_queue_append(queue, tovelsshpriv_task_node(context, function));
}

void tovelsshpriv_queue_assert(TovelSSHQueue* queue) {
  if (queue == nullptr || current_queue != queue) {
    tovelsshpriv_dispatch_abort("engine state touched outside its queue");
  }
}

void tovelsshpriv_queue_set_specific(TovelSSHQueue* queue, const void* key, void* value) {
  std::lock_guard<std::mutex> guard(queue->lock);
  TovelSSHSpecificEntry** link = &queue->specific;
  while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
  if (*link != nullptr) {
    if (value != nullptr) {
      (*link)->value = value;
    } else {
      TovelSSHSpecificEntry* gone = *link;
      *link = gone->next;
      delete gone;
    }
    return;
  }
  if (value == nullptr) return;
  auto* entry = new (std::nothrow) TovelSSHSpecificEntry{nullptr, key, value};
  if (entry == nullptr) tovelsshpriv_dispatch_abort("out of memory for a queue-specific value");
  *link = entry;
}

void* tovelsshpriv_queue_get_specific(const void* key) {
  TovelSSHQueue* queue = current_queue;
  if (queue == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(queue->lock);
  for (TovelSSHSpecificEntry* entry = queue->specific; entry != nullptr; entry = entry->next) {
    if (entry->key == key) return entry->value;
  }
  return nullptr;
}

uint64_t tovelsshpriv_queue_run_count(TovelSSHQueue* queue) {
  std::lock_guard<std::mutex> guard(queue->lock);
  return queue->runs;
}

void tovelsshpriv_run_once(TovelSSHOnce* once, void* context, TovelSSHFunction function) {
  if (pthread_mutex_lock(&once->mutex) != 0) tovelsshpriv_dispatch_abort("run-once lock");
  if (once->done == 0) {
    function(context);
    once->done = 1;
  }
  pthread_mutex_unlock(&once->mutex);
}

void tovelsshpriv_global_async(void* context, TovelSSHFunction function) {
  auto* record = new (std::nothrow) GlobalWork{{}, context, function};
  if (record == nullptr) tovelsshpriv_dispatch_abort("out of memory for blocking work");
  record->work.run = global_run;
  record->work.owner = record;
  blocking_pool().submit(&record->work);
}
