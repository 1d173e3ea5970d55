/* The engine's dispatch layer: serial queues on a pool of worker threads,
 * socket readiness and timer sources, the clock, run-once and blocking work.
 *
 * Guarantees every other engine module relies on:
 * - tasks of one queue never run at the same time and run in the order they
 *   were queued; different queues run in parallel;
 * - a source's handlers run only on its target queue;
 * - a source's cancel handler runs exactly once, and after cancel no event
 *   handler of that source starts any more;
 * - socket sources are level-triggered: while the socket stays ready and the
 *   source is resumed, its handler keeps being queued.
 * Running out of memory in this layer aborts the process. */
#ifndef TOVELSSH_QUEUE_H
#define TOVELSSH_QUEUE_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As a deadline: never. As an interval: one-shot. */
#define TOVELSSH_FOREVER UINT64_MAX

typedef struct TovelSSHQueue TovelSSHQueue;
typedef struct TovelSSHSource TovelSSHSource;
typedef struct TovelSSHConnector TovelSSHConnector;

typedef void (*TovelSSHFunction)(void* context);

/* Queues. */
TovelSSHQueue* tovelsshpriv_queue_create(TovelSSHQueue* target, const char* label);
void tovelsshpriv_queue_retain(TovelSSHQueue* queue);
void tovelsshpriv_queue_release(TovelSSHQueue* queue);
void tovelsshpriv_queue_async(TovelSSHQueue* queue, void* context, TovelSSHFunction function);
/* Aborts unless the calling thread is running a task of the queue. */
void tovelsshpriv_queue_assert(TovelSSHQueue* queue);
/* A NULL value removes the key. */
void tovelsshpriv_queue_set_specific(TovelSSHQueue* queue, const void* key, void* value);
/* The value of the key on the queue whose task the thread runs; NULL outside
 * a queue task or when the key is absent. */
void* tovelsshpriv_queue_get_specific(const void* key);
/* How many times the queue has been run by the worker pool (each run
 * executes at most 64 tasks before the queue goes to the back of the pool). */
uint64_t tovelsshpriv_queue_run_count(TovelSSHQueue* queue);

/* Run-once. */
typedef struct TovelSSHOnce {
  pthread_mutex_t mutex;
  int done;
} TovelSSHOnce;
#define TOVELSSH_ONCE_INIT {PTHREAD_MUTEX_INITIALIZER, 0}
void tovelsshpriv_run_once(TovelSSHOnce* once, void* context, TovelSSHFunction function);

/* Runs function(context) once on a thread of its own pool, outside any queue;
 * for work that blocks (name resolution, agent round trips, signing). */
void tovelsshpriv_global_async(void* context, TovelSSHFunction function);

/* Sources. */
enum {
  TOVELSSH_SOURCE_READABLE = 0,
  TOVELSSH_SOURCE_WRITABLE = 1,
  TOVELSSH_SOURCE_TIMER = 2,
  TOVELSSH_SOURCE_SIGNAL = 3
};

/* A signal source's readiness test: called under the runtime's source lock
 * (so it must not call back into sources), on any thread. */
typedef bool (*TovelSSHReadyTest)(void* context);

/* Inactive, with two references (the creator's, and one held until the
 * cancel handler has run); NULL when resources run out. The socket is ignored
 * for timers. */
TovelSSHSource* tovelsshpriv_source_create(int32_t type, int socket, TovelSSHQueue* target);
/* A source for an endpoint in memory instead of a socket: it fires after
 * tovelsshpriv_source_signal (any thread) and, like socket sources, keeps
 * firing while resumed and ready(ready_context) holds. */
TovelSSHSource* tovelsshpriv_source_create_signal(TovelSSHQueue* target, TovelSSHReadyTest ready,
                                                 void* ready_context);
void tovelsshpriv_source_signal(TovelSSHSource* source);
void tovelsshpriv_source_set_context(TovelSSHSource* source, void* context);
void tovelsshpriv_source_set_event_handler(TovelSSHSource* source, TovelSSHFunction handler);
void tovelsshpriv_source_set_cancel_handler(TovelSSHSource* source, TovelSSHFunction handler);
/* start: nanoseconds of the engine clock, 0 now, TOVELSSH_FOREVER disarmed;
 * interval: TOVELSSH_FOREVER for one-shot, 0 aborts; leeway: how late the
 * timer may fire, in nanoseconds. */
void tovelsshpriv_source_set_timer(TovelSSHSource* source, uint64_t start, uint64_t interval,
                                   uint64_t leeway);
void tovelsshpriv_source_activate(TovelSSHSource* source);
void tovelsshpriv_source_suspend(TovelSSHSource* source);
/* Resuming an active source whose suspend count is 0 aborts. */
void tovelsshpriv_source_resume(TovelSSHSource* source);
void tovelsshpriv_source_cancel(TovelSSHSource* source);
/* From a socket source's own event handler: the handler left the socket with
 * nothing more to give or take for now (a read or write that came up short,
 * or EAGAIN), so the readiness test that follows the handler is skipped; the
 * socket's next change signals the source again. Ignored elsewhere. */
void tovelsshpriv_source_drained(TovelSSHSource* source);
void tovelsshpriv_source_release(TovelSSHSource* source);
/* One more reference, released with tovelsshpriv_source_release. */
void tovelsshpriv_source_retain(TovelSSHSource* source);

/* A consistent view of a source's flags, for diagnostics and tests. */
typedef struct TovelSSHSourceState {
  bool active;
  bool cancelled;
  bool pending;
  bool handler_queued;
  bool fired;
  int32_t suspend_count;
  uint64_t deadline;
  uint64_t interval;
} TovelSSHSourceState;
TovelSSHSourceState tovelsshpriv_source_state(TovelSSHSource* source);
/* Number of sources that currently watch the socket (0: not watched). */
size_t tovelsshpriv_socket_watch_sources(int socket);

/* The timer expiry as the poller runs it, with the clock reading it saw:
 * fires when now has reached the deadline and moves a periodic deadline to
 * the first point of its grid after now (missed ticks are skipped). */
void tovelsshpriv_timer_fired(TovelSSHSource* source, uint64_t now);
/* The next deadline of a periodic timer that fired at now. */
uint64_t tovelsshpriv_timer_next_deadline(uint64_t deadline, uint64_t interval, uint64_t now);

/* Time: nanoseconds of CLOCK_MONOTONIC (since boot, not counting suspend),
 * never 0. base 0 means now; base TOVELSSH_FOREVER stays forever; the sum
 * saturates at TOVELSSH_FOREVER and never goes below 1. */
uint64_t tovelsshpriv_clock(void);
uint64_t tovelsshpriv_time(uint64_t base, int64_t delta);

#ifdef __cplusplus
}
#endif

#endif
