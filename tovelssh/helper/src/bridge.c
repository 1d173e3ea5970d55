/*
 * Bridge mode: one per bridged socket. Every stream the client opens becomes
 * one connection to that socket; bytes travel in frame_data both ways.
 *
 * One thread and one poll loop. Writes to a stream's socket block, so a peer
 * that does not read stalls the other streams until it does: the client
 * keeps one bridge per socket and few streams per bridge.
 */
#include "helper.h"

#include "tovelssh/trb1.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BRIDGE_STREAMS_MAX 1024
/* The comparison in bridge_command is strict, so the mode ends once 60000 ms have passed since the
   last client frame. */
#define IDLE_LIMIT_MS 59999u
#define POLL_INTERVAL_MS 1000u

struct bridge_stream {
    uint32_t id;
    int fd;
};

/* Entries 0 to count - 1 of streams are in use, without gaps. fds[0] is the client's input and
   fds[1 + i] belongs to streams[i], a match that holds from the rebuild before poll until the
   table changes. */
struct bridge_state {
    struct bridge_stream streams[BRIDGE_STREAMS_MAX];
    size_t count;
    struct pollfd fds[1 + BRIDGE_STREAMS_MAX];
    uint8_t buffer[TOVELSSH_FRAME_DATA_MAX];
    char message[HELPER_MESSAGE_SIZE];
};

static void remove_stream(struct bridge_state *state, size_t index)
{
    close(state->streams[index].fd);
    memmove(&state->streams[index], &state->streams[index + 1],
            (state->count - index - 1) * sizeof state->streams[0]);
    --state->count;
}

static struct bridge_stream *find_stream(struct bridge_state *state, uint32_t id, size_t *index)
{
    for (size_t i = 0; i < state->count; ++i) {
        if (state->streams[i].id == id) {
            *index = i;
            return &state->streams[i];
        }
    }
    return NULL;
}

/* A failed connection is reported to the client and the mode goes on; the result is non-zero only
   when send_frame's is. */
static int open_stream(struct bridge_state *state, const char *path, uint32_t id)
{
    if (state->count >= BRIDGE_STREAMS_MAX) {
        static const char too_many[] = "too many streams";
        return send_frame(TOVELSSH_FRAME_OPEN_FAILED, id, too_many, sizeof too_many - 1);
    }
    bool nothing_listens = false;
    /* Cleared first, because strlen below measures the text whether or not the attempt wrote one. */
    memset(state->message, 0, sizeof state->message);
    const int fd = connect_socket_attempt(path, state->message, true, &nothing_listens);
    if (fd < 0)
        return send_frame(nothing_listens ? TOVELSSH_FRAME_OPEN_REFUSED : TOVELSSH_FRAME_OPEN_FAILED,
                          id, state->message, strlen(state->message));
    state->streams[state->count].id = id;
    state->streams[state->count].fd = fd;
    ++state->count;
    return send_frame(TOVELSSH_FRAME_OPENED, id, NULL, 0);
}

/* -1 ends the mode. */
static int dispatch(struct bridge_state *state, const char *path, const struct helper_frame *frame)
{
    if (frame->type == TOVELSSH_FRAME_OPEN)
        return open_stream(state, path, frame->id);
    size_t index = 0;
    const struct bridge_stream *stream = find_stream(state, frame->id, &index);
    /* The stream may have ended here while the client's frame was on its way; CLOSE tells the
       client that the id is gone. */
    if (stream == NULL)
        return frame->id != 0 ? send_frame(TOVELSSH_FRAME_CLOSE, frame->id, NULL, 0) : 0;
    switch (frame->type) {
    case TOVELSSH_FRAME_DATA:
        if (write_all(stream->fd, frame->payload, frame->length) != 0) {
            /* stream points into the table, and remove_stream moves other entries over it, so the
               id is copied first. */
            const uint32_t id = stream->id;
            remove_stream(state, index);
            return send_frame(TOVELSSH_FRAME_CLOSE, id, NULL, 0);
        }
        return 0;
    case TOVELSSH_FRAME_EOF:
        /* Closes the sending half alone: the app sees the end of its input and can still answer,
           so the stream stays in the table. */
        shutdown(stream->fd, SHUT_WR);
        return 0;
    case TOVELSSH_FRAME_CLOSE:
        remove_stream(state, index);
        return 0;
    case TOVELSSH_FRAME_PING:
        return send_frame(TOVELSSH_FRAME_PONG, frame->id, frame->payload, frame->length);
    default:
        return 0;
    }
}

/* Relays what the streams' sockets have to say; -1 ends the mode. */
static int read_streams(struct bridge_state *state)
{
    /* Goes backwards because remove_stream shifts the entries above the removed one. With three
       streams, removing index 1 moves the third to index 1, already handled, and fds[1] still
       matches streams[0]. */
    for (size_t i = state->count; i-- > 0;) {
        /* poll reports POLLERR and POLLHUP without being asked; the read below then turns them
           into data, an end or an error. */
        if ((state->fds[1 + i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        ssize_t got;
        do
            got = read(state->streams[i].fd, state->buffer, sizeof state->buffer);
        while (got < 0 && errno == EINTR);
        const uint32_t id = state->streams[i].id;
        if (got > 0) {
            if (send_frame(TOVELSSH_FRAME_DATA, id, state->buffer, (size_t)got) != 0)
                return -1;
            continue;
        }
        /* The app closed its side (or failed): end the stream both ways. */
        send_frame(TOVELSSH_FRAME_EOF, id, NULL, 0);
        send_frame(TOVELSSH_FRAME_CLOSE, id, NULL, 0);
        remove_stream(state, i);
    }
    return 0;
}

int bridge_command(const char *path)
{
    if (send_frame(TOVELSSH_FRAME_HELLO, 0, NULL, 0) != 0)
        return HELPER_EXIT_FAILURE;
    struct bridge_state *state = calloc(1, sizeof *state);
    if (state == NULL)
        return HELPER_EXIT_FAILURE;
    int result = HELPER_EXIT_FAILURE;
    uint64_t last = helper_now_ms();
    for (;;) {
        /* Frames from the client are what renews last; data coming from the sockets does not
           extend the mode. */
        const uint64_t idle = helper_now_ms() - last;
        if (idle > IDLE_LIMIT_MS) {
            result = HELPER_EXIT_OK;
            break;
        }
        /* Time left until the limit is passed: after 59500 idle ms the wait is 500 ms, while after
           0 it would be 60000 and is cut to 1000. */
        uint64_t timeout = IDLE_LIMIT_MS + 1 - idle;
        if (timeout > POLL_INTERVAL_MS)
            timeout = POLL_INTERVAL_MS;
        if (timeout < 1)
            timeout = 1;
        /* Rebuilt each round, since the previous one may have added, removed or shifted streams. */
        state->fds[0] = (struct pollfd){STDIN_FILENO, POLLIN, 0};
        for (size_t i = 0; i < state->count; ++i)
            state->fds[1 + i] = (struct pollfd){state->streams[i].fd, POLLIN, 0};
        if (poll(state->fds, (nfds_t)(1 + state->count), (int)timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        /* Must run before dispatch: an OPEN or CLOSE frame changes the table, and the poll results
           would then belong to the wrong streams. */
        if (read_streams(state) != 0)
            break;
        if ((state->fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            struct helper_frame frame;
            const int got = read_frame(&frame);
            if (got <= 0) {
                /* A result of 0 from read_frame counts as a normal end of the mode, a negative one
                   as a failure. */
                result = got == 0 ? HELPER_EXIT_OK : HELPER_EXIT_FAILURE;
                break;
            }
            last = helper_now_ms();
            const int status = dispatch(state, path, &frame);
            /* Released after dispatch, which still reads the payload for DATA and PING. */
            free_frame(&frame);
            if (status != 0)
                break;
        }
    }
    /* Taking the last entry each time leaves nothing for remove_stream to shift. */
    while (state->count > 0)
        remove_stream(state, state->count - 1);
    free(state);
    return result;
}
