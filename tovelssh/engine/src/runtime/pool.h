/* Engine-internal operations of a session pool. Unless said otherwise they
 * run on the pool's control queue. */
#ifndef TOVELSSH_POOL_H
#define TOVELSSH_POOL_H

#include <tovelssh/session_pool.h>

#include "handle.h"
#include "session_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Count an operation in progress, and end it (the pool may then be destroyed). */
void tovelsshpriv_session_pool_hold(TovelSSHSessionPool* pool);
void tovelsshpriv_session_pool_release(TovelSSHSessionPool* pool);

/* The session of a handle, or NULL for a stale handle. */
SSHReactor* tovelsshpriv_session_pool_session(TovelSSHSessionPool* pool,
                                              const TovelSSHHandle* handle);
/* The first session that has not failed. When there is none: NULL, and an
 * error that is still empty becomes "The SSH connection is closing." (pool
 * shutting down) or "The SSH session is no longer available.". */
SSHReactor* tovelsshpriv_session_pool_live_session(TovelSSHSessionPool* pool,
                                                   TovelSSHHandle* handle, TovelSSHError* error);
/* Files a ready session in a slot; false (nothing filed) when the slot table
 * cannot grow. */
bool tovelsshpriv_session_pool_add_session(TovelSSHSessionPool* pool, SSHReactor* reactor,
                                           TovelSSHHandle* handle);
/* Frees the slot of a live handle and closes its session. */
void tovelsshpriv_session_pool_close_session(TovelSSHSessionPool* pool,
                                             const TovelSSHHandle* handle);
/* A session failed (operation and code of its first failure): it is closed,
 * and when it was the pool's last live one while the pool is open, the
 * application hears that the connection was lost, and why. */
void tovelsshpriv_session_pool_session_failed(TovelSSHSessionPool* pool, const TovelSSHHandle* handle,
                                              int32_t operation, int32_t code);
/* Closes on every session the relays of a forwarder route that stops. */
void tovelsshpriv_session_pool_drop_relays(TovelSSHSessionPool* pool, uint64_t route_id);
/* The pool, or NULL once close has begun or it is shutting down; any queue. */
TovelSSHSessionPool* tovelsshpriv_session_pool_if_open(TovelSSHSessionPool* pool);
/* Continues a close once no helper installation runs. */
void tovelsshpriv_session_pool_shutdown(TovelSSHSessionPool* pool);
/* Re-runs the destroy test after a change the pool does not see itself (a
 * socket-bridge start that ended). */
void tovelsshpriv_session_pool_check_destroy(TovelSSHSessionPool* pool);
/* The pool's control queue (any thread). */
TovelSSHQueue* tovelsshpriv_session_pool_queue(TovelSSHSessionPool* pool);

#ifdef __cplusplus
}
#endif

#endif
