/* Making a session for a pool: a connected socket (a TCP connection, or a
 * local socket pair whose other end the gateway pool relays), the session
 * record around it, the reactor, the handshake and user authentication, and
 * finally a slot of the pool. One creation runs per pool at a time; everyone
 * who asks meanwhile waits on it (tovelsshpriv_session_pool_acquire). */
#ifndef TOVELSSH_SESSION_CREATION_H
#define TOVELSSH_SESSION_CREATION_H

#include "runtime/session_hooks.h"
#include "transport/session_record.h"

#include <tovelssh/events.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The two ways the transport of a creation ends (control queue). The socket
 * is a connected stream socket that the creation owns from then on; the
 * error's texts are copied before the call returns. */
void tovelsshpriv_session_creation_connected(TovelSSHSessionCreation *creation, int socket);
void tovelsshpriv_session_creation_fail(TovelSSHSessionCreation *creation, const TovelSSHError *error);

/* The session record around a connected socket, which it makes non-blocking
 * and close-on-exec, with the engine's cipher preference; NULL with the error
 * filled (its texts in *storage, to be freed) when that fails. */
TovelSSHSession *tovelsshpriv_session_setup(int socket, TovelSSHError *error, void **storage);

/* A connected pair of local stream sockets, close-on-exec: 0, or -1 with
 * errno set. */
int tovelsshpriv_socket_pair(int sockets[2]);

/* The cipher preference of both directions. */
#define TOVELSSH_CIPHER_PREFERENCE \
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr"

#ifdef __cplusplus
}
#endif

#endif
