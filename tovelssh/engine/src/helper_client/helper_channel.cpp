// Helper channels: the reactor's table of them, the start (session channel,
// exec, hello), pings, the helper's output decoded into frames and handed to
// the owner or the streams, sending frames, flow control toward the helper's
// output, and the end of a channel. The streams of bridge mode are in
// helper_channel_stream.cpp.
#include "helper_channel_record.hpp"

#include "channels/channel.h"
#include "crypto/crypto_util.h"
#include "runtime/log.h"
#include "runtime/services.h"
#include "tovelssh/ssh_errors.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kNoToken = UINT64_MAX;
constexpr uint64_t kInputMax = 4194304;
constexpr uint64_t kPingLeewayNs = 2000000000ull;
constexpr size_t kErrorTextInitial = 4096;
// How long output may still come after the server reported the helper's exit.
constexpr uint64_t kExitGraceMs = 5000;
// Sanitizer builds run an instrumented helper, several times slower to
// start on a busy machine: its hello limit stretches with it. Release
// builds keep the limit they are given.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kHelloScale = 4;
#else
constexpr uint64_t kHelloScale = 1;
#endif

std::atomic<uint64_t> ping_interval_ms{TOVELSSH_HELPER_PING_INTERVAL_MS};

// What the channel-open completion carries.
struct OpenContext {
    uint64_t index;
    uint64_t generation;
};
static_assert(sizeof(OpenContext) <= sizeof(TovelSSHOpenRecord::context), "open context too large");

uint64_t next_generation(uint64_t generation) { return generation + 1 == 0 ? 1 : generation + 1; }

bool timeout_valid(uint64_t ms) { return ms >= 1 && ms <= TOVELSSH_TIMEOUT_MS_MAX; }

int64_t nanoseconds(uint64_t ms) { return static_cast<int64_t>(ms * 1000000ull); }

// The slot of a handle in any state but free.
TovelSSHHelperChannel *slot_of(SSHReactor *r, TovelSSHHandle handle) {
    if (!r || handle.generation == 0 || handle.index >= r->helper_channel_count)
        return nullptr;
    TovelSSHHelperChannel *ch = &r->helper_channels[handle.index];
    return ch->generation == handle.generation && ch->state != kHelperFree ? ch : nullptr;
}

bool take_slot(SSHReactor *r, uint64_t *index) {
    if (r->helper_free_count == 0) {
        const uint64_t old = r->helper_channel_count;
        const uint64_t capacity = old ? old * 2 : 2;
        if (capacity > SIZE_MAX / sizeof(TovelSSHHelperChannel))
            return false;
        auto *channels = static_cast<TovelSSHHelperChannel *>(
            std::realloc(r->helper_channels, capacity * sizeof(TovelSSHHelperChannel)));
        if (!channels)
            return false;
        r->helper_channels = channels;
        auto *free_list = static_cast<uint64_t *>(std::realloc(r->helper_free, capacity * sizeof(uint64_t)));
        if (!free_list)
            return false; // the larger table is kept, unused
        r->helper_free = free_list;
        std::memset(channels + old, 0, (capacity - old) * sizeof(TovelSSHHelperChannel));
        for (uint64_t i = capacity; i-- > old;)
            r->helper_free[r->helper_free_count++] = i;
        r->helper_channel_count = capacity;
    }
    *index = r->helper_free[--r->helper_free_count];
    return true;
}

void free_slot(SSHReactor *r, TovelSSHHelperChannel *ch) {
    const uint64_t generation = ch->generation;
    std::memset(ch, 0, sizeof *ch);
    ch->generation = generation;
    ch->channel_token = kNoToken;
    r->helper_free[r->helper_free_count++] = static_cast<uint64_t>(ch - r->helper_channels);
}

// The exec channel's own buffer held the input (possibly a sudo password):
// overwrite it once the input is gone from there.
void wipe_exec_output(SSHReactor *r, TovelSSHHelperChannel *ch) {
    if (!ch->input_secret || ch->channel_token == kNoToken)
        return;
    ch->input_secret = false;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, ch->channel_token);
    if (c && c->in_use && c->mode == 1 && !c->output_borrowed && c->output.data)
        tovelsshpriv_wipe(c->output.data, c->output.capacity);
}

void free_copies(TovelSSHHelperChannel *ch) {
    std::free(ch->command);
    ch->command = nullptr;
    ch->command_length = 0;
    tovelsshpriv_wipe_free(ch->input, ch->input_length);
    ch->input = nullptr;
    ch->input_length = 0;
}

void end_with(SSHReactor *r, TovelSSHHandle handle, uint32_t outcome, const char *text, bool close) {
    tovelsshpriv_helper_end(r, handle, outcome, 0, text, text ? std::strlen(text) : 0,
                            close ? kHelperCloseChannel : kHelperKeepChannel);
}

void hello_expired(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(ctx->reactor, ctx->relay);
    if (!ch || ch->hello_timer != ctx->source || ch->hello_received)
        return;
    tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "tovelssh-helper sent no hello within %{public}llu ms",
                     static_cast<unsigned long long>(ch->hello_timeout_ms));
    end_with(ctx->reactor, ctx->relay, TOVELSSH_HELPER_HELLO_TIMED_OUT, nullptr, true);
}

void ping_due(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(ctx->reactor, ctx->relay);
    if (!ch || ch->ping_timer != ctx->source)
        return;
    tovelsshpriv_helper_channel_send(ctx->reactor, ctx->relay, TOVELSSH_FRAME_PING, 0, nullptr, 0);
}

// A repeating timer: first ping one interval from now, then every interval.
TovelSSHSource *make_ping_timer(SSHReactor *r, TovelSSHHandle handle) {
    const uint64_t interval = static_cast<uint64_t>(nanoseconds(ping_interval_ms.load()));
    TovelSSHSourceContext *ctx = nullptr;
    TovelSSHSource *timer = tovelsshpriv_reactor_repeating_timer(
        r, tovelsshpriv_time(0, static_cast<int64_t>(interval)), interval, kPingLeewayNs, ping_due, &ctx);
    if (timer)
        ctx->relay = handle;  // set before the reactor queue can run ping_due
    return timer;
}

void helper_open_done(SSHReactor *r, const void *completion, uint64_t token, int32_t outcome, uint32_t code) {
    const auto *record = static_cast<const TovelSSHOpenRecord *>(completion);
    OpenContext context;
    std::memcpy(&context, record->context, sizeof context);
    const TovelSSHHandle handle{context.index, context.generation};
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch) {
        // Stopped while its channel was opening.
        if (outcome == TOVELSSH_OPEN_OPENED)
            tovelsshpriv_reactor_close_channel(r, token, false);
        return;
    }
    switch (outcome) {
    case TOVELSSH_OPEN_REFUSED:
        tovelsshpriv_helper_end(r, handle, TOVELSSH_HELPER_REFUSED, static_cast<int32_t>(code), nullptr, 0,
                                kHelperKeepChannel);
        return;
    case TOVELSSH_OPEN_TIMED_OUT:
        end_with(r, handle, TOVELSSH_HELPER_OPEN_TIMED_OUT, nullptr, false);
        return;
    case TOVELSSH_OPEN_OPENED:
        break;
    default:
        end_with(r, handle, TOVELSSH_HELPER_SESSION_FAILED, nullptr, false);
        return;
    }
    ch->channel_token = token;
    TovelSSHSourceContext *timer_context = nullptr;
    ch->hello_timer = tovelsshpriv_reactor_timer(r, tovelsshpriv_time(0, nanoseconds(ch->hello_timeout_ms)),
                                                 hello_expired, &timer_context);
    if (!ch->hello_timer) {
        end_with(r, handle, TOVELSSH_HELPER_EXEC_FAILED, nullptr, true);
        return;
    }
    timer_context->relay = handle;
    int rc = tovelsshpriv_channel_exec(r, token, ch->command, ch->command_length, ch->input, ch->input_length, 0);
    if (rc != 0) {
        tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Queueing the tovelssh-helper exec failed with code %{public}d", rc);
        end_with(r, handle, TOVELSSH_HELPER_EXEC_FAILED, nullptr, true);
        return;
    }
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c) {
        end_with(r, handle, TOVELSSH_HELPER_EXEC_FAILED, nullptr, true);
        return;
    }
    c->role = TOVELSSH_CHANNEL_HELPER;
    c->owner.helper = handle;
    ch->exec_started = true;
    ch->input_secret = ch->input_length != 0;
    free_copies(ch);
}

bool append_error_text(TovelSSHHelperChannel *ch, const unsigned char *bytes, size_t length) {
    if (length > TOVELSSH_HELPER_BUFFER_MAX || ch->error_length + length > TOVELSSH_HELPER_BUFFER_MAX)
        return false;
    const size_t need = ch->error_length + length + 1;
    if (need > ch->error_capacity) {
        size_t capacity = ch->error_capacity ? ch->error_capacity : kErrorTextInitial;
        while (capacity < need)
            capacity *= 2;
        auto *grown = static_cast<char *>(std::realloc(ch->error_text, capacity));
        if (!grown)
            return false;
        ch->error_text = grown;
        ch->error_capacity = capacity;
    }
    std::memcpy(ch->error_text + ch->error_length, bytes, length);
    ch->error_length += length;
    ch->error_text[ch->error_length] = '\0';
    return true;
}

void hello_arrived(SSHReactor *r, TovelSSHHandle handle, TovelSSHHelperChannel *ch) {
    tovelsshpriv_source_dispose(ch->hello_timer);
    ch->hello_timer = nullptr;
    ch->hello_received = true;
    ch->ping_timer = make_ping_timer(r, handle);
    if (!ch->ping_timer) {
        // Without pings the helper would end itself when idle.
        end_with(r, handle, TOVELSSH_HELPER_EXEC_FAILED, nullptr, true);
        return;
    }
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "tovelssh-helper said hello token=%{public}llu",
                     static_cast<unsigned long long>(ch->channel_token));
    const TovelSSHHelperCallbacks callbacks = ch->callbacks;
    callbacks.event(r, callbacks.user, handle, TOVELSSH_HELPER_READY, 0, nullptr, 0);
}

bool is_first_hello(const TovelSSHHelperChannel *ch, const TovelSSHFrame &frame) {
    return !ch->hello_received && frame.id == 0 && frame.length == 0;
}

// One decoded frame; false for a protocol error. The channel may have ended
// when it returns.
bool dispatch(SSHReactor *r, TovelSSHHandle handle, TovelSSHHelperChannel *ch, const TovelSSHFrame &frame) {
    if (frame.type == TOVELSSH_FRAME_HELLO) {
        if (!is_first_hello(ch, frame))
            return false;
        hello_arrived(r, handle, ch);
        return true;
    }
    if (frame.type == TOVELSSH_FRAME_PING) {
        tovelsshpriv_helper_channel_send(r, handle, TOVELSSH_FRAME_PONG, frame.id, frame.payload,
                                         static_cast<size_t>(frame.length));
        return true;
    }
    if (ch->callbacks.frame) {
        // Service mode: the owner gets the rest (pongs even before the hello).
        if (frame.type != TOVELSSH_FRAME_PONG && !ch->hello_received)
            return false;
        const TovelSSHHelperCallbacks callbacks = ch->callbacks;
        return callbacks.frame(r, callbacks.user, handle, &frame);
    }
    switch (frame.type) {
    case TOVELSSH_FRAME_OPEN:
    case TOVELSSH_FRAME_PONG:
        return true;
    case TOVELSSH_FRAME_OPENED:
    case TOVELSSH_FRAME_OPEN_FAILED:
    case TOVELSSH_FRAME_OPEN_REFUSED:
    case TOVELSSH_FRAME_DATA:
    case TOVELSSH_FRAME_EOF:
    case TOVELSSH_FRAME_CLOSE:
        return tovelsshpriv_helper_stream_frame(r, handle, &frame);
    default:
        return false;
    }
}

const char *reader_failure(int status) {
    switch (status) {
    case TOVELSSH_FRAME_BAD_MAGIC:
        return "tovelssh-helper sent invalid frame magic";
    case TOVELSSH_FRAME_BAD_VERSION:
        return "tovelssh-helper sent an unsupported protocol version";
    case TOVELSSH_FRAME_OVERSIZED:
        return "tovelssh-helper sent an oversized frame";
    case TOVELSSH_FRAME_NO_OUTPUT:
        return "Failed to buffer tovelssh-helper output";
    default:
        return "tovelssh-helper protocol error";
    }
}

} // namespace

TovelSSHHelperChannel *tovelsshpriv_helper_lookup(SSHReactor *r, TovelSSHHandle handle) {
    TovelSSHHelperChannel *ch = slot_of(r, handle);
    return ch && ch->state == kHelperRunning ? ch : nullptr;
}

TovelSSHHandle tovelsshpriv_helper_handle(SSHReactor *r, const TovelSSHHelperChannel *ch) {
    return TovelSSHHandle{static_cast<uint64_t>(ch - r->helper_channels), ch->generation};
}

bool tovelsshpriv_helper_acknowledge(SSHReactor *r, TovelSSHHelperChannel *ch) {
    if (!ch->exec_started)
        return true;
    const uint64_t held = tovelsshpriv_frame_reader_length(&ch->reader) + ch->buffered;
    if (held >= ch->unacknowledged)
        return true;
    const uint64_t amount = ch->unacknowledged - held;
    ch->unacknowledged = held;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, ch->channel_token);
    if (!c || !c->in_use)
        return true;
    int rc = tovelsshpriv_channel_consumed(r, c, ch->channel_token, amount);
    if (rc != 0) {
        tovelsshpriv_reactor_fail(r, 1, rc);
        return false;
    }
    tovelsshpriv_reactor_update_writable(r);
    return true;
}

void tovelsshpriv_helper_reclaim(SSHReactor *r, TovelSSHHelperChannel *ch) {
    if (ch->state != kHelperEnded || ch->releasing_streams != 0)
        return;
    tovelsshpriv_helper_streams_free(ch);
    free_slot(r, ch);
}

void tovelsshpriv_helper_end(SSHReactor *r, TovelSSHHandle handle, uint32_t outcome, int32_t value,
                             const char *message, size_t message_length, int close) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch)
        return;
    // From here on nothing re-entrant finds the channel running.
    ch->state = kHelperEnded;
    const TovelSSHHelperCallbacks callbacks = ch->callbacks;
    ch->callbacks = TovelSSHHelperCallbacks{};
    // The message may be the channel's own standard-error text, freed below.
    char *text = nullptr;
    size_t text_length = 0;
    if (message && message_length) {
        text = static_cast<char *>(std::malloc(message_length + 1));
        if (text) {
            std::memcpy(text, message, message_length);
            text[message_length] = '\0';
            text_length = message_length;
        }
    }
    tovelsshpriv_log(2, outcome == TOVELSSH_HELPER_STOPPED ? TOVELSSH_LOG_DETAIL : TOVELSSH_LOG_NOTABLE,
                     "tovelssh-helper channel ended with outcome %{public}u: %{public}.*s", outcome,
                     static_cast<int>(text_length), text ? text : "");

    tovelsshpriv_source_dispose(ch->hello_timer);
    ch->hello_timer = nullptr;
    tovelsshpriv_source_dispose(ch->ping_timer);
    ch->ping_timer = nullptr;
    tovelsshpriv_source_dispose(ch->exit_timer);
    ch->exit_timer = nullptr;
    wipe_exec_output(r, ch);
    const uint64_t token = ch->channel_token;
    tovelsshpriv_frame_reader_free(&ch->reader);
    std::free(ch->error_text);
    ch->error_text = nullptr;
    ch->error_length = ch->error_capacity = 0;
    free_copies(ch);
    ch->unacknowledged = 0;
    if (close != kHelperKeepChannel && token != kNoToken)
        tovelsshpriv_reactor_close_channel(r, token, close == kHelperCloseGraceful);

    // Opens still pending learn of the end first, then the owner. The stream
    // table does not change meanwhile (the channel takes no new streams), but
    // the channel table may: the slot is found again after every call.
    const uint32_t stream_outcome =
        outcome == TOVELSSH_HELPER_SESSION_FAILED ? TOVELSSH_STREAM_SESSION_ENDED : TOVELSSH_STREAM_CHANNEL_ENDED;
    for (uint64_t i = 0; ch && i < ch->stream_capacity; ++i) {
        TovelSSHHelperStream *stream = &ch->streams[i];
        if (stream->state != kStreamLive || !stream->open_pending)
            continue;
        const TovelSSHHelperOpenRequest request = stream->open;
        const TovelSSHHandle stream_handle = tovelsshpriv_helper_stream_handle(ch, stream);
        stream->open_pending = false;
        tovelsshpriv_helper_stream_release(r, ch, stream);
        request.completion(r, &request, handle, stream_handle, stream_outcome,
                           reinterpret_cast<const uint8_t *>(text), text_length);
        ch = slot_of(r, handle);
    }
    if (ch) {
        for (uint64_t i = 0; i < ch->stream_capacity; ++i)
            if (ch->streams[i].state == kStreamLive)
                tovelsshpriv_helper_stream_release(r, ch, &ch->streams[i]);
        tovelsshpriv_helper_reclaim(r, ch);
    }
    if (callbacks.event)
        callbacks.event(r, callbacks.user, handle, outcome, value, text, text_length);
    std::free(text);
}

extern "C" {

int tovelsshpriv_helper_channel_start(SSHReactor *r, TovelSSHHandle *channel, const TovelSSHHelperCallbacks *callbacks,
                                      const char *command, size_t command_length, const void *input,
                                      size_t input_length, uint64_t open_timeout_ms, uint64_t hello_timeout_ms) {
    if (!tovelsshpriv_reactor_is_open(r) || !channel || !callbacks || !callbacks->event || !command ||
        command_length < 1 || input_length > kInputMax || (!input && input_length) || !timeout_valid(open_timeout_ms) ||
        !timeout_valid(hello_timeout_ms))
        return LIBSSH2_ERROR_INVAL;
    tovelsshpriv_reactor_assert_queue(r);
    *channel = TovelSSHHandle{};
    auto *command_copy = static_cast<char *>(std::malloc(command_length));
    auto *input_copy = static_cast<uint8_t *>(std::malloc(input_length ? input_length : 1));
    uint64_t index = 0;
    if (!command_copy || !input_copy || !take_slot(r, &index)) {
        std::free(command_copy);
        std::free(input_copy);
        return LIBSSH2_ERROR_ALLOC;
    }
    std::memcpy(command_copy, command, command_length);
    if (input_length)
        std::memcpy(input_copy, input, input_length);
    TovelSSHHelperChannel *ch = &r->helper_channels[index];
    const uint64_t generation = next_generation(ch->generation);
    std::memset(ch, 0, sizeof *ch);
    ch->state = kHelperRunning;
    ch->generation = generation;
    ch->channel_token = kNoToken;
    ch->command = command_copy;
    ch->command_length = command_length;
    ch->input = input_copy;
    ch->input_length = input_length;
    ch->next_stream_id = 1;
    ch->callbacks = *callbacks;
    ch->hello_timeout_ms = hello_timeout_ms <= TOVELSSH_TIMEOUT_MS_MAX / kHelloScale ? hello_timeout_ms * kHelloScale
                                                                                    : TOVELSSH_TIMEOUT_MS_MAX;
    tovelsshpriv_frame_reader_init(&ch->reader);

    TovelSSHOpenRecord record{};
    record.function = helper_open_done;
    const OpenContext context{index, generation};
    std::memcpy(record.context, &context, sizeof context);
    uint64_t token = 0;
    int rc = tovelsshpriv_channel_open_session(r, &token, open_timeout_ms, &record);
    if (rc != 0) {
        free_copies(ch);
        ch->state = kHelperEnded;
        tovelsshpriv_helper_reclaim(r, ch);
        return rc;
    }
    *channel = TovelSSHHandle{index, generation};
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Starting tovelssh-helper on channel token=%{public}llu",
                     static_cast<unsigned long long>(token));
    return 0;
}

bool tovelsshpriv_helper_channel_send(SSHReactor *r, TovelSSHHandle handle, uint32_t type, uint32_t id,
                                      const void *payload, size_t length) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch || !ch->exec_started || !tovelsshpriv_reactor_is_open(r) || (!payload && length))
        return false;
    const uint64_t token = ch->channel_token;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use || c->closing)
        return false;
    const uint64_t backlog = tovelsshpriv_channel_backlog(r, token);
    if (length > TOVELSSH_HELPER_BACKLOG_MAX ||
        backlog + TOVELSSH_FRAME_HEADER_SIZE + length > TOVELSSH_HELPER_BACKLOG_MAX) {
        end_with(r, handle, TOVELSSH_HELPER_PROTOCOL_ERROR, "tovelssh-helper output exceeded its buffer limit", true);
        return false;
    }
    uint8_t header[TOVELSSH_FRAME_HEADER_SIZE];
    if (!tovelsshpriv_frame_encode_header(type, id, length, header)) {
        end_with(r, handle, TOVELSSH_HELPER_PROTOCOL_ERROR, "Failed to encode tovelssh-helper frame", true);
        return false;
    }
    int rc = tovelsshpriv_buffer_append(&c->output, header, sizeof header);
    if (rc == 0 && length)
        rc = tovelsshpriv_buffer_append(&c->output, payload, length);
    if (rc == 0)
        rc = tovelsshpriv_channel_schedule_write(r, token);
    if (rc != 0) {
        tovelsshpriv_reactor_fail(r, 1, rc);
        return false;
    }
    tovelsshpriv_reactor_update_writable(r);
    return true;
}

bool tovelsshpriv_helper_channel_send_frame(SSHReactor *r, TovelSSHHandle channel, const TovelSSHFrame *frame) {
    if (!frame || frame->length > SIZE_MAX)
        return false;
    return tovelsshpriv_helper_channel_send(r, channel, frame->type, frame->id, frame->payload,
                                            static_cast<size_t>(frame->length));
}

void tovelsshpriv_helper_channel_stop(SSHReactor *r, TovelSSHHandle handle, bool graceful) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch)
        return;
    tovelsshpriv_helper_end(r, handle, TOVELSSH_HELPER_STOPPED, 0, nullptr, 0,
                            graceful ? kHelperCloseGraceful : kHelperCloseChannel);
}

namespace {
struct ChannelStop {
    SSHReactor *reactor;
    TovelSSHHandle channel;
};

void stop_channel_task(void *context) {
    auto *stop = static_cast<ChannelStop *>(context);
    tovelsshpriv_helper_channel_stop(stop->reactor, stop->channel, true);
    delete stop;
}
} // namespace

bool tovelsshpriv_helper_channel_stop_later(SSHReactor *r, TovelSSHHandle handle) {
    auto *stop = new (std::nothrow) ChannelStop{r, handle};
    if (!stop)
        return false;
    tovelsshpriv_queue_async(tovelsshpriv_reactor_queue(r), stop, stop_channel_task);
    return true;
}

bool tovelsshpriv_helper_channel_info(SSHReactor *r, TovelSSHHandle handle, TovelSSHHelperChannelInfo *info) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch || !info)
        return false;
    *info = TovelSSHHelperChannelInfo{};
    info->running = true;
    info->hello_received = ch->hello_received;
    info->channel_token = ch->channel_token;
    info->open_streams = ch->order_count;
    info->buffered = ch->buffered;
    info->reader_length = tovelsshpriv_frame_reader_length(&ch->reader);
    info->unacknowledged = ch->unacknowledged;
    return true;
}

uint64_t tovelsshpriv_helper_channel_set_ping_interval(uint64_t interval_ms) {
    return ping_interval_ms.exchange(interval_ms ? interval_ms : TOVELSSH_HELPER_PING_INTERVAL_MS);
}

uint32_t tovelsshpriv_helper_channel_set_next_stream_id(SSHReactor *r, TovelSSHHandle handle, uint32_t id) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch)
        return 0;
    const uint32_t previous = ch->next_stream_id;
    ch->next_stream_id = id;
    return previous;
}

// ---- what the reactor calls ----

TovelSSHHelperChannel *tovelsshpriv_reactor_helper_channel(SSHReactor *r, TovelSSHHandle helper) {
    return tovelsshpriv_helper_lookup(r, helper);
}

void tovelsshpriv_helper_channel_receive(SSHReactor *r, TovelSSHHandle handle, bool error_stream,
                                         const unsigned char *bytes, size_t length) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch || (!bytes && length))
        return;
    if (error_stream) {
        if (!append_error_text(ch, bytes, length))
            end_with(r, handle, TOVELSSH_HELPER_PROTOCOL_ERROR, "Failed to buffer tovelssh-helper stderr", true);
        return;
    }
    const uint64_t held = tovelsshpriv_frame_reader_length(&ch->reader) + ch->buffered;
    if (length > TOVELSSH_HELPER_BUFFER_MAX || held + length > TOVELSSH_HELPER_BUFFER_MAX ||
        !tovelsshpriv_frame_reader_append(&ch->reader, bytes, length)) {
        end_with(r, handle, TOVELSSH_HELPER_PROTOCOL_ERROR, "Failed to buffer tovelssh-helper output", true);
        return;
    }
    for (;;) {
        ch = tovelsshpriv_helper_lookup(r, handle);
        if (!ch)
            return;
        TovelSSHFrame frame;
        uint32_t detail = 0;
        const int status = tovelsshpriv_frame_reader_next(&ch->reader, &frame, &detail);
        if (status == TOVELSSH_FRAME_NEED_MORE)
            return;
        if (status != TOVELSSH_FRAME_READY) {
            tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "tovelssh-helper output refused: status %{public}d detail %{public}u",
                             status, detail);
            end_with(r, handle, TOVELSSH_HELPER_PROTOCOL_ERROR, reader_failure(status), true);
            return;
        }
        const bool ok = dispatch(r, handle, ch, frame);
        ch = tovelsshpriv_helper_lookup(r, handle);
        if (!ch)
            return;
        if (!ok) {
            tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "tovelssh-helper sent frame type %{public}u id %{public}u that does not fit",
                             frame.type, frame.id);
            end_with(r, handle, TOVELSSH_HELPER_PROTOCOL_ERROR, "Invalid socket channel frame.", true);
            return;
        }
        tovelsshpriv_frame_reader_consume(&ch->reader);
    }
}

void tovelsshpriv_helper_channel_count_received(TovelSSHHelperChannel *helper, uint64_t bytes) {
    if (helper)
        helper->unacknowledged += bytes;
}

bool tovelsshpriv_helper_channel_update_window(SSHReactor *r, TovelSSHHelperChannel *helper) {
    return helper ? tovelsshpriv_helper_acknowledge(r, helper) : true;
}

void tovelsshpriv_helper_channel_resume_reads(SSHReactor *r, TovelSSHHandle handle) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch)
        return;
    if (tovelsshpriv_channel_backlog(r, ch->channel_token) == 0)
        wipe_exec_output(r, ch);
    tovelsshpriv_helper_stream_resume_reads(r, ch);
}

void tovelsshpriv_helper_channel_finish(SSHReactor *r, TovelSSHHandle handle, int32_t outcome) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch)
        return;
    const bool exited = outcome == TOVELSSH_HELPER_EXITED;
    tovelsshpriv_helper_end(r, handle, static_cast<uint32_t>(outcome), 0, exited ? ch->error_text : nullptr,
                            exited ? ch->error_length : 0, kHelperCloseChannel);
}

namespace {
void exit_grace_over(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(ctx->reactor, ctx->relay);
    if (!ch || ch->exit_timer != ctx->source)
        return;
    tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "tovelssh-helper output did not end within %{public}llu ms of its exit",
                     static_cast<unsigned long long>(kExitGraceMs));
    tovelsshpriv_helper_channel_finish(ctx->reactor, ctx->relay, TOVELSSH_HELPER_EXITED);
}
} // namespace

void tovelsshpriv_helper_channel_exit_reported(SSHReactor *r, TovelSSHHandle handle) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch || ch->exit_timer)
        return;
    // The server reports the exit when it reaps the helper, which may be
    // before it has read the helper's last output from the pipe: that output
    // still arrives, and the channel ends with its EOF. A channel whose
    // output never ends (a child of the helper holding it) ends after a grace.
    TovelSSHSourceContext *timer_context = nullptr;
    ch->exit_timer = tovelsshpriv_reactor_timer(r, tovelsshpriv_time(0, nanoseconds(kExitGraceMs)), exit_grace_over,
                                                &timer_context);
    if (!ch->exit_timer) {
        tovelsshpriv_helper_channel_finish(r, handle, TOVELSSH_HELPER_EXITED);
        return;
    }
    timer_context->relay = handle;
}

void tovelsshpriv_helper_channel_exited(SSHReactor *r, TovelSSHHandle handle) {
    TovelSSHHelperChannel *ch = tovelsshpriv_helper_lookup(r, handle);
    if (!ch)
        return;
    // The SSH channel is gone: nothing to close or wipe.
    ch->channel_token = kNoToken;
    ch->input_secret = false;
    tovelsshpriv_helper_end(r, handle, TOVELSSH_HELPER_EXITED, 0, ch->error_text, ch->error_length,
                            kHelperKeepChannel);
}

void tovelsshpriv_reactor_fail_helper_channels(SSHReactor *r, int32_t outcome) {
    for (uint64_t i = 0; i < r->helper_channel_count; ++i) {
        TovelSSHHelperChannel *ch = &r->helper_channels[i];
        if (ch->state != kHelperRunning)
            continue;
        tovelsshpriv_helper_end(r, TovelSSHHandle{i, ch->generation}, static_cast<uint32_t>(outcome), 0, nullptr, 0,
                                kHelperKeepChannel);
    }
}

} // extern "C"
