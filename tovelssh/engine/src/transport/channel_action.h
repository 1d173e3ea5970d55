/* The ordered queue of connection-protocol messages that a reactor has yet to
 * send (channel opens, execs, data, window adjustments, EOFs, closes,
 * keepalive pings and raw replies), the pump that encodes and sends them as
 * the socket allows, and the two byte buffers that reactors, channels and
 * relays share. A message the socket took only in part stays at the head of
 * the queue, in flight, until the transport has flushed it. */
#ifndef TOVELSSH_CHANNEL_ACTION_H
#define TOVELSSH_CHANNEL_ACTION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SSHReactor SSHReactor;

enum {
    TOVELSSH_ACTION_DATA = 0,          /* SSH_MSG_CHANNEL_DATA from the channel's output */
    TOVELSSH_ACTION_WINDOW_ADJUST = 1, /* SSH_MSG_CHANNEL_WINDOW_ADJUST of the channel's consumed bytes */
    TOVELSSH_ACTION_EOF = 2,
    TOVELSSH_ACTION_CLOSE = 3,
    TOVELSSH_ACTION_OPEN = 4,          /* owned SSH_MSG_CHANNEL_OPEN message */
    TOVELSSH_ACTION_EXEC = 5,          /* owned command bytes */
    TOVELSSH_ACTION_PING = 6,          /* owned keepalive global request */
    TOVELSSH_ACTION_PACKET = 7         /* owned complete message */
};

/* Largest chunk of channel data in one message. */
#define TOVELSSH_CHANNEL_CHUNK_MAX 32700u
/* Actions the ring can hold at most (its byte size must fit in 64 bits). */
#define TOVELSSH_ACTIONS_MAX 0x666666666666666ull

typedef struct TovelSSHChannelAction {
    uint32_t kind;
    uint64_t channel_token; /* 0 for ping and packet */
    bool in_flight;         /* the transport holds part of this message */
    void *data;             /* owned bytes of kinds 4..7; for data and window adjust the amount being sent */
    uint64_t length;
} TovelSSHChannelAction;

typedef struct TovelSSHBuffer {
    char *data;
    uint64_t length;      /* end of the valid bytes */
    uint64_t read_offset; /* unsent bytes: length - read_offset */
    uint64_t capacity;
} TovelSSHBuffer;

typedef struct TovelSSHRing {
    char *data;
    uint64_t capacity;
    uint64_t read_position;
    uint64_t count;
} TovelSSHRing;

/* Queue (reactor queue only). Errors: LIBSSH2_ERROR_ALLOC, the queue unchanged. */
int tovelsshpriv_actions_reserve(SSHReactor *reactor, uint64_t n);
int tovelsshpriv_actions_push(SSHReactor *reactor, const TovelSSHChannelAction *action, bool at_front);
/* The same without growing: room was reserved before. */
void tovelsshpriv_actions_put(SSHReactor *reactor, const TovelSSHChannelAction *action, bool at_front);
TovelSSHChannelAction *tovelsshpriv_actions_get(SSHReactor *reactor, uint64_t i);
void tovelsshpriv_actions_pop(SSHReactor *reactor);
void tovelsshpriv_actions_move_to_front(SSHReactor *reactor, uint64_t i);
bool tovelsshpriv_actions_has(SSHReactor *reactor, uint32_t kind, uint64_t token);
/* Frees the channel's actions that are not in flight and whose kind is data,
 * window adjust, EOF, close or exec; the rest keep their order. */
void tovelsshpriv_actions_drop_channel(SSHReactor *reactor, uint64_t token);
bool tovelsshpriv_action_droppable(const TovelSSHChannelAction *action, uint64_t token);
void tovelsshpriv_action_free(TovelSSHChannelAction *action);
/* Frees every action and the ring. */
void tovelsshpriv_actions_drain(SSHReactor *reactor);

/* Queues a data action for the channel unless it is window-blocked or one is queued. */
int tovelsshpriv_channel_schedule_write(SSHReactor *reactor, uint64_t token);
/* Queues a copy of a complete message as a raw packet action. */
int tovelsshpriv_reactor_queue_packet(SSHReactor *reactor, const void *bytes, uint64_t length);

/* Index of the first action that may be sent while a keepalive ping waits for
 * its reply; the count when none may. */
uint64_t tovelsshpriv_actions_first_sendable(SSHReactor *reactor);
/* Sends queued actions while the socket takes them: true when the queue is
 * empty or nothing may be sent now; false when the socket is full or the
 * session failed. */
bool tovelsshpriv_reactor_pump(SSHReactor *reactor);
/* After an action was written (result 0) or failed (negative): true when the
 * pump may go on. */
bool tovelsshpriv_action_complete(SSHReactor *reactor, TovelSSHChannelAction *action, int32_t result);

/* Buffers. */
int tovelsshpriv_buffer_init(TovelSSHBuffer *buffer, uint64_t capacity);
int tovelsshpriv_buffer_append(TovelSSHBuffer *buffer, const void *bytes, uint64_t length);
uint64_t tovelsshpriv_buffer_pending(const TovelSSHBuffer *buffer);
void tovelsshpriv_buffer_reset(TovelSSHBuffer *buffer, bool keep_storage);
void tovelsshpriv_buffer_free(TovelSSHBuffer *buffer);
int tovelsshpriv_ring_init(TovelSSHRing *ring, uint64_t capacity);
int tovelsshpriv_ring_write(TovelSSHRing *ring, const void *bytes, uint64_t length);
/* Consumes n bytes (at most the count). */
void tovelsshpriv_ring_consume(TovelSSHRing *ring, uint64_t n);
/* The contiguous bytes at the read position. */
uint64_t tovelsshpriv_ring_contiguous(const TovelSSHRing *ring, const char **data);
void tovelsshpriv_ring_free(TovelSSHRing *ring);

#ifdef __cplusplus
}
#endif

#endif
