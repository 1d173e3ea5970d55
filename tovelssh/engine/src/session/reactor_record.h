/* The record of one SSH connection's reactor and the channel slots it keeps.
 * Everything here is touched only on the reactor's own queue. The transport
 * layer (packet reader, key-exchange operation, action pump) reads and writes
 * the fields it needs; the reactor, channels, relays, keepalive, user
 * authentication and handshake own the rest (reactor_calls.h lists what the
 * transport layer calls of them). */
#ifndef TOVELSSH_REACTOR_RECORD_H
#define TOVELSSH_REACTOR_RECORD_H

#include "runtime/handle.h"
#include "runtime/queue.h"
#include "transport/channel_action.h"
#include "transport/kex.h"
#include "transport/session_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHRelay TovelSSHRelay;
typedef struct TovelSSHRelayStream TovelSSHRelayStream;
typedef struct TovelSSHHelperChannel TovelSSHHelperChannel;
typedef struct TovelSSHCommandOperation TovelSSHCommandOperation;
typedef struct TovelSSHSessionPool TovelSSHSessionPool;

/* Channel roles. */
enum {
    TOVELSSH_CHANNEL_IDLE = 0,
    TOVELSSH_CHANNEL_OPENING = 1,
    TOVELSSH_CHANNEL_RELAY = 2,
    TOVELSSH_CHANNEL_COMMAND = 3,
    TOVELSSH_CHANNEL_HELPER = 4
};

/* Reactor phases and states. */
enum { TOVELSSH_PHASE_HANDSHAKE = 1, TOVELSSH_PHASE_AUTHENTICATION = 2, TOVELSSH_PHASE_RUNNING = 3 };
enum {
    TOVELSSH_REACTOR_OPEN = 0,
    TOVELSSH_REACTOR_FAILED = 1,
    TOVELSSH_REACTOR_SHUTTING_DOWN = 2,
    TOVELSSH_REACTOR_CLOSED = 3
};

typedef void (*TovelSSHOpenCompletion)(SSHReactor *reactor, const void *completion, uint64_t token,
                                       int32_t outcome, uint32_t code);

typedef struct TovelSSHChannel {
    uint8_t in_use;
    uint32_t remote_id;
    uint32_t remote_window;
    uint32_t remote_max_packet;
    uint32_t local_window;
    uint32_t local_max_packet;
    TovelSSHBuffer output;          /* buffer mode */
    const char *next_output;        /* a second borrowed chunk after output */
    uint64_t next_output_length;
    TovelSSHBuffer early_input;
    TovelSSHRelayStream *relay_stream;
    uint32_t role;
    union {
        struct {
            TovelSSHOpenCompletion completion;
            TovelSSHSource *timer;
            unsigned char context[40];
            bool open_abandoned;
        } opening;
        TovelSSHHandle relay;
        struct {
            TovelSSHCommandOperation *operation;
            TovelSSHSource *exit_timer;
        } command;
        TovelSSHHandle helper;
    } owner;
    uint32_t mode;                  /* 1 buffer mode, 0 relay mode */
    uint64_t consumed;
    bool eof_sent;
    bool eof_received;
    bool remote_closed;
    bool close_sent;
    bool transmitted;
    bool window_blocked;
    bool eof_after_output;
    bool closing;
    bool output_borrowed;
} TovelSSHChannel;

struct SSHReactor {
    TovelSSHSession *session;
    bool windows_server;
    TovelSSHChannel *channels;
    uint64_t channel_capacity;
    uint64_t next_channel_token;
    TovelSSHChannelAction *actions;
    uint64_t actions_head;
    uint64_t actions_count;
    uint64_t actions_capacity;
    int32_t phase;
    void *operation;                /* the running handshake or authentication operation */
    TovelSSHKex kex;
    bool kex_output_pending;
    bool kex_active;
    TovelSSHSource *kex_timer;
    bool ping_outstanding;
    uint64_t last_activity;
    TovelSSHQueue *queue;
    TovelSSHSource *readable;
    TovelSSHSource *writable;
    TovelSSHSource *validation_timer;
    int64_t socket;
    uint64_t socket_sources;
    bool readable_active;
    bool writable_active;
    bool engaged;
    int32_t state;
    bool validation_pending;
    char *validation_reason;
    uint64_t validation_reason_length;
    uint64_t validation_timeout_ms;
    uint64_t timer_generation;
    uint64_t channels_created;
    uint64_t channels_freed;
    TovelSSHRelay *relays;
    uint64_t relay_count;
    uint64_t relay_capacity;
    uint64_t *relay_free;
    uint64_t relay_free_count;
    TovelSSHHelperChannel *helper_channels;
    uint64_t helper_channel_count;
    uint64_t *helper_free;
    uint64_t helper_free_count;
    void *helper_scratch;
    uint64_t live_sources;
    TovelSSHFunction finalizer;
    void *finalizer_argument;
    TovelSSHSessionPool *recovery_pool;
    TovelSSHHandle recovery_handle;
    bool failed_flag;
    int32_t failure_operation; /* the first failure's operation and code */
    int32_t failure_code;
    TovelSSHSource *idle_timer; /* looks for a silent server while the session runs */
};

/* The channel of a token, or NULL when the token is outside the table. */
static inline TovelSSHChannel *tovelsshpriv_reactor_channel(SSHReactor *reactor, uint64_t token) {
    return reactor && reactor->channels && token < reactor->channel_capacity ? &reactor->channels[token] : NULL;
}

#ifdef __cplusplus
}
#endif

#endif
