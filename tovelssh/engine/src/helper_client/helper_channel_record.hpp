// The records of helper channels and their streams, shared by the channel
// code (helper_channel.cpp) and the stream code (helper_channel_stream.cpp).
// Touched only on the owning reactor's queue. The two files call each other
// by design: they are one channel, whose bridge-mode streams have a file of
// their own.
#ifndef TOVELSSH_HELPER_CHANNEL_RECORD_HPP
#define TOVELSSH_HELPER_CHANNEL_RECORD_HPP

#include "helper_channel.h"
#include "runtime/queue.h"
#include "session/reactor.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t { kHelperFree = 0, kHelperRunning = 1, kHelperEnded = 2 };
enum : uint32_t { kStreamFree = 0, kStreamLive = 1, kStreamReleased = 2 };

// Bytes from the helper that wait for a stream's local socket.
struct TovelSSHStreamBuffer {
    uint8_t *data;
    size_t length; // end of the valid bytes
    size_t offset; // first unsent byte
    size_t capacity;
};

struct TovelSSHHelperStream {
    uint64_t generation;
    void *context;
    uint64_t route_id;
    uint32_t id;
    uint32_t state;
    int64_t socket; // -1 while none is attached
    TovelSSHSource *reader;
    TovelSSHSource *writer;
    TovelSSHSource *open_timer;
    bool open_pending;
    TovelSSHHelperOpenRequest open;
    TovelSSHStreamBuffer to_socket;
    bool reader_active;
    bool writer_active;
    bool local_open;  // the local socket has not reported end of file
    bool helper_open; // no frame_eof or frame_close from the helper yet
    bool paused_for_backlog;
    bool write_shut;
    uint32_t live_sources;
};

struct TovelSSHHelperChannel {
    uint32_t state;
    uint64_t generation;
    uint64_t channel_token;
    bool exec_started; // the SSH channel is open and the helper's
    char *command;
    size_t command_length;
    uint8_t *input;
    size_t input_length;
    bool input_secret; // the exec channel's buffer held input: wiped once sent
    TovelSSHFrameReader reader;
    char *error_text;
    size_t error_length;
    size_t error_capacity;
    // Streams: slots (reused through a free stack) and, beside them, the
    // slot numbers sorted by stream id.
    TovelSSHHelperStream *streams;
    uint64_t stream_capacity;
    uint64_t *stream_free;
    uint64_t stream_free_count;
    uint64_t *order;
    uint64_t order_count;
    uint64_t buffered;
    uint32_t next_stream_id;
    TovelSSHSource *hello_timer;
    TovelSSHSource *ping_timer;
    TovelSSHSource *exit_timer; // the exit was reported; waits for the output's end
    TovelSSHHelperCallbacks callbacks;
    uint64_t hello_timeout_ms;
    uint64_t unacknowledged;
    bool hello_received;
    uint64_t releasing_streams; // released, sources still being cancelled
};

// Shared between the two files.
TovelSSHHelperChannel *tovelsshpriv_helper_lookup(SSHReactor *reactor, TovelSSHHandle channel);
TovelSSHHandle tovelsshpriv_helper_handle(SSHReactor *reactor, const TovelSSHHelperChannel *channel);
// Ends the channel: pending opens and then the owner are told; what to do
// with its SSH channel is one of these.
enum { kHelperKeepChannel = 0, kHelperCloseChannel = 1, kHelperCloseGraceful = 2 };
void tovelsshpriv_helper_end(SSHReactor *reactor, TovelSSHHandle channel, uint32_t outcome, int32_t value,
                             const char *message, size_t message_length, int close);
// Frees an ended channel's slot once no released stream waits for its sources.
void tovelsshpriv_helper_reclaim(SSHReactor *reactor, TovelSSHHelperChannel *channel);
// Flow control: returns as window what the channel no longer holds. False
// when that failed the session.
bool tovelsshpriv_helper_acknowledge(SSHReactor *reactor, TovelSSHHelperChannel *channel);

// Streams (helper_channel_stream.cpp).
TovelSSHHelperStream *tovelsshpriv_helper_stream_find(TovelSSHHelperChannel *channel, uint32_t id);
TovelSSHHelperStream *tovelsshpriv_helper_stream_lookup(TovelSSHHelperChannel *channel, TovelSSHHandle stream);
TovelSSHHandle tovelsshpriv_helper_stream_handle(const TovelSSHHelperChannel *channel,
                                                 const TovelSSHHelperStream *stream);
// Removes the stream from routing, stops its sources; the slot comes back
// once they are gone.
void tovelsshpriv_helper_stream_release(SSHReactor *reactor, TovelSSHHelperChannel *channel,
                                        TovelSSHHelperStream *stream);
// Frames of bridge mode that concern streams; false for a protocol error.
// The channel may have ended when they return: look it up again.
bool tovelsshpriv_helper_stream_frame(SSHReactor *reactor, TovelSSHHandle channel, const TovelSSHFrame *frame);
void tovelsshpriv_helper_stream_resume_reads(SSHReactor *reactor, TovelSSHHelperChannel *channel);
// Frees the stream tables of a channel whose streams are all gone.
void tovelsshpriv_helper_streams_free(TovelSSHHelperChannel *channel);

#endif
