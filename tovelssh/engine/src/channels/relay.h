/* Relays: one local socket (a connection the proxies accepted on 127.0.0.1)
 * joined to one "direct-tcpip" or "direct-streamlocal@openssh.com" channel of
 * a reactor, bytes copied both ways under flow control, with half-close in
 * each direction. The bytes live in a reference-counted stream, so that a
 * relay that never carried data can move to another session when its own
 * fails (relay recovery).
 *
 * The proxies use the first block: open a relay, learn the open's result
 * through tovelsshpriv_proxy_connection_channel_result (services.h), then
 * attach the accepted socket or cancel. Everything runs on the reactor's
 * queue unless said otherwise. */
#ifndef TOVELSSH_RELAY_H
#define TOVELSSH_RELAY_H

#include "runtime/handle.h"
#include "session/reactor_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Target kinds. */
enum { TOVELSSH_RELAY_TCP = 0, TOVELSSH_RELAY_UNIX_SOCKET = 1 };

/* Outcomes told to the proxy connection. */
enum {
    TOVELSSH_RELAY_OPENED = 0,
    TOVELSSH_RELAY_REFUSED = 2,   /* reason: the server's */
    TOVELSSH_RELAY_TIMED_OUT = 3,
    TOVELSSH_RELAY_SESSION_GONE = 4,
    TOVELSSH_RELAY_CANCELLED = 6
};

/* Bytes each direction holds at most (the channel's window is the same). */
#define TOVELSSH_RELAY_RING 0x200000u

typedef struct TovelSSHRelayTarget {
    int32_t kind;     /* TOVELSSH_RELAY_TCP or TOVELSSH_RELAY_UNIX_SOCKET */
    const char *name; /* host, or socket path */
    uint64_t length;  /* 1 to 0x7FFFFFFF */
    int32_t port;     /* TCP only */
} TovelSSHRelayTarget;

/* Takes a relay slot and opens its channel; the result goes to
 * tovelsshpriv_proxy_connection_channel_result(proxy_connection, relay, ...).
 * On failure nothing is kept and *relay is zeroed. */
int tovelsshpriv_relay_open(SSHReactor *reactor, TovelSSHHandle *relay, void *proxy_connection,
                            const TovelSSHRelayTarget *target, const char *originator, uint64_t originator_length,
                            int32_t originator_port, uint64_t timeout_ms);
/* Gives an opened relay its local socket (which it owns from then on, and
 * closes on failure). relay_id names the relay in logs; route_id is the
 * forwarder route it was made for (0: none). The target is kept so that the
 * relay can be opened again on another session. */
int tovelsshpriv_relay_attach(SSHReactor *reactor, const TovelSSHHandle *relay, int socket, uint64_t relay_id,
                              uint64_t route_id, int32_t target_kind, const char *target, uint64_t target_length,
                              int32_t port);
/* The same with an end of a local pair (runtime/local_pair.h) in place of a
 * socket, for a proxy that lives in this process: no descriptor, no system
 * call per piece. The relay owns the end from then on. */
typedef struct TovelSSHLocalEnd TovelSSHLocalEnd;
int tovelsshpriv_relay_attach_local(SSHReactor *reactor, const TovelSSHHandle *relay, TovelSSHLocalEnd *end,
                                    uint64_t relay_id, uint64_t route_id, int32_t target_kind, const char *target,
                                    uint64_t target_length, int32_t port);
/* Cancels a relay that has no socket yet; while its channel is still opening
 * the proxy connection is told TOVELSSH_RELAY_CANCELLED. False when there is
 * nothing to cancel. */
bool tovelsshpriv_relay_cancel(SSHReactor *reactor, const TovelSSHHandle *relay);

/* What the channel code, the reactor and recovery use. */
TovelSSHRelay *tovelsshpriv_relay_lookup(SSHReactor *reactor, const TovelSSHHandle *relay);
void tovelsshpriv_relay_release_channel(SSHReactor *reactor, TovelSSHRelay *relay);
void tovelsshpriv_relay_remove(SSHReactor *reactor, TovelSSHRelay *relay);
void tovelsshpriv_relay_stop_sources(SSHReactor *reactor, TovelSSHRelay *relay);
/* True when the relay left the attached state (it may be gone). */
bool tovelsshpriv_relay_settle(SSHReactor *reactor, TovelSSHRelay *relay);
void tovelsshpriv_relay_update_reader(SSHReactor *reactor, TovelSSHRelay *relay);
void tovelsshpriv_relay_update_writer(SSHReactor *reactor, TovelSSHRelay *relay);
/* Channel data for the relay's socket. */
int tovelsshpriv_relay_deliver(SSHReactor *reactor, TovelSSHRelay *relay, const void *bytes, uint64_t length);
int tovelsshpriv_relay_channel_eof(SSHReactor *reactor, const TovelSSHHandle *relay, uint64_t token);
/* The channel began to close, or was freed. */
void tovelsshpriv_relay_channel_closing(SSHReactor *reactor, const TovelSSHHandle *relay);
void tovelsshpriv_relay_channel_freed(SSHReactor *reactor, const TovelSSHHandle *relay);
/* Bytes from the socket went out on the channel. */
void tovelsshpriv_relay_stream_consume(TovelSSHRelayStream *stream, uint64_t length);

/* Attaches a stream (its socket, its buffered bytes) to a relay on the idle
 * channel: to the existing relay, or to a new one when existing is NULL.
 * The stream's state must move from expected_state to attaching. On success
 * the relay owns the caller's reference. */
int tovelsshpriv_relay_attach_stream(SSHReactor *reactor, TovelSSHHandle *relay, const TovelSSHHandle *existing,
                                     uint64_t token, TovelSSHRelayStream *stream, uint32_t expected_state);
int tovelsshpriv_channel_bind_relay_stream(SSHReactor *reactor, TovelSSHChannel *channel, uint64_t token,
                                           TovelSSHRelayStream *stream);

/* Streams (any queue): drop a reference; close an idle stream. */
void tovelsshpriv_stream_release(TovelSSHRelayStream *stream);
bool tovelsshpriv_stream_close(TovelSSHRelayStream *stream);

/* Recovery of relays after their session failed. */
typedef struct TovelSSHRecoveryRecord TovelSSHRecoveryRecord;
/* The next relay that never carried data, detached with its socket: its
 * stream (the relay's reference), or NULL. */
TovelSSHRelayStream *tovelsshpriv_relay_detach_next(SSHReactor *reactor, uint64_t *cursor);
int tovelsshpriv_relay_reopen_tcpip(SSHReactor *reactor, TovelSSHRelayStream *stream, TovelSSHRecoveryRecord *record,
                                    const char *host, uint64_t host_length, int32_t port, const char *originator,
                                    uint64_t originator_length, int32_t originator_port, uint64_t timeout_ms);
int tovelsshpriv_relay_reopen_streamlocal(SSHReactor *reactor, TovelSSHRelayStream *stream,
                                          TovelSSHRecoveryRecord *record, const char *path, uint64_t path_length,
                                          const char *originator, uint64_t originator_length,
                                          int32_t originator_port, uint64_t timeout_ms);
/* How long a moved relay's channel may take to open (10000 ms); returns the
 * previous value. For tests. */
uint64_t tovelsshpriv_relay_recovery_set_open_timeout(uint64_t timeout_ms);
/* Posts an attempt's outcome to the pool's control queue. */
void tovelsshpriv_relay_recovery_report(TovelSSHRecoveryRecord *record, int32_t outcome, TovelSSHRelayStream *stream);

#ifdef __cplusplus
}
#endif

#endif
