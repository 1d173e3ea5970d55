// Socket readiness, signal and timer sources, driven by one poller.
//
// Every socket that has sources gets one watch, registered edge-triggered
// with epoll; timers sit in one ordered set behind a timerfd. The poller is a
// seat that the queue threads take in turn (queue.cpp): the thread in it
// waits for events, marks sources pending and queues their handler tasks;
// handlers run on the sources' target queues. After each handler (and on
// resume) a zero-timeout poll() tests the socket again, so a source keeps
// firing while its socket stays ready even though the kernel reports each
// change only once. A handler that drained its socket says so: until the
// socket's next event the source then knows it is not ready, without that
// call. Signal sources stand for an endpoint in memory: whoever changes it
// signals them from any thread, and their readiness test (called under the
// source lock) asks the endpoint, so they are level-triggered like socket
// sources without any system call.
#include "queue_internal.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {

struct SocketWatch {
  int socket = -1;
  TovelSSHSource* sources = nullptr;  // linked through next_on_socket
  bool closing = false;
  SocketWatch* retired_next = nullptr;
};

}  // namespace

struct TovelSSHSource {
  std::atomic<int32_t> references{2};
  void (*finalizer)(TovelSSHSource* source) = nullptr;
  void* context = nullptr;
  int32_t type = 0;
  TovelSSHQueue* target = nullptr;
  TovelSSHFunction event_handler = nullptr;
  TovelSSHFunction cancel_handler = nullptr;
  // Everything below is guarded by the source lock.
  bool active = false;
  int32_t suspend_count = 0;
  bool cancelled = false;
  bool pending = false;
  bool handler_queued = false;
  bool fired = false;
  // Its last handler left the socket drained and no event came since, so
  // the socket is known not to be ready.
  bool drained = false;
  // The peer's end or an error has been reported: a read that came up short
  // may still have that end behind it, so drained hints no longer hold.
  bool hung_up = false;
  SocketWatch* watch = nullptr;
  TovelSSHSource* next_on_socket = nullptr;
  int socket = -1;
  bool timer_armed = false;
  uint64_t deadline = TOVELSSH_FOREVER;
  uint64_t interval = TOVELSSH_FOREVER;
  uint64_t leeway = 0;
  TovelSSHReadyTest ready = nullptr;  // signal sources
  void* ready_context = nullptr;
};

namespace {

using TimerKey = std::pair<uint64_t, TovelSSHSource*>;

// The process-wide source lock and everything it guards.
struct Poller {
  std::mutex lock;
  int epoll_fd = -1;
  int timer_fd = -1;
  int wake_fd = -1;
  std::unordered_map<int, SocketWatch*> watches;
  std::set<TimerKey> timers;  // armed timers by deadline
  uint64_t programmed = 0;    // the timerfd's expiry, 0 when disarmed
  SocketWatch* retired = nullptr;
};

// Distinct addresses that tag the poller's own descriptors in epoll.
char wake_tag;
char timer_tag;

Poller* make_poller() {
  auto* poller = new (std::nothrow) Poller;
  if (poller == nullptr) return nullptr;
  poller->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  poller->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  poller->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool ok = poller->epoll_fd >= 0 && poller->timer_fd >= 0 && poller->wake_fd >= 0;
  if (ok) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &wake_tag;
    ok = epoll_ctl(poller->epoll_fd, EPOLL_CTL_ADD, poller->wake_fd, &event) == 0;
    event.data.ptr = &timer_tag;
    ok = ok && epoll_ctl(poller->epoll_fd, EPOLL_CTL_ADD, poller->timer_fd, &event) == 0;
  }
  if (!ok) {
    if (poller->epoll_fd >= 0) close(poller->epoll_fd);
    if (poller->timer_fd >= 0) close(poller->timer_fd);
    if (poller->wake_fd >= 0) close(poller->wake_fd);
    delete poller;
    return nullptr;
  }
  return poller;
}

// The poller lives until the process ends; NULL when it could not start.
Poller* poller() {
  static Poller* instance = [] {
    Poller* made = make_poller();
    if (made != nullptr) tovelsshpriv_dispatch_poller_started();
    return made;
  }();
  return instance;
}

void source_finalize(TovelSSHSource* source) {
  tovelsshpriv_queue_release(source->target);
  delete source;
}

void run_handler(void* context);

// Under the source lock. An event that arrives while the source is inactive,
// suspended or already queued stays pending: never lost, never doubled.
void signal_locked(TovelSSHSource* source) {
  source->pending = true;
  if (source->active && source->suspend_count == 0 && !source->cancelled &&
      !source->handler_queued) {
    source->handler_queued = true;
    source->references.fetch_add(1, std::memory_order_relaxed);
    tovelsshpriv_queue_append(source->target, tovelsshpriv_task_node(source, run_handler));
  }
}

// Zero-timeout readiness test; an error counts as ready, the handler meets
// it when it does I/O.
bool socket_ready(const TovelSSHSource* source) {
  pollfd entry{};
  entry.fd = source->socket;
  entry.events = source->type == TOVELSSH_SOURCE_READABLE ? POLLIN : POLLOUT;
  return poll(&entry, 1, 0) != 0;
}

// The timerfd is set again only when a deadline comes before its expiry.
// Timers that move later (an idle limit pushed back on every request) leave
// it alone: the early expiry finds nothing due and sets it then, which costs
// one wake-up per timer instead of a system call per change.
void reprogram_locked(Poller* p) {
  uint64_t earliest = p->timers.empty() ? 0 : p->timers.begin()->first;
  if (earliest == p->programmed) return;
  if (p->programmed != 0 && (earliest == 0 || earliest > p->programmed)) return;
  itimerspec spec{};
  if (earliest != 0) {
    spec.it_value.tv_sec = static_cast<time_t>(earliest / 1000000000u);
    spec.it_value.tv_nsec = static_cast<long>(earliest % 1000000000u);
  }
  if (timerfd_settime(p->timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    tovelsshpriv_dispatch_abort("cannot set the timer");
  }
  p->programmed = earliest;
}

void disarm_locked(Poller* p, TovelSSHSource* source) {
  if (!source->timer_armed) return;
  p->timers.erase(TimerKey(source->deadline, source));
  source->timer_armed = false;
}

void arm_locked(Poller* p, TovelSSHSource* source) {
  disarm_locked(p, source);
  if (source->active && !source->cancelled && source->deadline != TOVELSSH_FOREVER) {
    try {
      p->timers.insert(TimerKey(source->deadline, source));
    } catch (...) {
      tovelsshpriv_dispatch_abort("out of memory for a timer");
    }
    source->timer_armed = true;
  }
  reprogram_locked(p);
}

void timer_fired_locked(Poller* p, TovelSSHSource* source, uint64_t now) {
  disarm_locked(p, source);
  if (!source->cancelled && now >= source->deadline) {
    signal_locked(source);
    source->deadline = source->interval == TOVELSSH_FOREVER
                           ? TOVELSSH_FOREVER
                           : tovelsshpriv_timer_next_deadline(source->deadline,
                                                              source->interval, now);
  }
  if (!source->cancelled) arm_locked(p, source);
}

void fire_due_timers_locked(Poller* p) {
  uint64_t dummy;
  while (read(p->timer_fd, &dummy, sizeof dummy) > 0) {
  }
  p->programmed = 0;  // the timerfd is one-shot; it is set again below
  uint64_t now = tovelsshpriv_clock();
  while (!p->timers.empty() && p->timers.begin()->first <= now) {
    timer_fired_locked(p, p->timers.begin()->second, now);
  }
  reprogram_locked(p);
}

void socket_event_locked(SocketWatch* watch, uint32_t events) {
  if (watch->closing) return;
  bool all = (events & (EPOLLERR | EPOLLHUP)) != 0;
  for (TovelSSHSource* source = watch->sources; source != nullptr;
       source = source->next_on_socket) {
    bool wanted = source->type == TOVELSSH_SOURCE_READABLE
                      ? (events & (EPOLLIN | EPOLLRDHUP)) != 0
                      : (events & EPOLLOUT) != 0;
    if (all || wanted) {
      source->drained = false;
      if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) source->hung_up = true;
      signal_locked(source);
    }
  }
}

// Whether the source's endpoint is ready now (socket and signal sources).
bool ready_locked(const TovelSSHSource* source) {
  if (source->watch != nullptr) return socket_ready(source);
  return source->ready != nullptr && source->ready(source->ready_context);
}

void readiness_test_locked(TovelSSHSource* source) {
  if (source->cancelled) return;
  if (source->ready != nullptr) {
    if (source->ready(source->ready_context)) signal_locked(source);
    return;
  }
  if (source->watch == nullptr || source->drained) return;
  // A writable socket stays writable until something is sent, so a source
  // that has fired before needs no system call to fire again.
  if (source->type == TOVELSSH_SOURCE_WRITABLE && source->fired) {
    signal_locked(source);
  } else if (socket_ready(source)) {
    signal_locked(source);
  }
}

// The source whose event handler this thread runs, and whether that handler
// said its socket is drained.
thread_local TovelSSHSource* running_source = nullptr;
thread_local bool running_source_drained = false;

void run_handler(void* context) {
  auto* source = static_cast<TovelSSHSource*>(context);
  Poller* p = poller();
  bool call = false;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    source->handler_queued = false;
    if (source->pending && !source->cancelled && source->active && source->suspend_count == 0) {
      source->pending = false;
      source->fired = true;
      call = true;
    }
  }
  bool hinted = false;
  if (call && source->event_handler != nullptr) {
    // Queue tasks never nest, so neither do handlers.
    running_source = source;
    running_source_drained = false;
    source->event_handler(source->context);
    hinted = running_source_drained;
    running_source = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(p->lock);
    // A socket its handler drained reports its next change by itself.
    if (call) source->drained = hinted && source->watch != nullptr && !source->hung_up;
    if (!source->drained && !source->cancelled && source->active && source->suspend_count == 0 &&
        ready_locked(source)) {
      signal_locked(source);
    }
  }
  tovelsshpriv_source_release(source);
}

void run_cancel_handler(void* context) {
  auto* source = static_cast<TovelSSHSource*>(context);
  if (source->cancel_handler != nullptr) source->cancel_handler(source->context);
  tovelsshpriv_source_release(source);
}

}  // namespace

void tovelsshpriv_poller_wait() {
  Poller* p = poller();
  epoll_event events[64];
  int count = epoll_wait(p->epoll_fd, events, 64, -1);
  if (count < 0) {
    if (errno == EINTR) return;
    tovelsshpriv_dispatch_abort("epoll_wait failed");
  }
  std::lock_guard<std::mutex> guard(p->lock);
  for (int i = 0; i < count; ++i) {
    void* tag = events[i].data.ptr;
    if (tag == &wake_tag) {
      uint64_t value;
      while (read(p->wake_fd, &value, sizeof value) > 0) {
      }
    } else if (tag == &timer_tag) {
      fire_due_timers_locked(p);
    } else {
      socket_event_locked(static_cast<SocketWatch*>(tag), events[i].events);
    }
  }
  // Watches retired before or during this batch are referenced by no later
  // batch: their descriptors left the epoll set when they were retired, and
  // only the thread in the seat waits on it.
  while (p->retired != nullptr) {
    SocketWatch* watch = p->retired;
    p->retired = watch->retired_next;
    delete watch;
  }
}

void tovelsshpriv_poller_wake() {
  uint64_t one = 1;
  ssize_t written = write(poller()->wake_fd, &one, sizeof one);
  (void)written;  // a full counter already wakes the poller
}

uint64_t tovelsshpriv_clock(void) {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) tovelsshpriv_dispatch_abort("no clock");
  uint64_t value = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                   static_cast<uint64_t>(now.tv_nsec);
  return value == 0 ? 1 : value;
}

uint64_t tovelsshpriv_time(uint64_t base, int64_t delta) {
  if (base == TOVELSSH_FOREVER) return TOVELSSH_FOREVER;
  if (base == 0) base = tovelsshpriv_clock();
  if (delta >= 0) {
    uint64_t add = static_cast<uint64_t>(delta);
    return add > TOVELSSH_FOREVER - base ? TOVELSSH_FOREVER : base + add;
  }
  uint64_t magnitude = 0 - static_cast<uint64_t>(delta);
  return base > magnitude ? base - magnitude : 1;
}

uint64_t tovelsshpriv_timer_next_deadline(uint64_t deadline, uint64_t interval, uint64_t now) {
  if (interval == TOVELSSH_FOREVER || interval == 0) return TOVELSSH_FOREVER;
  uint64_t late = now >= deadline ? (now - deadline) % interval : 0;
  uint64_t step = interval - late;
  if (now >= deadline) {
    return step > TOVELSSH_FOREVER - now ? TOVELSSH_FOREVER : now + step;
  }
  return deadline;
}

TovelSSHSource* tovelsshpriv_source_create(int32_t type, int socket, TovelSSHQueue* target) {
  if (target == nullptr || type < TOVELSSH_SOURCE_READABLE || type > TOVELSSH_SOURCE_TIMER) {
    return nullptr;
  }
  Poller* p = poller();
  if (p == nullptr) return nullptr;
  auto* source = new (std::nothrow) TovelSSHSource;
  if (source == nullptr) return nullptr;
  source->finalizer = source_finalize;
  source->type = type;
  source->target = target;
  if (type != TOVELSSH_SOURCE_TIMER) {
    source->socket = socket;
    std::lock_guard<std::mutex> guard(p->lock);
    SocketWatch* watch = nullptr;
    auto found = p->watches.find(socket);
    if (found != p->watches.end()) {
      watch = found->second;
    } else {
      watch = new (std::nothrow) SocketWatch;
      if (watch == nullptr) {
        delete source;
        return nullptr;
      }
      watch->socket = socket;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      event.data.ptr = watch;
      bool ok = epoll_ctl(p->epoll_fd, EPOLL_CTL_ADD, socket, &event) == 0;
      if (ok) {
        try {
          p->watches.emplace(socket, watch);
        } catch (...) {
          epoll_ctl(p->epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
          ok = false;
        }
      }
      if (!ok) {
        delete watch;
        delete source;
        return nullptr;
      }
    }
    source->next_on_socket = watch->sources;
    watch->sources = source;
    source->watch = watch;
  }
  tovelsshpriv_queue_retain(target);
  return source;
}

TovelSSHSource* tovelsshpriv_source_create_signal(TovelSSHQueue* target, TovelSSHReadyTest ready,
                                                 void* ready_context) {
  if (target == nullptr || ready == nullptr || poller() == nullptr) return nullptr;
  auto* source = new (std::nothrow) TovelSSHSource;
  if (source == nullptr) return nullptr;
  source->finalizer = source_finalize;
  source->type = TOVELSSH_SOURCE_SIGNAL;
  source->target = target;
  source->ready = ready;
  source->ready_context = ready_context;
  tovelsshpriv_queue_retain(target);
  return source;
}

void tovelsshpriv_source_signal(TovelSSHSource* source) {
  Poller* p = poller();
  std::lock_guard<std::mutex> guard(p->lock);
  if (!source->cancelled) signal_locked(source);
}

void tovelsshpriv_source_set_context(TovelSSHSource* source, void* context) {
  source->context = context;
}

void tovelsshpriv_source_set_event_handler(TovelSSHSource* source, TovelSSHFunction handler) {
  source->event_handler = handler;
}

void tovelsshpriv_source_set_cancel_handler(TovelSSHSource* source, TovelSSHFunction handler) {
  source->cancel_handler = handler;
}

void tovelsshpriv_source_set_timer(TovelSSHSource* source, uint64_t start, uint64_t interval,
                                   uint64_t leeway) {
  if (source->type != TOVELSSH_SOURCE_TIMER) tovelsshpriv_dispatch_abort("not a timer source");
  if (interval == 0) tovelsshpriv_dispatch_abort("timer interval of 0");
  Poller* p = poller();
  std::lock_guard<std::mutex> guard(p->lock);
  source->pending = false;
  disarm_locked(p, source);
  source->deadline = start == 0 ? tovelsshpriv_clock() : start;
  source->interval = interval;
  // The deadline is kept exactly; a timer may fire up to its leeway late
  // under load, which is all that callers may rely on.
  source->leeway = leeway;
  arm_locked(p, source);
}

void tovelsshpriv_source_activate(TovelSSHSource* source) {
  Poller* p = poller();
  std::lock_guard<std::mutex> guard(p->lock);
  if (source->active) return;
  source->active = true;
  if (source->type == TOVELSSH_SOURCE_TIMER) {
    arm_locked(p, source);
  } else {
    readiness_test_locked(source);
  }
  if (source->pending) signal_locked(source);
}

void tovelsshpriv_source_suspend(TovelSSHSource* source) {
  Poller* p = poller();
  std::lock_guard<std::mutex> guard(p->lock);
  ++source->suspend_count;
}

void tovelsshpriv_source_resume(TovelSSHSource* source) {
  Poller* p = poller();
  std::lock_guard<std::mutex> guard(p->lock);
  if (source->suspend_count > 0) {
    --source->suspend_count;
  } else {
    if (source->active) tovelsshpriv_dispatch_abort("resume of a source that is not suspended");
    source->active = true;
    if (source->type == TOVELSSH_SOURCE_TIMER) arm_locked(p, source);
  }
  if (source->type != TOVELSSH_SOURCE_TIMER) readiness_test_locked(source);
  if (source->pending) signal_locked(source);
}

void tovelsshpriv_source_cancel(TovelSSHSource* source) {
  Poller* p = poller();
  {
    std::lock_guard<std::mutex> guard(p->lock);
    if (source->cancelled) return;
    source->cancelled = true;
    disarm_locked(p, source);
    reprogram_locked(p);
    SocketWatch* watch = source->watch;
    if (watch != nullptr) {
      TovelSSHSource** link = &watch->sources;
      while (*link != source) link = &(*link)->next_on_socket;
      *link = source->next_on_socket;
      source->next_on_socket = nullptr;
      source->watch = nullptr;
      if (watch->sources == nullptr) {
        // The last source of the socket: the owner may close it once the
        // cancel handler has run, so it leaves the epoll set now. The poller
        // may still hold the watch in a batch; it frees it afterwards.
        watch->closing = true;
        epoll_ctl(p->epoll_fd, EPOLL_CTL_DEL, watch->socket, nullptr);
        p->watches.erase(watch->socket);
        watch->retired_next = p->retired;
        p->retired = watch;
        uint64_t one = 1;
        ssize_t written = write(p->wake_fd, &one, sizeof one);
        (void)written;  // a full counter already wakes the poller
      }
    }
  }
  // The source's second reference is dropped by this task, after the cancel
  // handler has run on the target queue.
  tovelsshpriv_queue_append(source->target, tovelsshpriv_task_node(source, run_cancel_handler));
}

void tovelsshpriv_source_release(TovelSSHSource* source) {
  if (source->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    source->finalizer(source);
  }
}

void tovelsshpriv_source_retain(TovelSSHSource* source) {
  source->references.fetch_add(1, std::memory_order_relaxed);
}

TovelSSHSourceState tovelsshpriv_source_state(TovelSSHSource* source) {
  Poller* p = poller();
  std::lock_guard<std::mutex> guard(p->lock);
  TovelSSHSourceState state{};
  state.active = source->active;
  state.cancelled = source->cancelled;
  state.pending = source->pending;
  state.handler_queued = source->handler_queued;
  state.fired = source->fired;
  state.suspend_count = source->suspend_count;
  state.deadline = source->deadline;
  state.interval = source->interval;
  return state;
}

size_t tovelsshpriv_socket_watch_sources(int socket) {
  Poller* p = poller();
  if (p == nullptr) return 0;
  std::lock_guard<std::mutex> guard(p->lock);
  auto found = p->watches.find(socket);
  if (found == p->watches.end()) return 0;
  size_t count = 0;
  for (TovelSSHSource* s = found->second->sources; s != nullptr; s = s->next_on_socket) ++count;
  return count;
}

void tovelsshpriv_timer_fired(TovelSSHSource* source, uint64_t now) {
  Poller* p = poller();
  std::lock_guard<std::mutex> guard(p->lock);
  timer_fired_locked(p, source, now);
}

void tovelsshpriv_source_drained(TovelSSHSource* source) {
  if (source != nullptr && source == running_source) running_source_drained = true;
}
