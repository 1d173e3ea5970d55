/* The remote helper's services for socket targets, inside the engine:
 *
 * - the socket service (socket_service.cpp): one long-lived helper in
 *   service mode per pool that authorises socket paths, watches sockets,
 *   reports the server's endpoint registrations, keeps endpoint icons and
 *   carries application requests;
 * - socket bridges (socket_bridge.cpp): helper processes in bridge mode, one
 *   per remote socket path, that carry proxy connections as streams, with
 *   the sudo prompt of privileged (root) bridges;
 * - the socket-target part of the target connector (socket_target.cpp).
 *
 * Everything here runs on the pool's control queue unless said otherwise. */
#ifndef TOVELSSH_SOCKET_SERVICES_H
#define TOVELSSH_SOCKET_SERVICES_H

#include "proxies/access_check.h"
#include "proxies/proxy.h"
#include "runtime/event.h"
#include "runtime/handle.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Time limits of the socket service, in milliseconds. */
#define TOVELSSH_SERVICE_REQUEST_MS 30000u  /* an answer to a request */
#define TOVELSSH_SERVICE_LIVENESS_MS 45000u /* any frame from the helper */
#define TOVELSSH_SERVICE_RESTART_MS 5000u   /* before a failed service starts again */

/* Access classes of an authorization. */
enum {
    TOVELSSH_SOCKET_ACCESS_DIRECT = 0,  /* the helper as it runs may connect */
    TOVELSSH_SOCKET_ACCESS_SERVICE = 1, /* a service address the helper resolves */
    TOVELSSH_SOCKET_ACCESS_ROOT = 2     /* needs a helper running as root */
};

/* An answered authorization, as copied out for its waiters. */
typedef struct TovelSSHSocketAuthorization {
    int32_t access_class;
    bool owner_is_helper_user;
    bool owner_is_root;
    size_t owner_length;
    char owner[TOVELSSH_OWNER_ID_MAX];
} TovelSSHSocketAuthorization;

/* Waiters are called once with an empty error (domain 0) and the answer, or
 * with the error and NULL. */
typedef void (*TovelSSHAuthorizationCallback)(void *user, const TovelSSHError *error,
                                              const TovelSSHSocketAuthorization *answer);
typedef struct TovelSSHAuthorizationWaiter {
    struct TovelSSHAuthorizationWaiter *next;
    TovelSSHAuthorizationCallback callback;
    void *user;
} TovelSSHAuthorizationWaiter;

/* Asks the helper whether and how the path may be reached; a request for a
 * path that is already being asked joins it. An answered path is kept, so
 * later callers find it with tovelsshpriv_socket_service_find_authorization
 * without asking again. */
void tovelsshpriv_socket_authorize(TovelSSHSessionPool *pool, const char *path, size_t length,
                                   TovelSSHAuthorizationWaiter *waiter,
                                   TovelSSHAuthorizationCallback callback, void *user);
/* The answered authorization of exactly that path, or NULL (also while it is
 * still being asked, when the pool is closing or has no service). */
const TovelSSHSocketAuthorization *
tovelsshpriv_socket_service_find_authorization(TovelSSHSessionPool *pool, const char *path,
                                               size_t length);

/* The owner of a socket path as far as the pool knows it: from an answered
 * authorization, else from a running bridge for the path, else unknown. */
void tovelsshpriv_socket_owner_lookup(TovelSSHSocketOwner *owner, TovelSSHSessionPool *pool,
                                      const char *path, size_t length);

/* Socket bridges ------------------------------------------------------ */

/* The running bridge for exactly that path (the first that is not stopping,
 * else the first that is), with its privileged flag; false when there is
 * none. */
bool tovelsshpriv_socket_bridge_find(TovelSSHSessionPool *pool, const char *path, size_t length,
                                     TovelSSHHandle *handle, bool *privileged);
/* Routes a proxy connection through a bridge for the path (starting or
 * joining one), opens a stream and hands the connection's socket to it.
 * Outcomes go to the connection. */
void tovelsshpriv_socket_bridge_connect(TovelSSHForwarder *forwarder,
                                        const TovelSSHHandle *connection,
                                        const TovelSSHProxyTarget *target, bool privileged);
/* The same for a connection whose direct-streamlocal open the server
 * answered with "connect failed": when the bridge's stream opens, the
 * socket was listening after all, so the pool learns that the server
 * refuses streamlocal channels. */
void tovelsshpriv_socket_bridge_connect_after_refusal(TovelSSHForwarder *forwarder,
                                                      const TovelSSHHandle *connection,
                                                      const TovelSSHProxyTarget *target);
/* Queues the connection behind the sudo question for the path (error: why
 * a password is needed, kept as the previous attempt's error). */
void tovelsshpriv_socket_bridge_request_password(TovelSSHForwarder *forwarder,
                                                 const TovelSSHHandle *connection,
                                                 const TovelSSHProxyTarget *target,
                                                 const TovelSSHError *error);
/* Starts or joins a privileged bridge without a password (a root socket
 * under a non-root account); the callback learns whether it runs. */
typedef void (*TovelSSHBridgeCallback)(void *user, const TovelSSHError *error);
typedef struct TovelSSHBridgeWaiter {
    struct TovelSSHBridgeWaiter *next;
    TovelSSHBridgeCallback callback;
    void *user;
    TovelSSHHandle bridge; /* set before the callback on success */
} TovelSSHBridgeWaiter;
void tovelsshpriv_socket_bridge_start(TovelSSHSessionPool *pool, const char *path, size_t length,
                                      bool privileged, const char *password,
                                      size_t password_length, const TovelSSHHandle *replaced,
                                      TovelSSHBridgeWaiter *waiter, TovelSSHBridgeCallback callback,
                                      void *user);

#ifdef __cplusplus
}
#endif

/* A NUL-terminated heap copy of text (length bytes) for messages carried
 * between queues; NULL for empty text or without memory (the message is then
 * simply missing). Freed with free(). */
static inline char *tovelsshpriv_copy_message(const char *text, size_t length, size_t *copied)
{
    *copied = 0;
    if (text == NULL || length == 0)
        return NULL;
    char *copy = (char *)malloc(length + 1);
    if (copy == NULL)
        return NULL;
    memcpy(copy, text, length);
    copy[length] = '\0';
    *copied = length;
    return copy;
}

#endif
