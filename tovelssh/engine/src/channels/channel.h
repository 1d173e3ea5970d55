/* The channels layer: the channel table and the connection protocol's channel
 * messages (below), relays of local sockets and their recovery onto another
 * session (relay.h), and remote commands (command.h, command_homepage.h).
 *
 * It calls the session, transport, crypto and runtime layers. Its calls up
 * are the design: a channel tells its owner what happened (a relay's open
 * result goes to its proxy connection, a helper channel's output to the
 * helper client), recovery finds a relay's forwarder by its route, and the
 * home-page command is built with the helper client's shell quoting.
 *
 * The channels of a reactor (RFC 4254 connection protocol): opening
 * "session", "direct-tcpip" and "direct-streamlocal@openssh.com" channels,
 * exec requests, flow control in both directions and the EOF and close
 * handshake. A channel serves one consumer: a relay of a local socket
 * (relay.h), a remote command (command.h) or a remote-helper channel.
 *
 * Everything runs on the reactor's queue. Operations return 0 or a
 * LIBSSH2_ERROR_* code: LIBSSH2_ERROR_INVAL for bad arguments or a reactor
 * that is not open, LIBSSH2_ERROR_ALLOC when memory runs out; a failing
 * operation leaves the channel table as it was. The handlers of incoming
 * messages are in reactor_calls.h. */
#ifndef TOVELSSH_CHANNEL_H
#define TOVELSSH_CHANNEL_H

#include "session/reactor_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Window and packet size offered for every channel; window returned once
 * this many bytes were consumed. */
#define TOVELSSH_CHANNEL_WINDOW 0x200000u
#define TOVELSSH_CHANNEL_PACKET 0x8000u
#define TOVELSSH_CHANNEL_ACK_THRESHOLD 0x100000u
/* Smallest maximum packet size accepted from a server: below it a channel
 * would move its data a few bytes per message. */
#define TOVELSSH_CHANNEL_PACKET_FLOOR 512u
/* Largest timeout whose nanoseconds fit a signed 64-bit value. */
#define TOVELSSH_TIMEOUT_MS_MAX 9223372036854ull

/* How an open ended. */
enum {
    TOVELSSH_OPEN_OPENED = 0,
    TOVELSSH_OPEN_REFUSED = 1, /* code: the server's reason */
    TOVELSSH_OPEN_TIMED_OUT = 2,
    TOVELSSH_OPEN_SESSION_GONE = 3
};

/* Who is told how an open ended: the function and 40 bytes of the
 * requester's own. The function gets a copy of the record, exactly once,
 * unless the requester abandoned the open. */
typedef struct TovelSSHOpenRecord {
    TovelSSHOpenCompletion function;
    unsigned char context[40];
} TovelSSHOpenRecord;

/* Opens. timeout_ms: 0 none, else at most TOVELSSH_TIMEOUT_MS_MAX. */
int tovelsshpriv_channel_open_session(SSHReactor *reactor, uint64_t *token, uint64_t timeout_ms,
                                      const TovelSSHOpenRecord *record);
int tovelsshpriv_channel_open_for_command(SSHReactor *reactor, uint64_t *token, uint64_t timeout_ms,
                                          TovelSSHCommandOperation *operation);
int tovelsshpriv_channel_open_direct_tcpip(SSHReactor *reactor, uint64_t *token, const char *host,
                                           uint64_t host_length, int32_t port, const char *originator,
                                           uint64_t originator_length, int32_t originator_port,
                                           uint64_t timeout_ms, const TovelSSHOpenRecord *record);
int tovelsshpriv_channel_open_direct_streamlocal(SSHReactor *reactor, uint64_t *token, const char *path,
                                                 uint64_t path_length, const char *originator,
                                                 uint64_t originator_length, int32_t originator_port,
                                                 uint64_t timeout_ms, const TovelSSHOpenRecord *record);

/* Exec on an idle session channel for a command: the inputs are borrowed
 * (input 1, then input 2, then EOF when send_eof); the channel becomes the
 * operation's. LIBSSH2_ERROR_BAD_USE when the channel cannot take an exec. */
int tovelsshpriv_channel_exec_command(SSHReactor *reactor, uint64_t token, const char *command,
                                      uint64_t command_length, const void *input1, uint64_t length1,
                                      const void *input2, uint64_t length2, int32_t send_eof,
                                      TovelSSHCommandOperation *operation);
/* Exec with the input copied into the channel's own output buffer, to which
 * the owner may append more; flags bit 0 sends EOF after the input. */
int tovelsshpriv_channel_exec(SSHReactor *reactor, uint64_t token, const char *command, uint64_t command_length,
                              const void *input, uint64_t input_length, int32_t flags);
/* The operation's borrowed input is about to go away: the channel forgets
 * it and drops its queued data that is not yet being sent. */
void tovelsshpriv_channel_drop_command_input(SSHReactor *reactor, uint64_t token,
                                             TovelSSHCommandOperation *operation);
/* Bytes of a buffer-mode channel's output not yet sent; 0 for anything else
 * (reactor may be NULL). */
uint64_t tovelsshpriv_channel_backlog(SSHReactor *reactor, uint64_t token);

/* Closes (graceful: EOF first where possible); failures fail the session. */
void tovelsshpriv_channel_close_command(SSHReactor *reactor, uint64_t token, bool graceful);
void tovelsshpriv_reactor_close_channel(SSHReactor *reactor, uint64_t token, bool graceful);
int tovelsshpriv_channel_schedule_close(SSHReactor *reactor, TovelSSHChannel *channel, uint64_t token,
                                        bool graceful);
/* EOF once the output is drained. */
int tovelsshpriv_channel_schedule_eof(SSHReactor *reactor, TovelSSHChannel *channel, uint64_t token);
int tovelsshpriv_channel_schedule_close_action(SSHReactor *reactor, uint64_t token);
/* The consumer took bytes: they go back to the server as window once
 * TOVELSSH_CHANNEL_ACK_THRESHOLD have gathered. */
int tovelsshpriv_channel_consumed(SSHReactor *reactor, TovelSSHChannel *channel, uint64_t token, uint64_t bytes);
/* Frees a channel whose closes are done both ways and tells its consumer. */
int tovelsshpriv_channel_free(SSHReactor *reactor, uint64_t token);

#ifdef __cplusplus
}
#endif

#endif
