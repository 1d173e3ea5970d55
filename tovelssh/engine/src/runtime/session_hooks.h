/* What the session pool needs of SSH sessions: creating them
 * (session_creation.cpp), running and closing their reactors (reactor.cpp),
 * keepalive (keepalive.cpp), relays (relay_table.cpp) and remote commands
 * (command_run.cpp, command_homepage.cpp). */
#ifndef TOVELSSH_SESSION_HOOKS_H
#define TOVELSSH_SESSION_HOOKS_H

#include <tovelssh/session_pool.h>

#include "event.h"
#include "handle.h"
#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SSHReactor SSHReactor;
typedef struct TovelSSHSessionCreation TovelSSHSessionCreation;

/* A caller waiting for a session; linked into the pool, oldest first. The
 * callback gets an empty error when a session is ready (the caller then looks
 * it up with tovelsshpriv_session_pool_live_session). */
typedef void (*TovelSSHSessionCallback)(void* user, const TovelSSHError* error);
typedef struct TovelSSHSessionWaiter {
  struct TovelSSHSessionWaiter* next;
  TovelSSHSessionCallback callback;
  void* user;
} TovelSSHSessionWaiter;

/* Once per process; copies the stored failure into the error. */
bool tovelsshpriv_library_init(TovelSSHError* error);

/* Control queue: get a session, making one when none is alive. */
void tovelsshpriv_session_pool_acquire(TovelSSHSessionPool* pool, TovelSSHSessionWaiter* waiter,
                                       TovelSSHSessionCallback callback, void* user);
/* Control queue: cancels the running session creation (pool shutdown). */
bool tovelsshpriv_session_creation_cancel(TovelSSHSessionCreation* creation);

/* Reactors. Except for close and queue, these run on the reactor's queue. */
TovelSSHQueue* tovelsshpriv_reactor_queue(SSHReactor* reactor);
bool tovelsshpriv_reactor_has_failed(SSHReactor* reactor);
int tovelsshpriv_reactor_teardown(SSHReactor* reactor, uint64_t* created, uint64_t* freed);
void tovelsshpriv_reactor_close(SSHReactor* reactor, TovelSSHFunction finalizer, void* argument);
TovelSSHSessionPool* tovelsshpriv_reactor_take_recovery(SSHReactor* reactor);
int tovelsshpriv_reactor_poke(SSHReactor* reactor, const char* reason, size_t length,
                              uint64_t timeout_ms);
void tovelsshpriv_reactor_drop_route(SSHReactor* reactor, uint64_t route_id);

/* Remote commands. The request's memory is borrowed until its release
 * callbacks have run; they always run before the completion. */
typedef struct TovelSSHCommandRequest {
  const char* command;
  size_t command_length; /* at most 2^31 - 1 */
  bool allowed_while_closing;
  uint64_t time_limit_ms; /* 0 means 5 minutes */
  TovelSSHFunction command_release;
  void* command_release_user;
  const uint8_t* input1;
  size_t input1_length;
  const uint8_t* input2;
  size_t input2_length;
  TovelSSHFunction input_release;
  void* input_release_user;
} TovelSSHCommandRequest;

/* The result is given only when the command ran. */
typedef void (*TovelSSHCommandCompletion)(void* user, const TovelSSHCommandResult* result,
                                          const TovelSSHError* error);
void tovelsshpriv_session_pool_run_command(TovelSSHSessionPool* pool,
                                           const TovelSSHCommandRequest* request,
                                           TovelSSHCommandCompletion completion, void* user);

/* Control queue: reads the server's home page setting and posts the
 * TOVELSSH_EVENT_HOMEPAGE event. */
void tovelsshpriv_session_pool_read_homepage(TovelSSHSessionPool* pool, TovelSSHEventNode* event);

#ifdef __cplusplus
}
#endif

#endif
