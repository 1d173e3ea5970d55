/* The handshake of a new connection on its reactor (phase 1): our
 * identification line out, the server's in (text lines before it are
 * skipped), the first key exchange, and the "ssh-userauth" service request,
 * all under one time limit. It ends with one result code: 0, or the
 * LIBSSH2_ERROR_* that failed it. Runs on the reactor's queue. */
#ifndef TOVELSSH_HANDSHAKE_H
#define TOVELSSH_HANDSHAKE_H

#include "reactor_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sent as it is; kept without its line end as V_C. */
#define TOVELSSH_CLIENT_BANNER "SSH-2.0-libssh2_1.11.2_DEV\r\n"
#define TOVELSSH_CLIENT_BANNER_LENGTH 28u
/* The server's identification line, its line end included. */
#define TOVELSSH_SERVER_BANNER_MAX 255u

typedef void (*TovelSSHHandshakeCompletion)(void *user, int32_t result);

enum {
    TOVELSSH_SERVICE_NOT_SENT = 0,
    TOVELSSH_SERVICE_SENDING = 1, /* the transport holds part of the request */
    TOVELSSH_SERVICE_SENT = 2
};

typedef struct TovelSSHHandshake {
    TovelSSHHandshakeCompletion completion;
    void *user;
    TovelSSHFunction on_writable;
    TovelSSHFunction on_readable;
    TovelSSHSource *timer;
    size_t banner_sent;
    char server_banner[TOVELSSH_SERVER_BANNER_MAX];
    size_t server_banner_length;
    bool banner_received;
    int32_t service_state;
    int32_t result;
    bool running;
} TovelSSHHandshake;

/* Starts the handshake; completion(user, result) is queued on the reactor
 * queue when it ends. */
void tovelsshpriv_handshake_start(SSHReactor *reactor, TovelSSHHandshakeCompletion completion, void *user);
/* The first key exchange is complete: the service request goes out. */
void tovelsshpriv_handshake_after_kex(SSHReactor *reactor);
/* The session failed during the handshake. */
void tovelsshpriv_handshake_finish(SSHReactor *reactor, int32_t result);

/* Sends the identification line from *progress on: 0 sent, -37 would block,
 * or LIBSSH2_ERROR_BANNER_SEND recorded in the session. */
int tovelsshpriv_banner_send(TovelSSHSession *session, size_t *progress);
/* Reads the server's identification line a byte at a time into buffer (of
 * capacity bytes, *length filled so far): 0 with the line stored as the
 * session's remote banner, -37, or an error recorded in the session. */
int tovelsshpriv_banner_receive(TovelSSHSession *session, char *buffer, size_t capacity, size_t *length);

/* The time limit of every handshake that starts later (milliseconds); tests
 * shorten it. */
void tovelsshpriv_handshake_set_time_limit(uint64_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif
