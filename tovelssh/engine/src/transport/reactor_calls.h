/* What the transport layer (packet dispatch, key-exchange operation, action
 * pump) calls of the reactor, its channels, relays and keepalive, user
 * authentication and the handshake (channel_*.cpp, relay_*.cpp, keepalive.cpp,
 * userauth.cpp, handshake.cpp). All run on the reactor queue. */
#ifndef TOVELSSH_REACTOR_CALLS_H
#define TOVELSSH_REACTOR_CALLS_H

#include "session/reactor_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reactor. */
bool tovelsshpriv_reactor_is_open(SSHReactor *reactor);
void tovelsshpriv_reactor_set_readable(SSHReactor *reactor, bool want);
void tovelsshpriv_reactor_set_writable(SSHReactor *reactor, bool want);
void tovelsshpriv_reactor_update_writable(SSHReactor *reactor);
/* The read loop: packets until the socket has no complete one. */
void tovelsshpriv_reactor_read(SSHReactor *reactor);
/* Fails the session; operation 0 reading, 1 writing, 2 validation pings. */
int32_t tovelsshpriv_reactor_fail(SSHReactor *reactor, int32_t operation, int32_t error);
/* Finishes a half-sent head action: true when it is complete. */
bool tovelsshpriv_reactor_flush(SSHReactor *reactor);
void tovelsshpriv_reactor_enter_running(SSHReactor *reactor);
void tovelsshpriv_reactor_source_added(SSHReactor *reactor);
void tovelsshpriv_reactor_source_removed(SSHReactor *reactor);

/* Channels: handlers of incoming messages (recipient = the channel token). */
void tovelsshpriv_channel_open_confirmed(SSHReactor *reactor, uint32_t recipient, uint32_t sender,
                                         uint32_t window, uint32_t max_packet);
void tovelsshpriv_channel_open_failed(SSHReactor *reactor, uint32_t recipient, uint32_t reason);
void tovelsshpriv_channel_window_adjusted(SSHReactor *reactor, uint32_t recipient, uint32_t bytes);
void tovelsshpriv_channel_receive_data(SSHReactor *reactor, uint32_t recipient, uint32_t data_type,
                                       const unsigned char *data, size_t length);
void tovelsshpriv_channel_received_eof(SSHReactor *reactor, uint32_t recipient);
void tovelsshpriv_channel_received_close(SSHReactor *reactor, uint32_t recipient);
void tovelsshpriv_channel_exit_status(SSHReactor *reactor, uint32_t recipient, uint32_t status);
bool tovelsshpriv_channel_send_failure(SSHReactor *reactor, uint32_t recipient);
void tovelsshpriv_channel_request_succeeded(SSHReactor *reactor, uint32_t recipient);
void tovelsshpriv_channel_request_failed(SSHReactor *reactor, uint32_t recipient);
/* After a channel action (data, window adjust, EOF, close, open, exec) was
 * written (0) or failed: true when the pump may go on. */
bool tovelsshpriv_channel_action_written(SSHReactor *reactor, TovelSSHChannelAction *action, int32_t result);
/* In use, not closing, nothing transmitted or consumed, no EOF or close either way. */
bool tovelsshpriv_channel_pristine(const TovelSSHChannel *channel);

/* Frees a used channel slot: its buffers, its relay stream reference, the
 * slot itself (zeroed); counts it as freed. */
void tovelsshpriv_channel_free_slot(SSHReactor *reactor, uint64_t token);
/* The reactor shuts down: relays not yet attached lose their channels, helper
 * slots are cleared, command channels tell their operation, opening channels
 * complete with outcome 3 (unless their requester gave up), and relays with a
 * stream are removed. */
void tovelsshpriv_reactor_shutdown_channels(SSHReactor *reactor);

/* Relays: the bytes waiting to go from the local socket to the channel. */
uint64_t tovelsshpriv_relay_stream_pending(TovelSSHRelayStream *stream, const char **data);
/* The session failed: the reader and writer sources of every relay with a
 * stream are suspended. */
void tovelsshpriv_reactor_suspend_relays(SSHReactor *reactor);
/* The session failed: relays that never carried data move to another session
 * of the pool, and the failed session is closed in the pool. */
void tovelsshpriv_relay_recovery_start(TovelSSHSessionPool *pool, const TovelSSHHandle *session,
                                       SSHReactor *reactor);

/* Keepalive. */
int tovelsshpriv_keepalive_queue_ping(SSHReactor *reactor);
/* Queues a ping for new channel activity after a long silence and, unless
 * one is pending, starts an automatic validation whose limit runs from now. */
int tovelsshpriv_keepalive_queue_automatic(SSHReactor *reactor);
bool tovelsshpriv_keepalive_ping_written(SSHReactor *reactor, TovelSSHChannelAction *action, int32_t result);
int tovelsshpriv_keepalive_arm_validation_timer(SSHReactor *reactor);
void tovelsshpriv_keepalive_cancel_validation_timer(SSHReactor *reactor);
void tovelsshpriv_keepalive_reply(SSHReactor *reactor, bool success);
/* While the session runs, a server silent for longer than the keepalive
 * interval is asked for a sign of life even when nothing new is sent, so
 * that a dead server is found within the interval and the reply's limit. */
void tovelsshpriv_keepalive_start_idle_check(SSHReactor *reactor);
void tovelsshpriv_keepalive_stop_idle_check(SSHReactor *reactor);
/* The interval of silence after which the server is asked (tests shorten
 * it); returns the previous one. */
uint64_t tovelsshpriv_keepalive_set_idle_interval(uint64_t milliseconds);

/* User authentication (userauth.h has the rest). */
void tovelsshpriv_userauth_receive(SSHReactor *reactor, uint8_t type, const unsigned char *payload, size_t length);
bool tovelsshpriv_userauth_request_half_sent(SSHReactor *reactor);
int tovelsshpriv_userauth_send_pending(SSHReactor *reactor);
void tovelsshpriv_userauth_resume(SSHReactor *reactor);

/* Handshake (handshake.h has the rest). */
void tovelsshpriv_handshake_service_accept(SSHReactor *reactor, const unsigned char *payload, size_t length);
void tovelsshpriv_handshake_resume(SSHReactor *reactor);

#ifdef __cplusplus
}
#endif

#endif
