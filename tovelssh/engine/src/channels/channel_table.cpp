// The reactor's channel table: opening channels, exec requests, flow-control
// accounting, the scheduling of EOF and close, freeing, and what happens to
// channels when their reactor shuts down. The handlers of incoming messages
// and of written actions are in channel_messages.cpp.
#include "channel.h"

#include "command.h"
#include "crypto/crypto_util.h"
#include "relay.h"
#include "relay_record.hpp"
#include "runtime/log.h"
#include "runtime/services.h"
#include "session/reactor.h"
#include "tovelssh/ssh_errors.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t MSG_CHANNEL_OPEN = 90;
constexpr uint64_t kInitialTable = 16;
// A token goes on the wire as a 32-bit channel number, so a larger one could not be encoded. The
// same limit bounds an exec command, whose length is also a 32-bit field in SSH.
constexpr uint64_t kTokenMax = 0xFFFFFFFFull;

const char *text(bool value) { return value ? "true" : "false"; }

// Room for the token in the table (slots beyond the old end are zero).
int grow_table(SSHReactor *r, uint64_t token) {
    if (token < r->channel_capacity)
        return 0;
    // An empty table starts at 16 slots, and doubling goes on until the token is a valid index.
    // With 16 slots, token 16 gives 32 and token 40 gives 64.
    uint64_t capacity = r->channel_capacity ? r->channel_capacity : kInitialTable;
    while (capacity <= token)
        capacity *= 2;
    // The table may move here, so a TovelSSHChannel pointer taken before a growth must not be used
    // after it. If realloc fails the old block stays valid, which is why r->channels is not
    // assigned until the result is known.
    auto *grown = static_cast<TovelSSHChannel *>(std::realloc(r->channels, capacity * sizeof(TovelSSHChannel)));
    if (!grown)
        return LIBSSH2_ERROR_ALLOC;
    // create_channel tests in_use and role in a slot it has never written, so the new part must
    // not hold leftover bytes.
    std::memset(grown + r->channel_capacity, 0, (capacity - r->channel_capacity) * sizeof(TovelSSHChannel));
    r->channels = grown;
    r->channel_capacity = capacity;
    return 0;
}

// Timer handler for an open that got no answer in time. It reports the timeout but keeps the slot
// in use and in the opening role, so the token stays taken and tovelsshpriv_channel_free still
// refuses it. A late answer then finds a slot marked as abandoned, not an empty one.
void open_timed_out(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    const uint64_t token = ctx->channel_token;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    // The timer must still be the one stored in the slot. A handler that runs after the open was
    // settled, or after its timer was replaced, does nothing.
    if (!c || !c->in_use || c->role != TOVELSSH_CHANNEL_OPENING || c->owner.opening.timer != ctx->source ||
        c->owner.opening.open_abandoned)
        return;
    // The completion and its context are copied out because the memset below wipes the owner data
    // they live in.
    TovelSSHOpenRecord record{};
    record.function = c->owner.opening.completion;
    std::memcpy(record.context, c->owner.opening.context, sizeof record.context);
    TovelSSHSource *timer = c->owner.opening.timer;
    std::memset(&c->owner, 0, sizeof c->owner);
    // Set after the wipe, which would clear it. Shutdown reads this flag to avoid reporting the
    // same open a second time.
    c->owner.opening.open_abandoned = true;
    // The reactor and the token were copied to locals at the top, so nothing reads ctx after its
    // source is disposed of.
    tovelsshpriv_source_dispose(timer);
    tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Channel open timed out token=%{public}llu",
                     static_cast<unsigned long long>(token));
    // Called last, with the slot already settled. The completion may open another channel and so
    // move the table, and c is not used after this point.
    if (record.function)
        record.function(r, &record, token, TOVELSSH_OPEN_TIMED_OUT, 0);
}

// Takes the next token for an open whose message builder writes into a
// buffer of the given length; queues the open.
template <typename Build>
int create_channel(SSHReactor *r, uint64_t *token_out, uint64_t message_length, uint32_t mode, uint64_t timeout_ms,
                   const TovelSSHOpenRecord *record, Build build) {
    // A timeout of 0 is allowed and means that no timer is made. The upper bound is checked before
    // the value is multiplied by a million further down.
    if (!tovelsshpriv_reactor_is_open(r) || !token_out || !record || timeout_ms > TOVELSSH_TIMEOUT_MS_MAX)
        return LIBSSH2_ERROR_INVAL;
    tovelsshpriv_reactor_assert_queue(r);
    // The counter advances only at the end of a successful open, so a failed attempt leaves the
    // same token for the next one.
    const uint64_t token = r->next_channel_token;
    if (token > kTokenMax)
        return LIBSSH2_ERROR_OUT_OF_BOUNDARY;
    auto *message = static_cast<unsigned char *>(std::malloc(message_length));
    if (!message)
        return LIBSSH2_ERROR_ALLOC;
    // The builder has no bounds check: it must fill exactly message_length bytes, so each caller's
    // length formula has to match what its builder writes.
    build(message, static_cast<uint32_t>(token));
    // Every step that can fail comes before the slot is written: growing the table, reserving a
    // queue entry, making the timer. A failed open therefore leaves no half-made channel behind.
    int rc = grow_table(r, token);
    if (rc == 0 && (r->channels[token].in_use || r->channels[token].role != TOVELSSH_CHANNEL_IDLE))
        rc = LIBSSH2_ERROR_BAD_USE;
    // Reserving the entry now is what lets the later put go without an error check.
    if (rc == 0)
        rc = tovelsshpriv_actions_reserve(r, r->actions_count + 1);
    TovelSSHSource *timer = nullptr;
    if (rc == 0 && timeout_ms != 0) {
        TovelSSHSourceContext *ctx = nullptr;
        // Milliseconds become nanoseconds, so 1500 gives 1,500,000,000. The timer is the last step
        // that can fail, so no error path has to dispose of it.
        timer = tovelsshpriv_reactor_timer(r, tovelsshpriv_time(0, int64_t(timeout_ms * 1000000)), open_timed_out,
                                           &ctx);
        if (!timer)
            rc = LIBSSH2_ERROR_ALLOC;
        else
            ctx->channel_token = token;
    }
    // Only the message needs undoing. A larger table or a longer reserved queue does no harm and
    // serves the next open.
    if (rc != 0) {
        std::free(message);
        return rc;
    }
    // The pointer is taken only now because grow_table may have moved the table.
    TovelSSHChannel *c = &r->channels[token];
    std::memset(c, 0, sizeof *c);
    c->in_use = 1;
    c->local_window = TOVELSSH_CHANNEL_WINDOW;
    c->local_max_packet = TOVELSSH_CHANNEL_PACKET;
    c->mode = mode;
    c->role = TOVELSSH_CHANNEL_OPENING;
    c->owner.opening.completion = record->function;
    c->owner.opening.timer = timer;
    std::memcpy(c->owner.opening.context, record->context, sizeof record->context);
    TovelSSHChannelAction action{};
    action.kind = TOVELSSH_ACTION_OPEN;
    action.channel_token = token;
    // From here the message belongs to the queued action, and this function no longer frees it.
    action.data = message;
    action.length = message_length;
    tovelsshpriv_actions_put(r, &action, false);
    *token_out = token;
    r->next_channel_token = token + 1;
    r->channels_created += 1;
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                     "Created channel token=%{public}llu pointer=%{public}p created=%{public}zu freed=%{public}zu "
                     "live=%{public}zu",
                     static_cast<unsigned long long>(token), static_cast<void *>(c),
                     static_cast<size_t>(r->channels_created), static_cast<size_t>(r->channels_freed),
                     static_cast<size_t>(r->channels_created - r->channels_freed));
    tovelsshpriv_reactor_update_writable(r);
    return 0;
}

// The common head of every open: type, sender channel, window, packet size.
unsigned char *open_head(unsigned char *p, const char *type, uint32_t type_length, uint32_t token) {
    *p++ = MSG_CHANNEL_OPEN;
    // The head takes 17 bytes plus the type name: 1 for the message number, 4 for the name's
    // length, and 12 for the three numbers after it. For "session" that is 24.
    tovelsshpriv_store_u32(p, type_length);
    std::memcpy(p + 4, type, type_length);
    p += 4 + type_length;
    // The token itself is sent as our channel number. The peer addresses its replies to that
    // number, so it can serve directly as an index into the table.
    tovelsshpriv_store_u32(p, token);
    tovelsshpriv_store_u32(p + 4, TOVELSSH_CHANNEL_WINDOW);
    tovelsshpriv_store_u32(p + 8, TOVELSSH_CHANNEL_PACKET);
    return p + 12;
}

// Writes an SSH string, a 4-byte length and then the bytes without a terminator, and returns the
// position after it. An empty string takes 4 bytes and its data pointer is not read. The length is
// cut to 32 bits, so callers must bound it first.
unsigned char *put_string(unsigned char *p, const char *data, uint64_t length) {
    tovelsshpriv_store_u32(p, static_cast<uint32_t>(length));
    if (length)
        std::memcpy(p + 4, data, length);
    return p + 4 + length;
}

// Adapts the general open completion to a command. The record's context is plain bytes in which
// tovelsshpriv_channel_open_for_command stored the operation pointer, so it is copied back out and
// not cast.
void command_open_done(SSHReactor *r, const void *completion, uint64_t token, int32_t outcome, uint32_t code) {
    const auto *record = static_cast<const TovelSSHOpenRecord *>(completion);
    TovelSSHCommandOperation *operation = nullptr;
    std::memcpy(&operation, record->context, sizeof operation);
    tovelsshpriv_command_open_completed(r, operation, token, outcome, code);
}

// Tells whether an EOF would overtake data still waiting here. In mode 1 that data is in the
// channel's own output buffer; otherwise it is in the relay stream, and a channel without a stream
// has none.
bool has_unsent_output(SSHReactor *r, TovelSSHChannel *c) {
    (void)r;
    if (c->mode == 1)
        return tovelsshpriv_buffer_pending(&c->output) != 0;
    return c->relay_stream && c->relay_stream->to_channel.count != 0;
}

// Removes the channel's queued actions of one kind that are not in flight.
void drop_kind(SSHReactor *r, uint64_t token, uint32_t kind) {
    // Compacts the queue in place, keeping its order. With entries A, B, C and B dropped, C moves
    // to index 1 and the count becomes 2. Entries in flight stay even if the kind matches, because
    // their write has already begun.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < r->actions_count; ++i) {
        TovelSSHChannelAction *a = tovelsshpriv_actions_get(r, i);
        if (a->channel_token == token && a->kind == kind && !a->in_flight) {
            tovelsshpriv_action_free(a);
            continue;
        }
        if (kept != i) {
            *tovelsshpriv_actions_get(r, kept) = *a;
            // The moved entry's old place is cleared so that two entries never hold the same data
            // pointer.
            std::memset(a, 0, sizeof *a);
        }
        ++kept;
    }
    r->actions_count = kept;
    if (kept == 0)
        r->actions_head = 0;
}

// An exec needs a mode 1 channel on which no data has moved, neither side has begun to finish, and
// no exec, data, EOF or close is queued. Unread early input also rules it out. The role is not
// tested here; a caller that cares about it checks it first.
bool accepts_exec(SSHReactor *r, const TovelSSHChannel *c, uint64_t token) {
    return c->in_use && c->mode == 1 && !c->closing && !c->eof_sent && !c->eof_received && !c->close_sent &&
           !c->remote_closed && !c->relay_stream && !tovelsshpriv_actions_has(r, TOVELSSH_ACTION_DATA, token) &&
           !tovelsshpriv_actions_has(r, TOVELSSH_ACTION_EOF, token) &&
           !tovelsshpriv_actions_has(r, TOVELSSH_ACTION_CLOSE, token) &&
           !tovelsshpriv_actions_has(r, TOVELSSH_ACTION_EXEC, token) && !c->transmitted &&
           tovelsshpriv_buffer_pending(&c->early_input) == 0;
}

// Queues the exec (and the start of the input, or the EOF). borrowed: the
// inputs stay the caller's; else input 1 is copied into a buffer of the
// channel's own.
int start_exec(SSHReactor *r, uint64_t token, const char *command, uint64_t command_length, const void *input1,
               uint64_t length1, const void *input2, uint64_t length2, bool borrowed, bool send_eof) {
    // A null pointer is accepted only with a length of zero.
    if (command_length > kTokenMax || (!command && command_length) || (!input1 && length1) || (!input2 && length2))
        return LIBSSH2_ERROR_INVAL;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !accepts_exec(r, c, token))
        return LIBSSH2_ERROR_BAD_USE;
    const bool input = length1 + length2 != 0;
    // One entry is for the exec, and at most one more for what follows it. Input of 3 bytes with
    // send_eof needs two, exec and data, since that EOF is queued later. No input with send_eof
    // also needs two, exec and EOF. Neither needs one.
    int rc = tovelsshpriv_actions_reserve(r, r->actions_count + 1 + (input ? 1 : 0) + (!input && send_eof ? 1 : 0));
    if (rc != 0)
        return rc;
    TovelSSHBuffer output{};
    const char *next = nullptr;
    uint64_t next_length = 0;
    // Borrowed input is not copied: output points straight into the caller's memory, which must
    // stay valid until it is written or dropped. If both pieces have bytes, the second waits in
    // next_output; if the first is empty, the second takes its place.
    if (borrowed) {
        const void *first = length1 ? input1 : input2;
        const uint64_t first_length = length1 ? length1 : length2;
        output.data = const_cast<char *>(static_cast<const char *>(first));
        output.length = first_length;
        output.capacity = first_length;
        if (length1 && length2) {
            next = static_cast<const char *>(input2);
            next_length = length2;
        }
    } else {
        // This path copies input 1 alone. Its one caller, tovelsshpriv_channel_exec, passes no
        // second piece.
        rc = tovelsshpriv_buffer_init(&output, TOVELSSH_CHANNEL_WINDOW);
        if (rc == 0)
            rc = tovelsshpriv_buffer_append(&output, input1, length1);
        if (rc != 0) {
            tovelsshpriv_buffer_free(&output);
            return rc;
        }
    }
    // At least one byte is requested, because malloc(0) may return null and an empty command would
    // then look like a failed allocation.
    auto *copy = static_cast<char *>(std::malloc(command_length ? command_length : 1));
    if (!copy) {
        if (!borrowed)
            tovelsshpriv_buffer_free(&output);
        return LIBSSH2_ERROR_ALLOC;
    }
    if (command_length)
        std::memcpy(copy, command, command_length);
    // Nothing below can fail, so the channel is changed only once success is certain. The old
    // output is freed only if the channel owned it.
    if (!c->output_borrowed)
        tovelsshpriv_buffer_free(&c->output);
    c->output = output;
    c->output_borrowed = borrowed;
    c->next_output = next;
    c->next_output_length = next_length;
    // With input, the EOF must wait until the bytes are out, so it is only noted here. Without
    // input it is queued directly below.
    c->eof_after_output = input && send_eof;
    TovelSSHChannelAction a{};
    a.kind = TOVELSSH_ACTION_EXEC;
    a.channel_token = token;
    a.data = copy;
    a.length = command_length;
    // The exec goes in ahead of the data or EOF, so the command is requested before its input
    // arrives.
    tovelsshpriv_actions_put(r, &a, false);
    if (input || send_eof) {
        TovelSSHChannelAction b{};
        // The data action carries no bytes of its own; they stay in the channel's output.
        b.kind = input ? TOVELSSH_ACTION_DATA : TOVELSSH_ACTION_EOF;
        b.channel_token = token;
        tovelsshpriv_actions_put(r, &b, false);
    }
    return 0;
}

} // namespace

extern "C" {

// True while a channel is in use and no data has been sent or consumed, with no EOF or close in
// either direction. Queued actions are not looked at.
bool tovelsshpriv_channel_pristine(const TovelSSHChannel *c) {
    return c->in_use && !c->closing && !c->transmitted && c->consumed == 0 && !c->eof_sent && !c->eof_received &&
           !c->close_sent && !c->remote_closed;
}

int tovelsshpriv_channel_open_session(SSHReactor *r, uint64_t *token, uint64_t timeout_ms,
                                      const TovelSSHOpenRecord *record) {
    static const char kType[] = "session";
    // 24 bytes is the 17-byte head plus the 7 letters of the type; nothing follows it.
    int rc = create_channel(r, token, 24, 1, timeout_ms, record, [](unsigned char *p, uint32_t t) {
        open_head(p, kType, sizeof kType - 1, t);
    });
    if (rc == 0)
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Opening session channel token=%{public}llu",
                         static_cast<unsigned long long>(*token));
    return rc;
}

int tovelsshpriv_channel_open_for_command(SSHReactor *r, uint64_t *token, uint64_t timeout_ms,
                                          TovelSSHCommandOperation *operation) {
    TovelSSHOpenRecord record{};
    record.function = command_open_done;
    // The pointer's own bytes are stored, to be read back by command_open_done. The record may
    // live on the stack because create_channel copies it into the slot.
    std::memcpy(record.context, &operation, sizeof operation);
    return tovelsshpriv_channel_open_session(r, token, timeout_ms, &record);
}

int tovelsshpriv_channel_open_direct_tcpip(SSHReactor *r, uint64_t *token, const char *host, uint64_t host_length,
                                           int32_t port, const char *originator, uint64_t originator_length,
                                           int32_t originator_port, uint64_t timeout_ms,
                                           const TovelSSHOpenRecord *record) {
    static const char kType[] = "direct-tcpip";
    // The host must not be empty, while the originator may be empty but not null. The limit of
    // 0x7FFFFFFF also keeps both lengths valid as the int precision used in the log line.
    if (!host || host_length < 1 || host_length > 0x7FFFFFFF || !originator || originator_length > 0x7FFFFFFF)
        return LIBSSH2_ERROR_INVAL;
    // The 45 is the 17-byte head, 12 for the type name, two 4-byte string lengths and two 4-byte
    // ports. A 9-byte host and a 9-byte originator give 63.
    int rc = create_channel(r, token, host_length + originator_length + 45, 0, timeout_ms, record,
                            [&](unsigned char *p, uint32_t t) {
                                p = open_head(p, kType, sizeof kType - 1, t);
                                p = put_string(p, host, host_length);
                                tovelsshpriv_store_u32(p, static_cast<uint32_t>(port));
                                p = put_string(p + 4, originator, originator_length);
                                tovelsshpriv_store_u32(p, static_cast<uint32_t>(originator_port));
                            });
    if (rc == 0)
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Opening direct-tcpip channel token=%{public}llu target=%{public}.*s:%{public}d "
                         "source=%{public}.*s:%{public}d",
                         static_cast<unsigned long long>(*token), static_cast<int>(host_length), host, port,
                         static_cast<int>(originator_length), originator, originator_port);
    return rc;
}

int tovelsshpriv_channel_open_direct_streamlocal(SSHReactor *r, uint64_t *token, const char *path,
                                                 uint64_t path_length, const char *originator,
                                                 uint64_t originator_length, int32_t originator_port,
                                                 uint64_t timeout_ms, const TovelSSHOpenRecord *record) {
    static const char kType[] = "direct-streamlocal@openssh.com";
    if (!path || path_length < 1 || path_length > 0x7FFFFFFF || !originator || originator_length > 0x7FFFFFFF)
        return LIBSSH2_ERROR_INVAL;
    // The 59 is the 17-byte head, 30 for the type name, two 4-byte string lengths and one 4-byte
    // port. A socket path has no port, so only the originator's is written.
    int rc = create_channel(r, token, path_length + originator_length + 59, 0, timeout_ms, record,
                            [&](unsigned char *p, uint32_t t) {
                                p = open_head(p, kType, sizeof kType - 1, t);
                                p = put_string(p, path, path_length);
                                p = put_string(p, originator, originator_length);
                                tovelsshpriv_store_u32(p, static_cast<uint32_t>(originator_port));
                            });
    if (rc == 0)
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Opening direct-streamlocal channel token=%{public}llu path=%{public}.*s "
                         "source=%{public}.*s:%{public}d",
                         static_cast<unsigned long long>(*token), static_cast<int>(path_length), path,
                         static_cast<int>(originator_length), originator, originator_port);
    return rc;
}

int tovelsshpriv_channel_exec_command(SSHReactor *r, uint64_t token, const char *command, uint64_t command_length,
                                      const void *input1, uint64_t length1, const void *input2, uint64_t length2,
                                      int32_t send_eof, TovelSSHCommandOperation *operation) {
    if (!tovelsshpriv_reactor_is_open(r) || !operation)
        return LIBSSH2_ERROR_INVAL;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    // Only an idle channel qualifies: one still opening, or already held by a command, relay or
    // helper, is refused.
    if (!c || !c->in_use || c->role != TOVELSSH_CHANNEL_IDLE)
        return LIBSSH2_ERROR_BAD_USE;
    int rc = start_exec(r, token, command, command_length, input1, length1, input2, length2, true, send_eof != 0);
    if (rc != 0)
        return rc;
    // The operation becomes the owner only after the exec is queued, so a refused call leaves the
    // channel idle for another use. start_exec does not grow the table, so c is still valid.
    c->role = TOVELSSH_CHANNEL_COMMAND;
    c->owner.command.operation = operation;
    c->owner.command.exit_timer = nullptr;
    tovelsshpriv_reactor_update_writable(r);
    return 0;
}

int tovelsshpriv_channel_exec(SSHReactor *r, uint64_t token, const char *command, uint64_t command_length,
                              const void *input, uint64_t input_length, int32_t flags) {
    if (!tovelsshpriv_reactor_is_open(r))
        return LIBSSH2_ERROR_INVAL;
    // The input is copied, so the caller may release it on return. Bit 0 of flags asks for an EOF
    // after the input. The role is left alone, and no operation is attached.
    int rc = start_exec(r, token, command, command_length, input, input_length, nullptr, 0, false, (flags & 1) != 0);
    if (rc == 0)
        tovelsshpriv_reactor_update_writable(r);
    return rc;
}

// Cuts the channel loose from a command's borrowed input before that memory goes away. The
// operation must match the channel's owner, so a call for an earlier command cannot discard
// another's input.
void tovelsshpriv_channel_drop_command_input(SSHReactor *r, uint64_t token, TovelSSHCommandOperation *operation) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use || c->mode != 1 || c->role != TOVELSSH_CHANNEL_COMMAND ||
        c->owner.command.operation != operation || !c->output_borrowed)
        return;
    // The buffer is reset without being freed, since the memory is the caller's. The EOF note goes
    // too, so input cut short is not followed by an EOF on its account.
    c->output = TovelSSHBuffer{};
    c->next_output = nullptr;
    c->next_output_length = 0;
    c->eof_after_output = false;
    drop_kind(r, token, TOVELSSH_ACTION_DATA);
}

uint64_t tovelsshpriv_channel_backlog(SSHReactor *r, uint64_t token) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use || c->mode != 1)
        return 0;
    // Counts only the current buffer; a second borrowed piece still waiting in next_output is not
    // included.
    return tovelsshpriv_buffer_pending(&c->output);
}

void tovelsshpriv_channel_close_command(SSHReactor *r, uint64_t token, bool graceful) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    // The role check keeps a late call from closing a channel that no longer belongs to a command.
    if (!c || !c->in_use || c->role != TOVELSSH_CHANNEL_COMMAND)
        return;
    tovelsshpriv_reactor_close_channel(r, token, graceful);
}

void tovelsshpriv_reactor_close_channel(SSHReactor *r, uint64_t token, bool graceful) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use)
        return;
    int rc = tovelsshpriv_channel_schedule_close(r, c, token, graceful);
    if (rc != 0) {
        // The caller gets no result, so a close that cannot be scheduled fails the whole reactor
        // and is not silently lost.
        tovelsshpriv_reactor_fail(r, 1, rc);
        return;
    }
    tovelsshpriv_reactor_update_writable(r);
}

int tovelsshpriv_channel_schedule_close(SSHReactor *r, TovelSSHChannel *c, uint64_t token, bool graceful) {
    if (!c || !c->in_use)
        return LIBSSH2_ERROR_INVAL;
    bool close;
    // Picks between sending a close now and sending only an EOF. A graceful close begins with the
    // EOF and moves to the close once both sides have sent theirs, or if a close is already
    // queued. Without graceful, or once either side has closed, it goes straight to the close.
    if (!graceful || c->close_sent || c->remote_closed)
        close = true;
    else
        close = tovelsshpriv_actions_has(r, TOVELSSH_ACTION_CLOSE, token) || (c->eof_sent && c->eof_received);
    // This pass only counts, so that the reservation is made before anything changes and a failure
    // leaves the channel as it was. With 5 queued actions, 3 of them droppable, and one to add,
    // room for 3 is needed.
    uint64_t dropped = 0;
    bool close_in_flight = false;
    bool eof_in_flight = false;
    for (uint64_t i = 0; i < r->actions_count; ++i) {
        const TovelSSHChannelAction *a = tovelsshpriv_actions_get(r, i);
        if (a->channel_token != token)
            continue;
        if (tovelsshpriv_action_droppable(a, token))
            ++dropped;
        else if (a->in_flight && a->kind == TOVELSSH_ACTION_CLOSE)
            close_in_flight = true;
        else if (a->in_flight && a->kind == TOVELSSH_ACTION_EOF)
            eof_in_flight = true;
    }
    // Nothing is queued if the same message is already sent or being written. In a graceful close
    // with our EOF sent and the peer's still due, close is false and so is queue: the channel just
    // waits for the peer.
    const bool queue = close ? !close_in_flight && !c->close_sent
                             : !c->eof_sent && !close_in_flight && !eof_in_flight;
    int rc = tovelsshpriv_actions_reserve(r, r->actions_count - dropped + (queue ? 1 : 0));
    if (rc != 0)
        return rc;
    // From here on, tovelsshpriv_channel_schedule_eof does nothing, consumed bytes no longer queue
    // window updates, and a new exec is refused.
    c->closing = true;
    c->window_blocked = false;
    c->eof_after_output = false;
    if (c->role == TOVELSSH_CHANNEL_RELAY)
        tovelsshpriv_relay_channel_closing(r, &c->owner.relay);
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                     "Beginning channel close; send_eof=%{public}s action=%{public}s sent_eof=%{public}s "
                     "received_eof=%{public}s close_sent=%{public}s remote_closed=%{public}s token=%{public}llu "
                     "pointer=%{public}p",
                     text(graceful), close ? "close" : "eof", text(c->eof_sent), text(c->eof_received),
                     text(c->close_sent), text(c->remote_closed), static_cast<unsigned long long>(token),
                     static_cast<void *>(c));
    // The old actions must go before the new one is added, or the new close or EOF could be
    // dropped with them. It also frees the room that the reservation counted on.
    tovelsshpriv_actions_drop_channel(r, token);
    if (queue) {
        TovelSSHChannelAction a{};
        a.kind = close ? TOVELSSH_ACTION_CLOSE : TOVELSSH_ACTION_EOF;
        a.channel_token = token;
        tovelsshpriv_actions_put(r, &a, false);
    }
    return 0;
}

int tovelsshpriv_channel_schedule_eof(SSHReactor *r, TovelSSHChannel *c, uint64_t token) {
    if (!c || !c->in_use)
        return LIBSSH2_ERROR_INVAL;
    // Once closing has begun, tovelsshpriv_channel_schedule_close has already decided whether an
    // EOF goes out.
    if (c->closing)
        return 0;
    if (c->eof_sent) {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Channel EOF was already sent; received_eof=%{public}s token=%{public}llu pointer=%{public}p",
                         text(c->eof_received), static_cast<unsigned long long>(token), static_cast<void *>(c));
        // Both directions have ended, so the close is the only step left.
        if (c->eof_received && !c->close_sent)
            return tovelsshpriv_channel_schedule_close_action(r, token);
        return 0;
    }
    // An EOF ahead of waiting output would cut that output off. The flag records the request until
    // the output has drained.
    if (has_unsent_output(r, c)) {
        c->eof_after_output = true;
        return 0;
    }
    c->eof_after_output = false;
    // Repeated requests do not queue a second EOF.
    if (tovelsshpriv_actions_has(r, TOVELSSH_ACTION_EOF, token))
        return 0;
    TovelSSHChannelAction a{};
    a.kind = TOVELSSH_ACTION_EOF;
    a.channel_token = token;
    return tovelsshpriv_actions_push(r, &a, false);
}

int tovelsshpriv_channel_schedule_close_action(SSHReactor *r, uint64_t token) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use)
        return LIBSSH2_ERROR_INVAL;
    // Safe to repeat: a close that is sent or queued is not added again. Unlike
    // tovelsshpriv_channel_schedule_close, this leaves other queued actions in place and does not
    // set closing.
    if (c->close_sent || tovelsshpriv_actions_has(r, TOVELSSH_ACTION_CLOSE, token))
        return 0;
    TovelSSHChannelAction a{};
    a.kind = TOVELSSH_ACTION_CLOSE;
    a.channel_token = token;
    return tovelsshpriv_actions_push(r, &a, false);
}

int tovelsshpriv_channel_consumed(SSHReactor *r, TovelSSHChannel *c, uint64_t token, uint64_t bytes) {
    // Refuses a sum that would wrap: with consumed at UINT64_MAX - 10, 10 more bytes are accepted
    // and 11 are not.
    if (!c || !c->in_use || bytes > UINT64_MAX - c->consumed)
        return LIBSSH2_ERROR_INVAL;
    c->consumed += bytes;
    // Window updates are held back until enough bytes have been consumed, so small reads do not
    // each cost a message. One queued update is enough: the action carries no amount, and later
    // bytes keep adding to c->consumed.
    if (c->closing || c->consumed < TOVELSSH_CHANNEL_ACK_THRESHOLD ||
        tovelsshpriv_actions_has(r, TOVELSSH_ACTION_WINDOW_ADJUST, token))
        return 0;
    TovelSSHChannelAction a{};
    a.kind = TOVELSSH_ACTION_WINDOW_ADJUST;
    a.channel_token = token;
    return tovelsshpriv_actions_push(r, &a, false);
}

// Releases what the slot itself holds and zeroes it. It neither tells the owner nor disposes of
// its timers; tovelsshpriv_channel_free does that.
void tovelsshpriv_channel_free_slot(SSHReactor *r, uint64_t token) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use)
        return;
    // Borrowed output belongs to the caller and must not be freed here.
    if (!c->output_borrowed)
        tovelsshpriv_buffer_free(&c->output);
    tovelsshpriv_buffer_free(&c->early_input);
    TovelSSHRelayStream *stream = c->relay_stream;
    // The slot is cleared before the stream is released, so code run by the release already finds
    // the channel gone.
    std::memset(c, 0, sizeof *c);
    if (stream)
        tovelsshpriv_stream_release(stream);
    r->channels_freed += 1;
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                     "Freed channel token=%{public}llu created=%{public}zu freed=%{public}zu live=%{public}zu",
                     static_cast<unsigned long long>(token), static_cast<size_t>(r->channels_created),
                     static_cast<size_t>(r->channels_freed),
                     static_cast<size_t>(r->channels_created - r->channels_freed));
}

int tovelsshpriv_channel_free(SSHReactor *r, uint64_t token) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use)
        return LIBSSH2_ERROR_INVAL;
    // The peer may still answer an open in progress, and that answer needs the slot.
    if (c->role == TOVELSSH_CHANNEL_OPENING)
        return LIBSSH2_ERROR_PROTO;
    const uint32_t role = c->role;
    // The owner data is copied because freeing the slot zeroes it. The owner is told afterwards,
    // when the token is already free, and c is not touched again in case the callee moves the
    // table.
    const auto owner = c->owner;
    tovelsshpriv_channel_free_slot(r, token);
    switch (role) {
    case TOVELSSH_CHANNEL_HELPER:
        tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "tovelssh-helper channel was freed token=%{public}llu",
                         static_cast<unsigned long long>(token));
        tovelsshpriv_helper_channel_exited(r, owner.helper);
        break;
    case TOVELSSH_CHANNEL_COMMAND:
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Command channel was freed token=%{public}llu",
                         static_cast<unsigned long long>(token));
        tovelsshpriv_source_dispose(owner.command.exit_timer);
        // The operation is null if shutdown has already told the command that the session is gone,
        // so it is not told twice.
        if (owner.command.operation)
            tovelsshpriv_command_channel_gone(r, owner.command.operation);
        break;
    case TOVELSSH_CHANNEL_RELAY:
        tovelsshpriv_relay_channel_freed(r, &owner.relay);
        break;
    default:
        break;
    }
    return 0;
}

void tovelsshpriv_reactor_shutdown_channels(SSHReactor *r) {
    // Relays still waiting for their socket lose their channel first, so
    // that their open completions find them gone and say so to the proxy.
    for (uint64_t i = 0; i < r->relay_count; ++i) {
        TovelSSHRelay *relay = &r->relays[i];
        if (relay->generation != 0 && relay->socket_phase == TOVELSSH_RELAY_NO_SOCKET &&
            (relay->channel_phase == TOVELSSH_RELAY_CHANNEL_OPENING ||
             relay->channel_phase == TOVELSSH_RELAY_CHANNEL_OPEN))
            tovelsshpriv_relay_release_channel(r, relay);
    }
    for (uint64_t token = 0; token < r->channel_capacity; ++token) {
        // The slot is looked up afresh on each turn, because a callback from an earlier turn may
        // have moved the table. The loop detaches owners but leaves the slots in use.
        TovelSSHChannel *c = &r->channels[token];
        if (!c->in_use)
            continue;
        switch (c->role) {
        case TOVELSSH_CHANNEL_HELPER:
            c->role = TOVELSSH_CHANNEL_IDLE;
            std::memset(&c->owner, 0, sizeof c->owner);
            break;
        case TOVELSSH_CHANNEL_COMMAND: {
            TovelSSHCommandOperation *operation = c->owner.command.operation;
            tovelsshpriv_source_dispose(c->owner.command.exit_timer);
            c->owner.command.exit_timer = nullptr;
            // Cleared before the call, so that neither a re-entrant call nor a later
            // tovelsshpriv_channel_free reports to this operation again.
            c->owner.command.operation = nullptr;
            if (operation)
                tovelsshpriv_command_session_gone(r, operation);
            break;
        }
        case TOVELSSH_CHANNEL_OPENING: {
            TovelSSHOpenRecord record{};
            record.function = c->owner.opening.completion;
            std::memcpy(record.context, c->owner.opening.context, sizeof record.context);
            // Read before the wipe: an open that already timed out has had its completion called
            // and must not get a second one.
            const bool abandoned = c->owner.opening.open_abandoned;
            tovelsshpriv_source_dispose(c->owner.opening.timer);
            std::memset(&c->owner, 0, sizeof c->owner);
            c->owner.opening.open_abandoned = true; // completed now; nothing calls it again
            if (!abandoned && record.function)
                record.function(r, &record, token, TOVELSSH_OPEN_SESSION_GONE, 0);
            break;
        }
        default:
            break;
        }
    }
    // The remaining relays go last, after the open completions above have had the chance to look
    // them up.
    for (uint64_t i = 0; i < r->relay_count; ++i) {
        TovelSSHRelay *relay = &r->relays[i];
        if (relay->stream)
            tovelsshpriv_relay_remove(r, relay);
    }
}

} // extern "C"
