// The streams of a bridge-mode helper channel: each joins one local socket to
// one connection that the helper makes to the bridged socket or pipe. Frames
// are routed by stream id through an index kept sorted beside the slots; the
// helper's bytes wait in a per-stream buffer until the socket takes them, and
// the socket is read only while the exec channel's queue has room.
#include "helper_channel_record.hpp"

#include "channels/channel.h"
#include "runtime/log.h"
#include "runtime/services.h"
#include "tovelssh/ssh_errors.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kStreamTableInitial = 4;
// This equals the number of nonzero 32-bit ids. An open is refused once that many streams are
// indexed, so allocate_id has at least one free id to find and its loop ends.
constexpr uint64_t kStreamsMax = 0xFFFFFFFFull; // open at once on one channel
constexpr size_t kReadChunk = TOVELSSH_FRAME_DATA_MAX;
// One frame header is held back from the backlog limit. With a backlog b below this value,
// read_socket takes at most kReadBacklogLimit - b bytes, so b plus header plus payload stays
// within TOVELSSH_HELPER_BACKLOG_MAX.
constexpr uint64_t kReadBacklogLimit = TOVELSSH_HELPER_BACKLOG_MAX - TOVELSSH_FRAME_HEADER_SIZE; // 4194288
constexpr size_t kStreamBufferInitial = 4096;

// Zero is skipped on wraparound because a handle with generation 0 counts as no stream at all.
uint64_t next_generation(uint64_t generation) { return generation + 1 == 0 ? 1 : generation + 1; }

uint64_t index_of(const TovelSSHHelperChannel *ch, const TovelSSHHelperStream *stream) {
    return static_cast<uint64_t>(stream - ch->streams);
}

// Bytes received from the helper but not yet taken by the local socket. The sum of this over the
// live streams is what ch->buffered tracks, so code that changes length or offset has to adjust
// that total too.
size_t waiting(const TovelSSHHelperStream *stream) { return stream->to_socket.length - stream->to_socket.offset; }

// Position in the sorted index of the first stream whose id is not below id.
uint64_t lower_bound(const TovelSSHHelperChannel *ch, uint32_t id) {
    // Binary search over order, which holds slot numbers sorted by the ids in those slots. With
    // ids 2, 5, 9 and a search for 6, the middle 5 moves low to 2, then 9 moves high to 2, and the
    // result is 2. A search for 10 gives 3, which equals order_count, so callers check the bound
    // before they use the position.
    uint64_t low = 0, high = ch->order_count;
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (ch->streams[ch->order[middle]].id < id)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// Pops a slot number from the free stack, first doubling the three tables (4, 8, 16 and so on)
// when the stack is empty. Growth may move the slots, so a TovelSSHHelperStream pointer taken
// before an open must not be used after it; handles and slot numbers stay valid.
bool take_slot(TovelSSHHelperChannel *ch, uint64_t *index) {
    if (ch->stream_free_count == 0) {
        const uint64_t old = ch->stream_capacity;
        const uint64_t capacity = old ? old * 2 : kStreamTableInitial;
        if (capacity > SIZE_MAX / sizeof(TovelSSHHelperStream))
            return false;
        auto *streams =
            static_cast<TovelSSHHelperStream *>(std::realloc(ch->streams, capacity * sizeof(TovelSSHHelperStream)));
        if (!streams)
            return false;
        // Each table pointer is stored as soon as its realloc succeeds, since the old block is
        // gone by then. If a later realloc fails, stream_capacity still has the old value: the
        // larger blocks do no harm and the next call grows them again.
        ch->streams = streams;
        auto *free_list = static_cast<uint64_t *>(std::realloc(ch->stream_free, capacity * sizeof(uint64_t)));
        if (!free_list)
            return false;
        ch->stream_free = free_list;
        auto *order = static_cast<uint64_t *>(std::realloc(ch->order, capacity * sizeof(uint64_t)));
        if (!order)
            return false;
        ch->order = order;
        std::memset(streams + old, 0, (capacity - old) * sizeof(TovelSSHHelperStream));
        // The new slots are pushed from the highest down so that the lowest is popped first. A
        // first growth pushes 3, 2, 1, 0 and hands out slot 0.
        for (uint64_t i = capacity; i-- > old;)
            ch->stream_free[ch->stream_free_count++] = i;
        ch->stream_capacity = capacity;
    }
    *index = ch->stream_free[--ch->stream_free_count];
    return true;
}

// Makes a released slot available again. It must run after the stream's last source has been
// cancelled: the socket is closed here, and closing it sooner would let the system reuse the
// descriptor number while a source still watched it.
void reclaim_slot(TovelSSHHelperChannel *ch, TovelSSHHelperStream *stream) {
    if (stream->socket >= 0) {
        tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                         "Socket bridge stream dispatch sources cancelled; closing local socket %{public}lld",
                         static_cast<long long>(stream->socket));
        ::close(static_cast<int>(stream->socket));
    }
    // The generation survives the wipe so that the next open of this slot can count on from it.
    // Old handles and source contexts then no longer match the new stream.
    const uint64_t generation = stream->generation;
    std::memset(stream, 0, sizeof *stream);
    stream->generation = generation;
    stream->socket = -1;
    ch->stream_free[ch->stream_free_count++] = index_of(ch, stream);
}

// A free id: the counter's value unless an open stream uses it (0 never).
uint32_t allocate_id(TovelSSHHelperChannel *ch) {
    // The counter moves on past each id it hands out, so a recently closed id is not reused until
    // the counter wraps. After 0xFFFFFFFF the counter becomes 0, and the next call starts again at
    // 1, stepping over ids still in the index.
    uint32_t id = ch->next_stream_id;
    for (;;) {
        if (id == 0)
            id = 1;
        if (!tovelsshpriv_helper_stream_find(ch, id))
            break;
        ++id;
    }
    ch->next_stream_id = id + 1;
    return id;
}

// Does nothing without a source, as before a socket is attached or after release, so callers need
// not check. The reader_active flag goes along with the request and is what stream_io tests before
// it reads.
void set_reader(SSHReactor *r, TovelSSHHelperStream *stream, bool want) {
    if (stream->reader)
        tovelsshpriv_reactor_set_source_active(r, stream->reader, want, &stream->reader_active);
}

void set_writer(SSHReactor *r, TovelSSHHelperStream *stream, bool want) {
    if (stream->writer)
        tovelsshpriv_reactor_set_source_active(r, stream->writer, want, &stream->writer_active);
}

// Stops reading from the local socket for good.
void shut_writes(TovelSSHHelperStream *stream) {
    // SHUT_WR ends the sending direction: the local peer sees end of file after the bytes already
    // sent, and its own bytes can still be received. Without a socket nothing happens and
    // write_shut stays false, so that attach can do this later. The flag limits it to one call per
    // stream.
    if (stream->socket >= 0 && !stream->write_shut) {
        ::shutdown(static_cast<int>(stream->socket), SHUT_WR);
        stream->write_shut = true;
    }
}

// Releases the stream, then tells the helper (send_close) and settles the
// window. The channel may have ended when it returns.
void close_stream(SSHReactor *r, TovelSSHHandle handle, TovelSSHHelperChannel *ch, TovelSSHHelperStream *stream,
                  bool send_close) {
    // The id is copied first because the release may wipe the slot at once.
    const uint32_t id = stream->id;
    tovelsshpriv_helper_stream_release(r, ch, stream);
    // The release has dropped whatever bytes still waited, so the channel holds less and the
    // window can be returned. On false the session has failed and ch must not be touched again.
    if (!tovelsshpriv_helper_acknowledge(r, ch))
        return;
    if (send_close)
        tovelsshpriv_helper_channel_send(r, handle, TOVELSSH_FRAME_CLOSE, id, nullptr, 0);
}

// Ends a pending open. Outcomes other than 0 release the stream first (and
// tell the helper when close says so); the opener hears of it last.
void complete_open(SSHReactor *r, TovelSSHHandle handle, TovelSSHHelperChannel *ch, TovelSSHHelperStream *stream,
                   uint32_t outcome, const uint8_t *payload, size_t length, bool send_close) {
    // The request and the handle are copied out before the release, which can wipe the slot. The
    // handle passed to the opener after a failure therefore names a stream that lookups no longer
    // find.
    const TovelSSHHelperOpenRequest request = stream->open;
    const TovelSSHHandle stream_handle = tovelsshpriv_helper_stream_handle(ch, stream);
    stream->open_pending = false;
    // The timer goes before the completion runs, so an open that has been settled cannot also time
    // out.
    tovelsshpriv_source_dispose(stream->open_timer);
    stream->open_timer = nullptr;
    // A reason text outlives whatever the release may end.
    uint8_t *copy = nullptr;
    // When the copy cannot be allocated, the opener still gets its outcome, only without the text.
    // For an opened stream no copy is made, since nothing is released before the call.
    if (outcome != TOVELSSH_STREAM_OPENED && length) {
        copy = static_cast<uint8_t *>(std::malloc(length));
        if (copy)
            std::memcpy(copy, payload, length);
        else
            length = 0;
        payload = copy;
    }
    if (outcome != TOVELSSH_STREAM_OPENED)
        close_stream(r, handle, ch, stream, send_close);
    // The completion comes last because it may open, attach or close streams and so move the
    // tables or end the channel. Neither ch nor stream is used after it, and callers must look
    // both up again.
    request.completion(r, &request, handle, stream_handle, outcome, payload, length);
    std::free(copy);
}

void open_expired(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, ctx->relay);
    if (!ch)
        return;
    // In a stream's timer and source contexts, channel_token carries the slot number and
    // timer_generation the slot's generation; together they form the stream's handle. Comparing
    // the timer as well drops an expiry that no longer belongs to the pending open.
    TovelSSHHelperStream *stream =
        tovelsshpriv_helper_stream_lookup(ch, TovelSSHHandle{ctx->channel_token, ctx->timer_generation});
    if (!stream || !stream->open_pending || stream->open_timer != ctx->source)
        return;
    complete_open(r, ctx->relay, ch, stream, TOVELSSH_STREAM_TIMED_OUT, nullptr, 0, true);
}

// The stream's local socket is readable: its bytes go to the helper while
// the exec channel's queue has room.
void read_socket(SSHReactor *r, TovelSSHHandle handle, TovelSSHHelperChannel *ch, TovelSSHHelperStream *stream) {
    // One scratch buffer per reactor serves the streams of all its channels. It is allocated on
    // the first read and kept; sharing works because each chunk is handed to the send before the
    // next recv overwrites it.
    if (!r->helper_scratch) {
        r->helper_scratch = std::malloc(kReadChunk);
        if (!r->helper_scratch) {
            tovelsshpriv_helper_end(r, handle, TOVELSSH_HELPER_PROTOCOL_ERROR, 0,
                                    "Failed to allocate socket bridge read buffer",
                                    sizeof "Failed to allocate socket bridge read buffer" - 1, kHelperCloseChannel);
            return;
        }
    }
    // The handle is kept because sending can end the channel or release the stream. After each
    // send both pointers are found again through it.
    const TovelSSHHandle stream_handle = tovelsshpriv_helper_stream_handle(ch, stream);
    for (;;) {
        // The backlog is asked for anew on each pass, as the frame just sent may have added to it.
        const uint64_t backlog = tovelsshpriv_channel_backlog(r, ch->channel_token);
        if (backlog > kReadBacklogLimit - 1) {
            // The flag marks who stopped the reader: tovelsshpriv_helper_stream_resume_reads
            // restarts those streams and leaves alone the ones whose reader is off for another
            // reason.
            stream->paused_for_backlog = true;
            set_reader(r, stream, false);
            return;
        }
        size_t want = kReadChunk;
        // Near the limit a smaller piece is read. At a backlog of 4194188 there is room for 100
        // bytes, so at most 100 are taken and the rest stays in the socket, which slows the local
        // sender.
        if (kReadBacklogLimit - backlog < want)
            want = static_cast<size_t>(kReadBacklogLimit - backlog);
        const ssize_t n = ::recv(static_cast<int>(stream->socket), r->helper_scratch, want, 0);
        if (n > 0) {
            if (!tovelsshpriv_helper_channel_send(r, handle, TOVELSSH_FRAME_DATA, stream->id, r->helper_scratch,
                                                  static_cast<size_t>(n)))
                return;
            ch = tovelsshpriv_helper_lookup(r, handle);
            stream = ch ? tovelsshpriv_helper_stream_lookup(ch, stream_handle) : nullptr;
            if (!stream)
                return;
            continue;
        }
        if (n == 0) {
            // End of file closes one direction. The helper is told with an EOF frame and may go on
            // sending, so the stream stays until the helper has finished too and its bytes have
            // been delivered.
            stream->local_open = false;
            set_reader(r, stream, false);
            if (!tovelsshpriv_helper_channel_send(r, handle, TOVELSSH_FRAME_EOF, stream->id, nullptr, 0))
                return;
            ch = tovelsshpriv_helper_lookup(r, handle);
            stream = ch ? tovelsshpriv_helper_stream_lookup(ch, stream_handle) : nullptr;
            if (stream && !stream->helper_open && waiting(stream) == 0)
                close_stream(r, handle, ch, stream, true);
            return;
        }
        if (errno == EINTR)
            continue;
        // The socket is drained for now and the source will report more. The loop relies on a
        // non-blocking socket: with a blocking one, recv would hold up the reactor's queue here.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // Any other error ends both directions at once, and bytes still waiting for the socket are
        // dropped with the stream.
        close_stream(r, handle, ch, stream, true);
        return;
    }
}

// The stream's local socket is writable: the helper's bytes go there.
void write_socket(SSHReactor *r, TovelSSHHandle handle, TovelSSHHelperChannel *ch, TovelSSHHelperStream *stream) {
    TovelSSHStreamBuffer &buffer = stream->to_socket;
    for (;;) {
        // Sends until the buffer is empty or the socket is full. The window is returned at those
        // two exits, not after each send, so one acknowledgement can cover many sends.
        const size_t pending = waiting(stream);
        if (pending == 0) {
            buffer.length = buffer.offset = 0;
            // An empty buffer must stop the writer, since an idle socket stays writable and would
            // keep firing.
            set_writer(r, stream, false);
            if (!tovelsshpriv_helper_acknowledge(r, ch))
                return;
            // The helper's end of file was held back until its last bytes were sent; now it can be
            // passed on. If the local side has finished as well, nothing is left to carry and the
            // stream closes.
            if (!stream->helper_open) {
                shut_writes(stream);
                if (!stream->local_open)
                    close_stream(r, handle, ch, stream, true);
            }
            return;
        }
        const size_t chunk = pending > INT_MAX ? static_cast<size_t>(INT_MAX) : pending;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, handled below by
        // closing this stream, where a SIGPIPE could end the whole process.
        const ssize_t n = ::send(static_cast<int>(stream->socket), buffer.data + buffer.offset, chunk, MSG_NOSIGNAL);
        if (n > 0) {
            // The offset and the channel's total move together. After 3000 of 5000 waiting bytes
            // are sent, waiting gives 2000 and ch->buffered is 3000 lower, which is what lets the
            // acknowledgement return window for them.
            buffer.offset += static_cast<size_t>(n);
            ch->buffered -= static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            tovelsshpriv_helper_acknowledge(r, ch);
            return;
        }
        close_stream(r, handle, ch, stream, true);
        return;
    }
}

// Event handler of both sources; the context's writer flag tells which one fired. The context
// holds handles, not pointers, because the tables may have moved or the stream may be gone since
// the source was made.
void stream_io(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, ctx->relay);
    if (!ch)
        return;
    TovelSSHHelperStream *stream =
        tovelsshpriv_helper_stream_lookup(ch, TovelSSHHandle{ctx->channel_token, ctx->timer_generation});
    if (!stream || stream->socket < 0)
        return;
    if (ctx->writer) {
        // An event that arrives while the source is meant to be stopped is dropped, so a paused
        // reader does not add to the backlog.
        if (stream->writer_active)
            write_socket(r, ctx->relay, ch, stream);
    } else if (stream->reader_active) {
        read_socket(r, ctx->relay, ch, stream);
    }
}

void stream_source_cancelled(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    const TovelSSHHandle handle = ctx->relay;
    // The slot is reached directly because tovelsshpriv_helper_stream_lookup rejects streams that
    // are not live, and here the stream is normally released already. A channel in any state but
    // free is accepted, so an ended one still gets its slots back.
    if (handle.index < r->helper_channel_count) {
        TovelSSHHelperChannel *ch = &r->helper_channels[handle.index];
        if (ch->generation == handle.generation && ch->state != kHelperFree && ctx->channel_token < ch->stream_capacity) {
            TovelSSHHelperStream *stream = &ch->streams[ctx->channel_token];
            // Each cancelled source takes one off the count, and the last one frees the slot. With
            // a reader and a writer the count goes 2, 1, 0, and the socket is closed at 0. The
            // generation test keeps a late cancellation from counting against a newer stream in
            // the same slot.
            if (stream->generation == ctx->timer_generation && stream->live_sources > 0 &&
                --stream->live_sources == 0 && stream->state == kStreamReleased) {
                reclaim_slot(ch, stream);
                ch->releasing_streams -= 1;
                // An ended channel may have been waiting for just this stream, so its own slot is
                // tried after releasing_streams has gone down.
                tovelsshpriv_helper_reclaim(r, ch);
            }
        }
    }
    std::free(ctx);
    tovelsshpriv_reactor_source_removed(r); // may free the reactor: last
}

// A readable or writable source of the stream's socket, active and suspended.
TovelSSHSource *make_source(SSHReactor *r, int32_t type, TovelSSHHandle handle, TovelSSHHelperChannel *ch,
                            TovelSSHHelperStream *stream) {
    TovelSSHSource *source = tovelsshpriv_source_create(type, static_cast<int>(stream->socket), r->queue);
    if (!source)
        return nullptr;
    TovelSSHSourceContext *ctx = tovelsshpriv_source_context_new(r, source);
    if (!ctx) {
        // No handler is set yet and live_sources has not been raised, so this cancellation owes
        // the stream nothing. From the increment below onward, the count is given back through
        // stream_source_cancelled.
        tovelsshpriv_source_cancel(source);
        tovelsshpriv_source_release(source);
        return nullptr;
    }
    ctx->relay = handle;
    ctx->channel_token = index_of(ch, stream);
    ctx->timer_generation = stream->generation;
    ctx->writer = type == TOVELSSH_SOURCE_WRITABLE;
    stream->live_sources += 1;
    tovelsshpriv_source_set_cancel_handler(source, stream_source_cancelled);
    tovelsshpriv_source_set_event_handler(source, stream_io);
    // The source starts out suspended to agree with its active flag, which is false in a fresh
    // slot. Attach turns it on through set_reader or set_writer once both sources exist.
    tovelsshpriv_source_activate(source);
    tovelsshpriv_source_suspend(source);
    return source;
}

// Appends the helper's bytes for the local socket; false when they do not fit.
bool buffer_for_socket(TovelSSHHelperChannel *ch, TovelSSHHelperStream *stream, const TovelSSHFrame &frame) {
    const uint64_t length = frame.length;
    // Bytes held by the frame reader apart from this frame. The frame must still be counted in the
    // reader's length, header included, or the unsigned subtraction would wrap.
    const uint64_t reader_other = tovelsshpriv_frame_reader_length(&ch->reader) - TOVELSSH_FRAME_HEADER_SIZE - length;
    // The first test bounds what the whole channel holds, in the reader and in all stream buffers;
    // the second bounds this stream alone. A refusal makes the caller end the channel, as dropping
    // bytes would corrupt the stream.
    if (reader_other + ch->buffered + length > TOVELSSH_HELPER_BUFFER_MAX ||
        waiting(stream) + length > TOVELSSH_HELPER_BUFFER_MAX)
        return false;
    TovelSSHStreamBuffer &buffer = stream->to_socket;
    const size_t pending = waiting(stream);
    // Sent bytes are squeezed out before any growth. With offset 600 and length 1000, the 400
    // waiting bytes move to the front and the space of the 600 is used again. The ranges may
    // overlap, hence memmove.
    if (buffer.offset) {
        if (pending)
            std::memmove(buffer.data, buffer.data + buffer.offset, pending);
        buffer.length = pending;
        buffer.offset = 0;
    }
    const size_t need = pending + static_cast<size_t>(length);
    if (need > buffer.capacity) {
        // Doubles until the data fits: with 3000 bytes waiting and 6000 arriving, 9000 are needed
        // and a capacity of 4096 becomes 8192, then 16384.
        size_t capacity = buffer.capacity ? buffer.capacity : kStreamBufferInitial;
        while (capacity < need)
            capacity *= 2;
        auto *grown = static_cast<uint8_t *>(std::realloc(buffer.data, capacity));
        if (!grown)
            return false;
        buffer.data = grown;
        buffer.capacity = capacity;
    }
    std::memcpy(buffer.data + buffer.length, frame.payload, static_cast<size_t>(length));
    buffer.length += static_cast<size_t>(length);
    ch->buffered += length;
    return true;
}

// Answers a frame for an id that is not in the index, as when the stream was closed here while the
// frame was on its way. That is no protocol error, so the result is true whatever the send
// returns.
bool answer_close(SSHReactor *r, TovelSSHHandle handle, uint32_t id) {
    tovelsshpriv_helper_channel_send(r, handle, TOVELSSH_FRAME_CLOSE, id, nullptr, 0);
    return true;
}

} // namespace

// Finds a stream by the id used in frames. Only live streams are in the index, so a released one
// is not found even while its sources are still being cancelled.
TovelSSHHelperStream *tovelsshpriv_helper_stream_find(TovelSSHHelperChannel *ch, uint32_t id) {
    const uint64_t at = lower_bound(ch, id);
    if (at < ch->order_count && ch->streams[ch->order[at]].id == id)
        return &ch->streams[ch->order[at]];
    return nullptr;
}

// Finds a stream by handle. The generation rejects handles to an earlier use of the slot, and the
// state rejects a released stream whose generation has not changed yet.
TovelSSHHelperStream *tovelsshpriv_helper_stream_lookup(TovelSSHHelperChannel *ch, TovelSSHHandle handle) {
    if (handle.generation == 0 || handle.index >= ch->stream_capacity)
        return nullptr;
    TovelSSHHelperStream *stream = &ch->streams[handle.index];
    return stream->generation == handle.generation && stream->state == kStreamLive ? stream : nullptr;
}

TovelSSHHandle tovelsshpriv_helper_stream_handle(const TovelSSHHelperChannel *ch, const TovelSSHHelperStream *stream) {
    return TovelSSHHandle{index_of(ch, stream), stream->generation};
}

void tovelsshpriv_helper_stream_release(SSHReactor *r, TovelSSHHelperChannel *ch, TovelSSHHelperStream *stream) {
    // A second release is ignored; it would otherwise subtract from the counters twice.
    if (stream->state != kStreamLive)
        return;
    // The stream leaves the index while its id is still in the slot, as the search needs it. Later
    // frames for that id then count as unknown.
    const uint64_t at = lower_bound(ch, stream->id);
    if (at < ch->order_count && ch->order[at] == index_of(ch, stream)) {
        std::memmove(ch->order + at, ch->order + at + 1, (ch->order_count - at - 1) * sizeof(uint64_t));
        ch->order_count -= 1;
    }
    // Unsent bytes leave the channel's total before the buffer is freed, so the next
    // acknowledgement can return their window.
    ch->buffered -= waiting(stream);
    std::free(stream->to_socket.data);
    stream->to_socket = TovelSSHStreamBuffer{};
    tovelsshpriv_source_dispose(stream->open_timer);
    stream->open_timer = nullptr;
    stream->open_pending = false;
    stream->state = kStreamReleased;
    // The fields are cleared before the sources are closed, so set_reader and set_writer have
    // nothing to act on from here.
    TovelSSHSource *reader = stream->reader;
    TovelSSHSource *writer = stream->writer;
    stream->reader = stream->writer = nullptr;
    tovelsshpriv_reactor_close_source(r, reader, &stream->reader_active);
    tovelsshpriv_reactor_close_source(r, writer, &stream->writer_active);
    // Without sources, as for a stream that was never attached, no cancel handler will come and
    // the slot is recycled at once. Otherwise the last handler does it, and the caller must treat
    // the pointer as dead in both cases.
    if (stream->live_sources == 0)
        reclaim_slot(ch, stream);
    else
        ch->releasing_streams += 1;
}

bool tovelsshpriv_helper_stream_frame(SSHReactor *r, TovelSSHHandle handle, const TovelSSHFrame *frame) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch)
        return true;
    const size_t length = static_cast<size_t>(frame->length);
    switch (frame->type) {
    case TOVELSSH_FRAME_OPENED: {
        // An oversized payload is a protocol error, checked before the id so that it counts even
        // for an unknown stream.
        if (frame->length > TOVELSSH_HELPER_OPENED_MAX)
            return false;
        TovelSSHHelperStream *stream = tovelsshpriv_helper_stream_find(ch, frame->id);
        if (!stream)
            return answer_close(r, handle, frame->id);
        // A repeated OPENED for a stream that is already open is ignored.
        if (stream->open_pending)
            complete_open(r, handle, ch, stream, TOVELSSH_STREAM_OPENED, frame->payload, length, false);
        return true;
    }
    case TOVELSSH_FRAME_OPEN_FAILED:
    case TOVELSSH_FRAME_OPEN_REFUSED: {
        TovelSSHHelperStream *stream = tovelsshpriv_helper_stream_find(ch, frame->id);
        // Unlike OPENED, a refusal for an unknown id needs no answer: the helper has no connection
        // that would have to be closed.
        if (!stream)
            return true;
        if (stream->open_pending) {
            complete_open(r, handle, ch, stream,
                          frame->type == TOVELSSH_FRAME_OPEN_FAILED ? TOVELSSH_STREAM_FAILED
                                                                    : TOVELSSH_STREAM_NOTHING_LISTENING,
                          frame->payload, length, false);
        } else {
            close_stream(r, handle, ch, stream, false);
        }
        return true;
    }
    case TOVELSSH_FRAME_DATA: {
        TovelSSHHelperStream *stream = tovelsshpriv_helper_stream_find(ch, frame->id);
        if (!stream)
            return answer_close(r, handle, frame->id);
        // An empty DATA frame is accepted and changes nothing. Bytes may also come before a socket
        // is attached; they wait in the buffer and attach starts the writer for them.
        if (length && !buffer_for_socket(ch, stream, *frame)) {
            tovelsshpriv_helper_end(r, handle, TOVELSSH_HELPER_PROTOCOL_ERROR, 0, "Failed to buffer socket bridge data",
                                    sizeof "Failed to buffer socket bridge data" - 1, kHelperCloseChannel);
            return true;
        }
        if (stream->socket >= 0 && waiting(stream))
            set_writer(r, stream, true);
        return true;
    }
    case TOVELSSH_FRAME_EOF: {
        TovelSSHHelperStream *stream = tovelsshpriv_helper_stream_find(ch, frame->id);
        if (!stream)
            return answer_close(r, handle, frame->id);
        stream->helper_open = false;
        // With bytes still waiting, end of file has to wait behind them: write_socket passes it on
        // when the buffer is empty. If no socket is attached yet, attach starts that writing.
        if (waiting(stream)) {
            if (stream->socket >= 0)
                set_writer(r, stream, true);
        } else {
            shut_writes(stream);
            if (!stream->local_open)
                close_stream(r, handle, ch, stream, false);
        }
        return true;
    }
    case TOVELSSH_FRAME_CLOSE: {
        TovelSSHHelperStream *stream = tovelsshpriv_helper_stream_find(ch, frame->id);
        if (!stream)
            return true;
        if (stream->open_pending) {
            complete_open(r, handle, ch, stream, TOVELSSH_STREAM_FAILED, frame->payload, length, false);
            return true;
        }
        // The helper is done with both directions, so reading stops, but bytes it sent before the
        // CLOSE are still delivered. With both flags false, write_socket closes the stream once
        // the buffer is empty.
        stream->local_open = false;
        stream->helper_open = false;
        set_reader(r, stream, false);
        if (!waiting(stream))
            close_stream(r, handle, ch, stream, false);
        else if (stream->socket >= 0)
            set_writer(r, stream, true);
        return true;
    }
    default:
        return false;
    }
}

// Restarts the streams that read_socket paused for backlog. The mark is cleared even when the
// local side has ended meanwhile, but such a stream's reader stays off.
void tovelsshpriv_helper_stream_resume_reads(SSHReactor *r, TovelSSHHelperChannel *ch) {
    for (uint64_t i = 0; i < ch->order_count; ++i) {
        TovelSSHHelperStream *stream = &ch->streams[ch->order[i]];
        if (!stream->paused_for_backlog)
            continue;
        stream->paused_for_backlog = false;
        if (stream->local_open)
            set_reader(r, stream, true);
    }
}

// Call this once no source of these streams is left, since their contexts name slots by number.
// The pointers are freed whatever the capacity says, because a failed first growth can leave a
// block behind while the capacity is still 0.
void tovelsshpriv_helper_streams_free(TovelSSHHelperChannel *ch) {
    for (uint64_t i = 0; i < ch->stream_capacity; ++i)
        std::free(ch->streams[i].to_socket.data);
    std::free(ch->streams);
    std::free(ch->stream_free);
    std::free(ch->order);
    ch->streams = nullptr;
    ch->stream_free = nullptr;
    ch->order = nullptr;
    ch->stream_capacity = ch->stream_free_count = ch->order_count = 0;
}

extern "C" {

// Starts an open and returns before its outcome is known. An error code means the completion was
// not called and no stream exists; 0 means that the outcome is reported through the completion,
// which may already have run by then.
int tovelsshpriv_helper_stream_open(SSHReactor *r, TovelSSHHandle handle, TovelSSHHandle *stream_out,
                                    const TovelSSHHelperOpenRequest *request, uint64_t timeout_ms) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    // A channel whose callbacks.frame is set cannot open streams, and the helper's hello must have
    // arrived first. The upper bound on timeout_ms is also what limits the multiplication into
    // nanoseconds below.
    if (!ch || ch->callbacks.frame || !ch->hello_received || !ch->exec_started || !stream_out || !request ||
        !request->completion || timeout_ms < 1 || timeout_ms > TOVELSSH_TIMEOUT_MS_MAX ||
        !tovelsshpriv_reactor_is_open(r))
        return LIBSSH2_ERROR_INVAL;
    *stream_out = TovelSSHHandle{};
    if (ch->order_count >= kStreamsMax)
        return LIBSSH2_ERROR_OUT_OF_BOUNDARY;
    uint64_t index = 0;
    if (!take_slot(ch, &index))
        return LIBSSH2_ERROR_ALLOC;
    TovelSSHHelperStream *stream = &ch->streams[index];
    const uint64_t generation = next_generation(stream->generation);
    std::memset(stream, 0, sizeof *stream);
    stream->generation = generation;
    stream->socket = -1;
    TovelSSHSourceContext *timer_context = nullptr;
    // The timer is made before the stream enters the index, so a failure has just the slot to give
    // back. Milliseconds become nanoseconds here: 5000 gives 5000000000.
    stream->open_timer = tovelsshpriv_reactor_timer(
        r, tovelsshpriv_time(0, static_cast<int64_t>(timeout_ms * 1000000ull)), open_expired, &timer_context);
    if (!stream->open_timer) {
        ch->stream_free[ch->stream_free_count++] = index;
        return LIBSSH2_ERROR_ALLOC;
    }
    timer_context->relay = handle;
    timer_context->channel_token = index;
    timer_context->timer_generation = generation;
    stream->id = allocate_id(ch);
    stream->state = kStreamLive;
    stream->open_pending = true;
    // The request structure is copied, so the caller's own need not outlive this call.
    stream->open = *request;
    stream->local_open = true;
    stream->helper_open = true;
    // Inserts the slot at its sorted place: with ids 3, 5, 9 and a new 7, position 2 is chosen and
    // 9 moves up. There is room because order has as many entries as there are slots, and this
    // slot is not in it yet.
    const uint64_t at = lower_bound(ch, stream->id);
    std::memmove(ch->order + at + 1, ch->order + at, (ch->order_count - at) * sizeof(uint64_t));
    ch->order[at] = index;
    ch->order_count += 1;
    // The caller's handle is filled in before the send, as a failing send may run the completion
    // before this function returns.
    const TovelSSHHandle stream_handle{index, generation};
    *stream_out = stream_handle;
    if (!tovelsshpriv_helper_channel_send(r, handle, TOVELSSH_FRAME_OPEN, stream->id, nullptr, 0)) {
        // The channel may have ended meanwhile, which told the opener already.
        ch = tovelsshpriv_helper_lookup(r, handle);
        stream = ch ? tovelsshpriv_helper_stream_lookup(ch, stream_handle) : nullptr;
        if (stream && stream->open_pending)
            complete_open(r, handle, ch, stream, TOVELSSH_STREAM_FAILED, nullptr, 0, false);
    }
    return 0;
}

// Joins a connected local socket to an opened stream. The socket belongs to this function from the
// call on, also on failure: it is closed here until the stream has taken it over, and by
// reclaim_slot after that. The caller must not close it.
bool tovelsshpriv_helper_stream_attach(SSHReactor *r, TovelSSHHandle handle, TovelSSHHandle stream_handle, int socket,
                                       void *context, uint64_t route_id) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    TovelSSHHelperStream *stream = ch ? tovelsshpriv_helper_stream_lookup(ch, stream_handle) : nullptr;
    if (!stream) {
        if (socket >= 0)
            ::close(socket);
        return false;
    }
    // The stream must be open, without a socket and without sources from an earlier attach. If a
    // check fails, the stream ends along with the new socket, and the helper is told.
    if (socket < 0 || stream->open_pending || stream->socket >= 0 || stream->live_sources ||
        !tovelsshpriv_socket_prepare(socket)) {
        if (socket >= 0)
            ::close(socket);
        close_stream(r, handle, ch, stream, true);
        return false;
    }
    stream->socket = socket;
    stream->context = context;
    stream->route_id = route_id;
    stream->reader = make_source(r, TOVELSSH_SOURCE_READABLE, handle, ch, stream);
    stream->writer = stream->reader ? make_source(r, TOVELSSH_SOURCE_WRITABLE, handle, ch, stream) : nullptr;
    if (!stream->writer) {
        // Released with whatever source exists; the socket goes with the last one.
        close_stream(r, handle, ch, stream, true);
        return false;
    }
    // The helper may have sent data, EOF or CLOSE before this point, and these tests catch up with
    // it. After a CLOSE with bytes waiting, for example, the reader stays off and the writer
    // delivers the rest and then closes.
    if (stream->local_open)
        set_reader(r, stream, true);
    if (waiting(stream))
        set_writer(r, stream, true);
    else if (!stream->helper_open)
        shut_writes(stream);
    return true;
}

// Ends a stream by handle and tells the helper. False means that it was already gone, so a late
// cancel does nothing.
bool tovelsshpriv_helper_stream_cancel(SSHReactor *r, TovelSSHHandle handle, TovelSSHHandle stream_handle) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    TovelSSHHelperStream *stream = ch ? tovelsshpriv_helper_stream_lookup(ch, stream_handle) : nullptr;
    if (!stream)
        return false;
    if (stream->open_pending)
        complete_open(r, handle, ch, stream, TOVELSSH_STREAM_CANCELLED, nullptr, 0, true);
    else
        close_stream(r, handle, ch, stream, true);
    return true;
}

// Ends a stream by its frame id; the CLOSE frame is sent here at the end and not by the shared
// helpers. False means an unknown id, a failed session, or a CLOSE that was asked for and could
// not be sent.
bool tovelsshpriv_helper_stream_close(SSHReactor *r, TovelSSHHandle handle, uint32_t stream_id, bool send_close) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    TovelSSHHelperStream *stream = ch ? tovelsshpriv_helper_stream_find(ch, stream_id) : nullptr;
    if (!stream)
        return false;
    if (stream->open_pending) {
        // The opener still hears exactly once.
        complete_open(r, handle, ch, stream, TOVELSSH_STREAM_CANCELLED, nullptr, 0, false);
        // The completion may have ended the channel, so it is looked up again before the CLOSE is
        // sent.
        ch = tovelsshpriv_helper_lookup(r, handle);
    } else {
        tovelsshpriv_helper_stream_release(r, ch, stream);
        if (!tovelsshpriv_helper_acknowledge(r, ch))
            return false;
    }
    if (!send_close)
        return true;
    return ch && tovelsshpriv_helper_channel_send(r, handle, TOVELSSH_FRAME_CLOSE, stream_id, nullptr, 0);
}

uint32_t tovelsshpriv_helper_stream_id(SSHReactor *r, TovelSSHHandle handle, TovelSSHHandle stream_handle) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    TovelSSHHelperStream *stream = ch ? tovelsshpriv_helper_stream_lookup(ch, stream_handle) : nullptr;
    // Zero can stand for no such stream because allocate_id does not hand it out.
    return stream ? stream->id : 0;
}

void tovelsshpriv_helper_channels_drop_route(SSHReactor *r, uint64_t route_id) {
    // Route 0 is what a stream has before attach, so it cannot be used to select streams.
    if (route_id == 0)
        return;
    for (uint64_t i = 0; i < r->helper_channel_count; ++i) {
        // Walks slot numbers, not the sorted index, because each close removes an entry from the
        // index and would shift the rest past the loop. The channel and stream pointers are taken
        // afresh on each pass, as a close can end the channel, which stops the walk.
        for (uint64_t s = 0;; ++s) {
            TovelSSHHelperChannel *ch = &r->helper_channels[i];
            if (ch->state != kHelperRunning || s >= ch->stream_capacity)
                break;
            TovelSSHHelperStream *stream = &ch->streams[s];
            if (stream->state != kStreamLive || stream->route_id != route_id || stream->socket < 0)
                continue;
            close_stream(r, tovelsshpriv_helper_handle(r, ch), ch, stream, true);
        }
    }
}

} // extern "C"
