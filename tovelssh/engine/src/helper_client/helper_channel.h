/* Helper channels: one tovelssh-helper process on the server, started over an
 * SSH exec channel of a reactor, that speaks TRB1 frames (tovelssh/trb1.h) on
 * its standard input and output. Its standard error is kept as diagnostic
 * text.
 *
 * A channel runs in one of two modes, chosen at start:
 * - bridge mode (no frame callback): the channel multiplexes byte streams
 *   between local sockets and the one socket or pipe the helper bridges;
 * - service mode (a frame callback): after the hello every frame but hello
 *   and ping goes to the owner.
 *
 * Everything runs on the reactor's queue. Channels and streams are named by
 * handles (slot index and generation); a handle whose slot was freed or reused
 * names nothing, so owners may keep handles across their own callbacks.
 * Integer results are 0 or LIBSSH2_ERROR_* (INVAL for bad arguments or state,
 * ALLOC when memory runs out, OUT_OF_BOUNDARY when a table is full). */
#ifndef TOVELSSH_HELPER_CHANNEL_H
#define TOVELSSH_HELPER_CHANNEL_H

#include "runtime/handle.h"
#include "session/reactor_record.h"
#include "tovelssh/trb1.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a helper channel ended (or, 0, that it is ready). */
enum {
    TOVELSSH_HELPER_READY = 0,          /* the hello arrived; the channel keeps running */
    TOVELSSH_HELPER_STOPPED = 1,        /* its owner stopped it */
    TOVELSSH_HELPER_REFUSED = 2,        /* value: the server's reason for refusing the channel */
    TOVELSSH_HELPER_OPEN_TIMED_OUT = 3,
    TOVELSSH_HELPER_EXEC_FAILED = 4,    /* also: the hello timer could not be made */
    TOVELSSH_HELPER_HELLO_TIMED_OUT = 5,
    TOVELSSH_HELPER_EXITED = 6,         /* message: the helper's standard error */
    TOVELSSH_HELPER_PROTOCOL_ERROR = 7, /* message: what went wrong */
    TOVELSSH_HELPER_SESSION_FAILED = 8
};

/* How a stream's open ended. */
enum {
    TOVELSSH_STREAM_OPENED = 0,         /* payload: what frame_opened carried */
    TOVELSSH_STREAM_CANCELLED = 1,
    TOVELSSH_STREAM_FAILED = 2,         /* payload: the helper's reason */
    TOVELSSH_STREAM_NOTHING_LISTENING = 3,
    TOVELSSH_STREAM_TIMED_OUT = 4,
    TOVELSSH_STREAM_CHANNEL_ENDED = 5,  /* payload: the channel's end message */
    TOVELSSH_STREAM_SESSION_ENDED = 6
};

/* Limits of one channel. */
#define TOVELSSH_HELPER_BUFFER_MAX 4194304u  /* frame reader plus bytes held for local sockets */
#define TOVELSSH_HELPER_BACKLOG_MAX 4194304u /* bytes queued on the exec channel, unsent */
#define TOVELSSH_HELPER_OPENED_MAX 4096u     /* payload of frame_opened */
#define TOVELSSH_HELPER_PING_INTERVAL_MS 15000u

/* The owner's callbacks. The event callback is required; it is called once
 * with TOVELSSH_HELPER_READY and once with the end (1 to 8). The message is a
 * copy that lives only for the call. The frame callback (service mode)
 * returns false for a frame it refuses, which ends the channel. */
typedef void (*TovelSSHHelperEventCallback)(SSHReactor *reactor, void *user, TovelSSHHandle channel,
                                            uint32_t outcome, int32_t value, const char *message,
                                            size_t message_length);
typedef bool (*TovelSSHHelperFrameCallback)(SSHReactor *reactor, void *user, TovelSSHHandle channel,
                                            const TovelSSHFrame *frame);
typedef struct TovelSSHHelperCallbacks {
    void *user;
    TovelSSHHelperEventCallback event;
    TovelSSHHelperFrameCallback frame; /* NULL: bridge mode */
} TovelSSHHelperCallbacks;

/* A stream open: the completion is called exactly once with the outcome and,
 * for outcomes 0, 2, 3, 5 and 6, the payload named above (valid only for the
 * call). */
typedef struct TovelSSHHelperOpenRequest TovelSSHHelperOpenRequest;
typedef void (*TovelSSHHelperOpenCompletion)(SSHReactor *reactor, const TovelSSHHelperOpenRequest *request,
                                             TovelSSHHandle channel, TovelSSHHandle stream, uint32_t outcome,
                                             const uint8_t *payload, size_t length);
struct TovelSSHHelperOpenRequest {
    TovelSSHHelperOpenCompletion completion;
    void *user;
};

/* Starts a helper: opens a "session" channel (within open_timeout_ms), then
 * execs command with input as the first bytes of its standard input (the
 * input may hold a password: it is wiped once queued). The hello must come
 * within hello_timeout_ms. Timeouts are 1 to TOVELSSH_TIMEOUT_MS_MAX; input
 * at most 4 MiB. */
int tovelsshpriv_helper_channel_start(SSHReactor *reactor, TovelSSHHandle *channel,
                                      const TovelSSHHelperCallbacks *callbacks, const char *command,
                                      size_t command_length, const void *input, size_t input_length,
                                      uint64_t open_timeout_ms, uint64_t hello_timeout_ms);

/* Queues one frame on the helper's standard input. False when the channel is
 * not running (or its exec has not started), the reactor is not open, or the
 * frame could not be queued (the channel or the session has then ended). */
bool tovelsshpriv_helper_channel_send(SSHReactor *reactor, TovelSSHHandle channel, uint32_t type, uint32_t id,
                                      const void *payload, size_t length);
bool tovelsshpriv_helper_channel_send_frame(SSHReactor *reactor, TovelSSHHandle channel,
                                            const TovelSSHFrame *frame);

/* Ends the channel with TOVELSSH_HELPER_STOPPED and closes its SSH channel
 * (graceful: EOF first). Nothing for a handle that names no running channel. */
void tovelsshpriv_helper_channel_stop(SSHReactor *reactor, TovelSSHHandle channel, bool graceful);
/* The graceful stop, from any queue: queued on the reactor's own queue.
 * False without memory. */
bool tovelsshpriv_helper_channel_stop_later(SSHReactor *reactor, TovelSSHHandle channel);

/* Bridge streams (after the hello only). The open sends frame_open; the
 * completion tells how it went (timeout_ms 1 to TOVELSSH_TIMEOUT_MS_MAX). */
int tovelsshpriv_helper_stream_open(SSHReactor *reactor, TovelSSHHandle channel, TovelSSHHandle *stream,
                                    const TovelSSHHelperOpenRequest *request, uint64_t timeout_ms);
/* Gives an opened stream its local socket, which the stream owns from then
 * on. context is the owner's; route_id the forwarder route the stream serves
 * (0 for none; tovelsshpriv_helper_channels_drop_route closes its streams).
 * False when refused: the socket has been closed and the stream closed. */
bool tovelsshpriv_helper_stream_attach(SSHReactor *reactor, TovelSSHHandle channel, TovelSSHHandle stream,
                                       int socket, void *context, uint64_t route_id);
/* An opening stream completes with TOVELSSH_STREAM_CANCELLED; an open one is
 * closed. frame_close goes to the helper either way. */
bool tovelsshpriv_helper_stream_cancel(SSHReactor *reactor, TovelSSHHandle channel, TovelSSHHandle stream);
/* Finds the stream by id, optionally sends frame_close, releases it. */
bool tovelsshpriv_helper_stream_close(SSHReactor *reactor, TovelSSHHandle channel, uint32_t stream_id,
                                      bool send_close);

/* What owners and tests may look at. */
typedef struct TovelSSHHelperChannelInfo {
    bool running;
    bool hello_received;
    uint64_t channel_token;  /* the SSH channel, once opened */
    uint64_t open_streams;   /* opening or open */
    uint64_t buffered;       /* bytes held for local sockets */
    uint64_t reader_length;  /* bytes in the frame reader */
    uint64_t unacknowledged; /* received and not yet returned as window */
} TovelSSHHelperChannelInfo;
bool tovelsshpriv_helper_channel_info(SSHReactor *reactor, TovelSSHHandle channel, TovelSSHHelperChannelInfo *info);
/* The stream id of a live stream, or 0. */
uint32_t tovelsshpriv_helper_stream_id(SSHReactor *reactor, TovelSSHHandle channel, TovelSSHHandle stream);

/* For tests: the interval between pings, and the next stream id a channel
 * takes (to reach the wrap-around). Both return the previous value. */
uint64_t tovelsshpriv_helper_channel_set_ping_interval(uint64_t interval_ms);
uint32_t tovelsshpriv_helper_channel_set_next_stream_id(SSHReactor *reactor, TovelSSHHandle channel, uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
