/* The reactor of one SSH connection: its record's life (creation on a queue
 * of its own, start of the running phase, close and teardown), the socket
 * sources that the phases share, and the timer and relay sources that are
 * counted against it. What the transport layer calls is in reactor_calls.h,
 * what the session pool calls in session_hooks.h. Everything but create and
 * close runs on the reactor's own queue. */
#ifndef TOVELSSH_REACTOR_H
#define TOVELSSH_REACTOR_H

#include "reactor_record.h"
#include "runtime/handle.h"
#include "runtime/queue.h"
#include "runtime/session_hooks.h"
#include "transport/reactor_calls.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the creator's queue with the new reactor, or NULL when it could
 * not be built (its socket is closed then; the session stays the caller's). */
typedef void (*TovelSSHReactorCreated)(void *user, SSHReactor *reactor);

/* Builds the reactor, as a task of the caller's queue (where it runs from then
 * on), around the connected socket and the session (which the reactor owns
 * from then on). False, with the socket closed, when nothing could be
 * queued. */
bool tovelsshpriv_reactor_create(TovelSSHQueue *caller, int socket, TovelSSHSession *session,
                                 TovelSSHReactorCreated completion, void *user);

/* Posts the start of the running phase. */
void tovelsshpriv_reactor_start(SSHReactor *reactor);

/* The pool and its handle of this session, which receive its relays when it
 * fails. Set before the reactor is started; taken back on the reactor queue. */
void tovelsshpriv_reactor_set_recovery(SSHReactor *reactor, TovelSSHSessionPool *pool,
                                       const TovelSSHHandle *handle);

/* Aborts unless the caller runs on the reactor's queue. */
void tovelsshpriv_reactor_assert_queue(SSHReactor *reactor);

/* Non-blocking, close-on-exec. False with errno set. */
bool tovelsshpriv_socket_prepare(int socket);

/* Resumes or suspends a relay's or stream's source under the same rule as the
 * socket sources: only while a phase owns the reactor and it is not shutting
 * down; *active mirrors the source. */
void tovelsshpriv_reactor_set_source_active(SSHReactor *reactor, TovelSSHSource *source, bool want,
                                            bool *active);

/* The context of a timer or relay source: what its handlers check. Freed by
 * the source's cancel handler, which also counts the source out. */
typedef struct TovelSSHSourceContext {
    SSHReactor *reactor;
    TovelSSHSource *source;
    uint64_t channel_token;
    TovelSSHHandle relay;
    uint64_t timer_generation;
    bool writer;
} TovelSSHSourceContext;

/* A zeroed context for the source, set as its context with the cancel
 * handler that frees it; the source is counted as live. NULL without memory
 * (nothing changed). */
TovelSSHSourceContext *tovelsshpriv_source_context_new(SSHReactor *reactor, TovelSSHSource *source);
/* A one-shot timer on the reactor queue that fires handler(context) at the
 * deadline (engine clock, TOVELSSH_FOREVER: disarmed), with its context; NULL
 * without memory. */
TovelSSHSource *tovelsshpriv_reactor_timer(SSHReactor *reactor, uint64_t deadline, TovelSSHFunction handler,
                                           TovelSSHSourceContext **context);
/* The same, firing at the deadline and then every interval (nanoseconds)
 * within leeway. */
TovelSSHSource *tovelsshpriv_reactor_repeating_timer(SSHReactor *reactor, uint64_t deadline, uint64_t interval,
                                                     uint64_t leeway, TovelSSHFunction handler,
                                                     TovelSSHSourceContext **context);
/* Cancels and releases (NULL does nothing). */
void tovelsshpriv_source_dispose(TovelSSHSource *source);
/* Resumes the source first when the reactor holds it suspended, then
 * cancels and releases it; *active becomes false. */
void tovelsshpriv_reactor_close_source(SSHReactor *reactor, TovelSSHSource *source, bool *active);

/* The operations that a phase runs (handshake, then user authentication),
 * kept with the reactor for its whole life. */
struct TovelSSHOperations;
struct TovelSSHOperations *tovelsshpriv_reactor_operations(SSHReactor *reactor);

/* Atomic: the pool reads it from its own queue. */
void tovelsshpriv_reactor_mark_failed(SSHReactor *reactor);

#ifdef __cplusplus
}
#endif

#endif
