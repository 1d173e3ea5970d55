// The channel messages of the connection protocol as the reactor receives
// them (open confirmations and failures, data, window adjustments, EOF,
// close, exit status, request replies), and what follows once each of a
// channel's own messages has been written.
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

// SSH message number of SSH_MSG_CHANNEL_FAILURE, the negative reply to a channel request.
constexpr uint8_t MSG_CHANNEL_FAILURE = 100;
// Data kept for a channel without a consumer is not given back as window, so one full window
// (0x200000 bytes, 2 MiB) is as much as can gather here.
constexpr uint64_t kEarlyInputMax = TOVELSSH_CHANNEL_WINDOW;
// Milliseconds a command's channel may stay open after its exit status was reported; see
// exit_grace_over.
constexpr uint64_t kExitGraceMs = 5000;

const char *text(bool value) { return value ? "true" : "false"; }

// Ends the session for an error met while handling a received message; the 0 tells the reactor
// that side, where fail_write passes 1.
void fail_read(SSHReactor *r, int rc) { tovelsshpriv_reactor_fail(r, 0, rc); }

// Returns false in every case, so that code on the write side can fail the session and report it
// in one return statement.
bool fail_write(SSHReactor *r, int rc) {
    tovelsshpriv_reactor_fail(r, 1, rc);
    return false;
}

// A message for a channel number the engine does not have.
TovelSSHChannel *used_channel(SSHReactor *r, uint32_t recipient) {
    // Used for open results and request replies, which answer something the engine sent: a number
    // that is not in use then breaks the protocol and ends the session. The handlers of data,
    // window, EOF, close and exit status look the channel up themselves and ignore an unknown
    // number.
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, recipient);
    if (c && c->in_use)
        return c;
    tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Received packet for unknown channel token=%{public}u", recipient);
    fail_read(r, LIBSSH2_ERROR_PROTO);
    return nullptr;
}

// Ends the open of the channel: the completion learns the outcome unless
// its requester gave up, in which case an opened channel is closed again.
int complete_open(SSHReactor *r, uint64_t token, int32_t outcome, uint32_t code) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || c->role != TOVELSSH_CHANNEL_OPENING)
        return LIBSSH2_ERROR_PROTO;
    // Everything needed later is copied out of the owner data first, because both branches below
    // destroy it: one frees the slot, the other clears the owner for its next use.
    TovelSSHOpenRecord record{};
    record.function = c->owner.opening.completion;
    std::memcpy(record.context, c->owner.opening.context, sizeof record.context);
    const bool abandoned = c->owner.opening.open_abandoned;
    TovelSSHSource *timer = c->owner.opening.timer;
    // A failed open gives its slot back before the completion runs, so the token the completion
    // receives no longer names a channel. It serves only to tell which open has ended.
    if (outcome != TOVELSSH_OPEN_OPENED) {
        tovelsshpriv_channel_free_slot(r, token);
    } else {
        std::memset(&c->owner, 0, sizeof c->owner);
        // The channel must be idle before the completion is called, since the completion may start
        // an exec at once and an exec needs an idle channel.
        c->role = TOVELSSH_CHANNEL_IDLE;
    }
    tovelsshpriv_source_dispose(timer);
    if (!abandoned) {
        if (outcome == TOVELSSH_OPEN_OPENED)
            tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Completing channel open token=%{public}llu",
                             static_cast<unsigned long long>(token));
        else
            tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE,
                             "Completing failed channel open token=%{public}llu code=%{public}u",
                             static_cast<unsigned long long>(token), code);
        // Comes last, and the channel is not touched after it: the completion may use, close or
        // free the channel.
        if (record.function)
            record.function(r, &record, token, outcome, code);
        return 0;
    }
    // Nobody waits for this channel, but the server now holds it open, so it needs a close message
    // of its own. An abandoned open that failed needs nothing more, as its slot is already free.
    if (outcome == TOVELSSH_OPEN_OPENED) {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Channel opened after its requester timed out; closing token=%{public}llu",
                         static_cast<unsigned long long>(token));
        return tovelsshpriv_channel_schedule_close(r, c, token, false);
    }
    return 0;
}

// Output of a buffer-mode channel moved on by amount bytes.
void advance_output(TovelSSHChannel *c, uint64_t amount) {
    // The step is limited to what is pending, so the read offset cannot pass the end: with 10
    // bytes pending, an amount of 12 moves it by 10.
    const uint64_t pending = tovelsshpriv_buffer_pending(&c->output);
    c->output.read_offset += amount < pending ? amount : pending;
    if (tovelsshpriv_buffer_pending(&c->output) != 0)
        return;
    // Borrowed memory belongs to the command operation, so the buffer is replaced by an empty one
    // and never reset or freed. A waiting second input then takes its place from offset 0: with
    // inputs of 100 and 40 bytes, writing the 100th byte makes the 40 bytes the current output,
    // and the caller sees output remaining.
    if (c->output_borrowed) {
        c->output = TovelSSHBuffer{};
        if (c->next_output) {
            // The cast only fits the buffer's field type; the bytes are still the operation's and
            // must not be written to or freed through it.
            c->output.data = const_cast<char *>(c->next_output);
            c->output.length = c->next_output_length;
            c->output.capacity = c->next_output_length;
            c->next_output = nullptr;
            c->next_output_length = 0;
        }
    } else {
        tovelsshpriv_buffer_reset(&c->output, true);
    }
}

// Tells whether the data action must stay queued. Mode 1 channels send from their own output
// buffer; the others send what the relay stream has queued for the channel.
bool output_remains(const TovelSSHChannel *c) {
    if (c->mode == 1)
        return tovelsshpriv_buffer_pending(&c->output) != 0;
    return c->relay_stream && c->relay_stream->to_channel.count != 0;
}

// Follows up one written data chunk, whose size is in the action's length. The action stays queued
// while output remains, so one action carries the whole output chunk by chunk; once it is drained
// the action is popped, a waiting EOF is scheduled and the owner may supply more. The token is
// copied first because the action is not used after the pop.
bool data_written(SSHReactor *r, TovelSSHChannelAction *a, TovelSSHChannel *c, int32_t result) {
    const uint64_t token = a->channel_token;
    if (result < 0) {
        tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE,
                         "Channel write failed with code %{public}d; has_transmitted_data=%{public}s "
                         "token=%{public}llu pointer=%{public}p",
                         result, text(c->transmitted), static_cast<unsigned long long>(token),
                         static_cast<void *>(c));
        return fail_write(r, result);
    }
    const uint64_t amount = a->length;
    if (amount != 0) {
        // The chunk must have been cut to the server's window when it was built; a larger amount
        // would wrap this unsigned count.
        c->remote_window -= static_cast<uint32_t>(amount);
        // Set by traffic in either direction; the handlers here read it only for their failure
        // logs.
        c->transmitted = true;
        if (c->mode == 1)
            advance_output(c, amount);
        else if (c->relay_stream)
            tovelsshpriv_relay_stream_consume(c->relay_stream, amount);
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Wrote %{public}d bytes to SSH channel token=%{public}llu pointer=%{public}p",
                         static_cast<int>(amount), static_cast<unsigned long long>(token), static_cast<void *>(c));
    }
    // The chunk is accounted for. Clearing its length keeps the same bytes from being counted
    // again while the action stays queued.
    a->length = 0;
    // A closing channel sends no more data, so the rest is dropped in the way its storage demands:
    // an owned buffer is reset, borrowed inputs (the second one too) are merely forgotten, and a
    // relay's queue is consumed whole. Popping the action lets the messages queued after it, such
    // as the close, have their turn.
    if (c->closing) {
        if (c->mode == 1 && !c->output_borrowed) {
            tovelsshpriv_buffer_reset(&c->output, true);
        } else if (c->mode == 1) {
            c->output = TovelSSHBuffer{};
            c->next_output = nullptr;
            c->next_output_length = 0;
        } else if (c->relay_stream) {
            tovelsshpriv_relay_stream_consume(c->relay_stream, c->relay_stream->to_channel.count);
        }
        tovelsshpriv_actions_pop(r);
        return true;
    }
    // An empty chunk means nothing was left to send: the output is drained.
    if (amount != 0 && output_remains(c))
        return true;
    tovelsshpriv_actions_pop(r);
    // An EOF asked for while data was still queued had to wait, since nothing may follow an EOF.
    // The data action is gone now, and the flag is cleared first so that the EOF is scheduled
    // once.
    if (c->eof_after_output) {
        c->eof_after_output = false;
        int rc = tovelsshpriv_channel_schedule_eof(r, c, token);
        if (rc != 0)
            return fail_write(r, rc);
    }
    // Drained output means room for more: a helper channel resumes its reads and a relay decides
    // anew whether to read its socket. A command gave its input whole with the exec, so there is
    // nothing to refill. No other role sends data.
    switch (c->role) {
    case TOVELSSH_CHANNEL_HELPER:
        tovelsshpriv_helper_channel_resume_reads(r, c->owner.helper);
        // Resuming the reads may itself have failed the session, so the result is the reactor's
        // state and not simply true.
        return tovelsshpriv_reactor_is_open(r);
    case TOVELSSH_CHANNEL_RELAY: {
        TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, &c->owner.relay);
        if (!relay)
            return fail_write(r, LIBSSH2_ERROR_PROTO);
        tovelsshpriv_relay_update_reader(r, relay);
        return true;
    }
    case TOVELSSH_CHANNEL_COMMAND:
        return true;
    default:
        return fail_write(r, LIBSSH2_ERROR_PROTO);
    }
}

// Runs when the grace after an exit status is over. The channel is looked up again by token, and
// the timer must still be the one stored in it, so a timer that does not belong to the command now
// using the number does nothing.
void exit_grace_over(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, ctx->channel_token);
    if (!c || !c->in_use || c->role != TOVELSSH_CHANNEL_COMMAND || c->owner.command.exit_timer != ctx->source)
        return;
    tovelsshpriv_source_dispose(c->owner.command.exit_timer);
    c->owner.command.exit_timer = nullptr;
    int rc = tovelsshpriv_channel_schedule_close(r, c, ctx->channel_token, false);
    if (rc != 0) {
        tovelsshpriv_reactor_fail(r, 1, rc);
        return;
    }
    // A timer runs outside the handling of messages, so it has to ask for the newly queued close
    // to be written; the message handlers here do not make this call.
    tovelsshpriv_reactor_update_writable(r);
}

} // namespace

extern "C" {

void tovelsshpriv_channel_open_confirmed(SSHReactor *r, uint32_t recipient, uint32_t sender, uint32_t window,
                                         uint32_t max_packet) {
    TovelSSHChannel *c = used_channel(r, recipient);
    if (!c)
        return;
    // A packet size of nothing (or next to nothing) would move the data a few
    // bytes per message, forever.
    if (max_packet < TOVELSSH_CHANNEL_PACKET_FLOOR || c->role != TOVELSSH_CHANNEL_OPENING) {
        // A maximum packet of 511 bytes is refused and 512 is accepted. A second confirmation for
        // the same channel ends here too, since its role is no longer opening.
        fail_read(r, LIBSSH2_ERROR_PROTO);
        return;
    }
    // The server's number, window and packet size must be in place before complete_open, whose
    // completion may send on the channel at once.
    c->remote_id = sender;
    c->remote_window = window;
    c->remote_max_packet = max_packet;
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Channel open confirmed token=%{public}llu pointer=%{public}p",
                     static_cast<unsigned long long>(recipient), static_cast<void *>(c));
    int rc = complete_open(r, recipient, TOVELSSH_OPEN_OPENED, 0);
    if (rc != 0)
        fail_read(r, rc);
}

void tovelsshpriv_channel_open_failed(SSHReactor *r, uint32_t recipient, uint32_t reason) {
    TovelSSHChannel *c = used_channel(r, recipient);
    if (!c)
        return;
    tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE,
                     "Channel open failed with code %{public}u; freeing token=%{public}llu pointer=%{public}p", reason,
                     static_cast<unsigned long long>(recipient), static_cast<void *>(c));
    // Frees the slot, so the channel pointer is not used afterwards. A failure message for a
    // channel that was not opening comes back as a protocol error and ends the session.
    int rc = complete_open(r, recipient, TOVELSSH_OPEN_REFUSED, reason);
    if (rc != 0)
        fail_read(r, rc);
}

void tovelsshpriv_channel_window_adjusted(SSHReactor *r, uint32_t recipient, uint32_t bytes) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, recipient);
    if (!c || !c->in_use)
        return;
    // SSH limits a window to 2^32-1 bytes. The test subtracts so that it cannot overflow itself:
    // with 0xFFFFFFF0 in hand only 15 more fit, so an adjustment of 32 fails the session.
    if (bytes > UINT32_MAX - c->remote_window) {
        fail_read(r, LIBSSH2_ERROR_PROTO);
        return;
    }
    c->remote_window += bytes;
    // Output that had stopped for lack of window starts again here. Without this nothing in the
    // adjustment would get the data action queued again.
    if (c->window_blocked) {
        c->window_blocked = false;
        int rc = tovelsshpriv_channel_schedule_write(r, recipient);
        if (rc != 0)
            fail_read(r, rc);
    }
}

void tovelsshpriv_channel_receive_data(SSHReactor *r, uint32_t recipient, uint32_t data_type,
                                       const unsigned char *data, size_t length) {
    // Noted before the channel is looked up: data for an unknown channel still shows that the
    // server is alive.
    r->last_activity = tovelsshpriv_clock();
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, recipient);
    if (!c || !c->in_use)
        return;
    // The server may send no more than the window and the packet size it was
    // given: anything beyond is a broken peer, and dropping it would lose data.
    if (length > c->local_max_packet || length > c->local_window) {
        tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE,
                         "Received %{public}zu bytes beyond the window or packet size of channel token=%{public}u",
                         length, recipient);
        fail_read(r, LIBSSH2_ERROR_PROTO);
        return;
    }
    // The check above keeps this from wrapping. A full window of 2097152 bytes stands at 2064384
    // after a packet of 32768, and grows again only when a window adjustment has been written.
    c->local_window -= static_cast<uint32_t>(length);
    if (length == 0)
        return;
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Received %{public}zu bytes from SSH channel token=%{public}u stream=%{public}u",
                     length, recipient, data_type);
    c->transmitted = true;
    // Type 0 is the ordinary stream. Any other type counts as extended data, which in SSH means
    // standard error.
    const bool extended = data_type != 0;
    // Whether someone is attached to take the bytes: in mode 1 a command or a helper channel,
    // otherwise a relay stream.
    const bool consumer = c->mode == 1 ? c->role == TOVELSSH_CHANNEL_COMMAND || c->role == TOVELSSH_CHANNEL_HELPER
                                       : c->relay_stream != nullptr;
    int rc = 0;
    // Ordinary data may arrive between the open and the moment a consumer attaches, so it is kept.
    // It is not counted as consumed, which leaves the window reduced and holds the server back.
    // Exactly 2 MiB in total still fits; one byte more fails the session.
    if (!extended && !consumer) {
        if (tovelsshpriv_buffer_pending(&c->early_input) + length > kEarlyInputMax)
            rc = LIBSSH2_ERROR_OUT_OF_BOUNDARY;
        else
            rc = tovelsshpriv_buffer_append(&c->early_input, data, length);
        if (rc != 0)
            fail_read(r, rc);
        return;
    }
    // Three kinds of data have no receiver: extended data without a consumer, anything on a
    // closing channel, and extended data on a relay, whose socket has a single stream. They still
    // count as consumed, because bytes never counted would shrink the window for good.
    if (!consumer || c->closing || (extended && c->mode == 0)) {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Discarding %{public}zu bytes from unattached or closing channel token=%{public}u "
                         "stream=%{public}u",
                         length, recipient, data_type);
        rc = tovelsshpriv_channel_consumed(r, c, recipient, length);
        if (rc != 0)
            fail_read(r, rc);
        return;
    }
    switch (c->role) {
    case TOVELSSH_CHANNEL_RELAY: {
        TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, &c->owner.relay);
        if (!relay || !relay->stream || relay->socket_phase != TOVELSSH_RELAY_SOCKET_ATTACHED) {
            fail_read(r, LIBSSH2_ERROR_PROTO);
            return;
        }
        // The window is not touched here for a relay, unlike for a command, whose bytes count as
        // consumed as soon as they are handed over.
        rc = tovelsshpriv_relay_deliver(r, relay, data, length);
        if (rc != 0)
            fail_read(r, rc);
        return;
    }
    case TOVELSSH_CHANNEL_COMMAND: {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Delivering %{public}zu bytes from command channel token=%{public}llu stream=%{public}u",
                         length, static_cast<unsigned long long>(recipient), data_type);
        TovelSSHCommandOperation *operation = c->owner.command.operation;
        if (operation)
            tovelsshpriv_command_output(r, operation, extended, data, length);
        // The command may have closed or freed the channel meanwhile.
        c = tovelsshpriv_reactor_channel(r, recipient);
        if (c && c->in_use && tovelsshpriv_reactor_is_open(r)) {
            rc = tovelsshpriv_channel_consumed(r, c, recipient, length);
            if (rc != 0)
                fail_read(r, rc);
        }
        return;
    }
    case TOVELSSH_CHANNEL_HELPER: {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Delivering %{public}zu bytes from tovelssh-helper channel token=%{public}llu "
                         "stream=%{public}u",
                         length, static_cast<unsigned long long>(recipient), data_type);
        // The handle is copied because the channel may be gone after the delivery; both the
        // channel and the helper record are therefore looked up again below.
        const TovelSSHHandle helper = c->owner.helper;
        tovelsshpriv_helper_channel_receive(r, helper, extended, data, length);
        if (!tovelsshpriv_reactor_is_open(r))
            return;
        c = tovelsshpriv_reactor_channel(r, recipient);
        if (!c || !c->in_use)
            return;
        TovelSSHHelperChannel *record = tovelsshpriv_reactor_helper_channel(r, helper);
        // Extended output, and output whose helper record has gone, is finished with at once.
        // Ordinary output is counted on the helper record instead, which then decides when window
        // goes back.
        if (extended || !record) {
            rc = tovelsshpriv_channel_consumed(r, c, recipient, length);
            if (rc != 0)
                fail_read(r, rc);
            return;
        }
        tovelsshpriv_helper_channel_count_received(record, length);
        tovelsshpriv_helper_channel_update_window(r, record);
        return;
    }
    default:
        fail_read(r, LIBSSH2_ERROR_PROTO);
        return;
    }
}

void tovelsshpriv_channel_received_eof(SSHReactor *r, uint32_t recipient) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, recipient);
    if (!c || !c->in_use)
        return;
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                     "Received channel EOF; sent_eof=%{public}s closing=%{public}s token=%{public}llu "
                     "pointer=%{public}p",
                     text(c->eof_sent), text(c->closing), static_cast<unsigned long long>(recipient),
                     static_cast<void *>(c));
    // Recorded before anything else, so that a local EOF written later finds it and schedules the
    // close (see the EOF case of tovelsshpriv_channel_action_written).
    c->eof_received = true;
    if (c->relay_stream)
        c->relay_stream->channel_open = false;
    // Both directions have ended, so the channel can close. Whichever EOF comes second schedules
    // the close: here when it is the server's, in the write follow-up when it is ours.
    if (c->eof_sent) {
        int rc = tovelsshpriv_channel_schedule_close_action(r, recipient);
        if (rc != 0) {
            fail_read(r, rc);
            return;
        }
    }
    // The owner of a closing channel is not told about the EOF.
    if (c->closing)
        return;
    switch (c->role) {
    case TOVELSSH_CHANNEL_HELPER:
        tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "tovelssh-helper channel reached EOF token=%{public}llu",
                         static_cast<unsigned long long>(recipient));
        // A helper is expected to keep running, so the end of its output finishes the helper
        // channel.
        tovelsshpriv_helper_channel_finish(r, c->owner.helper, 6);
        break;
    case TOVELSSH_CHANNEL_COMMAND:
        if (!c->owner.command.operation) {
            fail_read(r, LIBSSH2_ERROR_PROTO);
            return;
        }
        // The EOF does not end the operation: an exit status may still follow it.
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Received EOF from command channel token=%{public}llu",
                         static_cast<unsigned long long>(recipient));
        break;
    case TOVELSSH_CHANNEL_RELAY: {
        // Passed as a copy, so the argument stays valid whatever the relay does to the channel.
        const TovelSSHHandle relay = c->owner.relay;
        int rc = tovelsshpriv_relay_channel_eof(r, &relay, recipient);
        if (rc != 0)
            fail_read(r, rc);
        break;
    }
    default:
        break;
    }
}

void tovelsshpriv_channel_received_close(SSHReactor *r, uint32_t recipient) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, recipient);
    if (!c || !c->in_use)
        return;
    // A server may close without sending EOF first, so a close counts as both.
    c->eof_received = true;
    c->remote_closed = true;
    if (c->relay_stream) {
        c->relay_stream->reading = false;
        c->relay_stream->channel_open = false;
    }
    int rc;
    // A channel number may be freed only when close messages have gone both ways. If ours was sent
    // first, the server's completes the pair and the channel is freed here; if not, ours is
    // scheduled now and the channel is freed once it is written.
    if (c->close_sent) {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Remote close received after local close; freeing channel token=%{public}llu "
                         "pointer=%{public}p",
                         static_cast<unsigned long long>(recipient), static_cast<void *>(c));
        rc = tovelsshpriv_channel_free(r, recipient);
    } else {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Remote close received before local close; scheduling local close token=%{public}llu "
                         "pointer=%{public}p",
                         static_cast<unsigned long long>(recipient), static_cast<void *>(c));
        rc = tovelsshpriv_channel_schedule_close(r, c, recipient, false);
        if (rc == 0 && c->role == TOVELSSH_CHANNEL_RELAY) {
            // The relay stops reading its socket now.
            TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, &c->owner.relay);
            if (relay)
                tovelsshpriv_relay_update_reader(r, relay);
        }
    }
    if (rc != 0)
        fail_read(r, rc);
}

void tovelsshpriv_channel_exit_status(SSHReactor *r, uint32_t recipient, uint32_t status) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, recipient);
    if (!c || !c->in_use)
        return;
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                     "Channel reported exit status %{public}u token=%{public}llu pointer=%{public}p", status,
                     static_cast<unsigned long long>(recipient), static_cast<void *>(c));
    switch (c->role) {
    case TOVELSSH_CHANNEL_HELPER:
        tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "tovelssh-helper exited with status %{public}u token=%{public}llu",
                         status, static_cast<unsigned long long>(recipient));
        // For a helper the exit is only passed on; the EOF and the grace timer below are for
        // commands.
        tovelsshpriv_helper_channel_exit_reported(r, c->owner.helper);
        return;
    case TOVELSSH_CHANNEL_COMMAND: {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Command channel reported exit status %{public}u token=%{public}llu; sending EOF", status,
                         static_cast<unsigned long long>(recipient));
        if (c->owner.command.operation)
            tovelsshpriv_command_exit_status(r, c->owner.command.operation, status);
        // The process has ended and reads no more input, so our side is finished too. With the
        // server's EOF this leads to the close.
        int rc = tovelsshpriv_channel_schedule_eof(r, c, recipient);
        if (rc != 0) {
            fail_read(r, rc);
            return;
        }
        // One timer per channel: a repeated exit status does not extend the grace.
        if (!c->owner.command.exit_timer) {
            // A server that reports the exit but never closes is closed for it.
            TovelSSHSourceContext *ctx = nullptr;
            // The delay is in nanoseconds: 5000 * 1000000 = 5000000000, which needs 64 bits.
            c->owner.command.exit_timer = tovelsshpriv_reactor_timer(
                r, tovelsshpriv_time(0, int64_t(kExitGraceMs * 1000000)), exit_grace_over, &ctx);
            if (!c->owner.command.exit_timer) {
                fail_read(r, LIBSSH2_ERROR_ALLOC);
                return;
            }
            // Filled in after the timer exists; that is in time because the handler runs on this
            // same queue and cannot start before this function returns.
            ctx->channel_token = recipient;
        }
        return;
    }
    default:
        fail_read(r, LIBSSH2_ERROR_PROTO);
        return;
    }
}

// Answers a server's channel request with a refusal. Returns false only when queueing failed and
// the session was ended for it; an unknown channel needs no answer and gives true.
bool tovelsshpriv_channel_send_failure(SSHReactor *r, uint32_t recipient) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, recipient);
    if (!c || !c->in_use)
        return true;
    unsigned char message[5] = {MSG_CHANNEL_FAILURE};
    // The message carries the server's number for the channel, not ours: for remote number 3 the
    // five bytes are 100, 0, 0, 0, 3.
    tovelsshpriv_store_u32(message + 1, c->remote_id);
    int rc = tovelsshpriv_reactor_queue_packet(r, message, sizeof message);
    if (rc != 0) {
        fail_read(r, rc);
        return false;
    }
    return true;
}

void tovelsshpriv_channel_request_succeeded(SSHReactor *r, uint32_t recipient) {
    TovelSSHChannel *c = used_channel(r, recipient);
    if (!c)
        return;
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Channel request succeeded token=%{public}llu pointer=%{public}p",
                     static_cast<unsigned long long>(recipient), static_cast<void *>(c));
    if (c->role == TOVELSSH_CHANNEL_HELPER) {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "tovelssh-helper exec request succeeded token=%{public}llu",
                         static_cast<unsigned long long>(recipient));
    } else if (c->role == TOVELSSH_CHANNEL_COMMAND && c->owner.command.operation) {
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Command exec request succeeded token=%{public}llu",
                         static_cast<unsigned long long>(recipient));
        // The same call is made once the exec message has been written, so the operation must bear
        // hearing it again here.
        tovelsshpriv_command_exec_started(r, c->owner.command.operation);
    } else {
        // Exec requests belong to commands and helpers, so a success for any other channel answers
        // nothing that was asked.
        fail_read(r, LIBSSH2_ERROR_PROTO);
    }
}

void tovelsshpriv_channel_request_failed(SSHReactor *r, uint32_t recipient) {
    TovelSSHChannel *c = used_channel(r, recipient);
    if (!c)
        return;
    tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Channel request failed token=%{public}llu pointer=%{public}p",
                     static_cast<unsigned long long>(recipient), static_cast<void *>(c));
    // Exec runs on mode 1 channels only; a relay sends no requests that could fail.
    if (c->mode != 1) {
        fail_read(r, LIBSSH2_ERROR_PROTO);
        return;
    }
    tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Exec request failed; closing channel token=%{public}llu pointer=%{public}p",
                     static_cast<unsigned long long>(recipient), static_cast<void *>(c));
    // The close is queued before the owner is told, so the owner's reaction finds a channel that
    // is already on its way out.
    int rc = tovelsshpriv_channel_schedule_close(r, c, recipient, false);
    if (rc != 0) {
        fail_read(r, rc);
        return;
    }
    if (c->role == TOVELSSH_CHANNEL_HELPER) {
        tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "tovelssh-helper exec request failed token=%{public}llu",
                         static_cast<unsigned long long>(recipient));
        tovelsshpriv_helper_channel_finish(r, c->owner.helper, 4);
    } else if (c->role == TOVELSSH_CHANNEL_COMMAND && c->owner.command.operation) {
        tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Command exec request failed token=%{public}llu",
                         static_cast<unsigned long long>(recipient));
        tovelsshpriv_command_exec_failed(r, c->owner.command.operation, LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED);
    }
}

// Takes the result of writing one queued action, negative for an error, and does what has to
// follow it. Returns false when the session has failed. In each successful case the action is
// popped before follow-up actions are scheduled, except that a data action stays while it has more
// to send.
bool tovelsshpriv_channel_action_written(SSHReactor *r, TovelSSHChannelAction *a, int32_t result) {
    const uint64_t token = a->channel_token;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    // A channel must outlive its queued actions. When it is gone, a write error is reported as it
    // is, and a successful write becomes a protocol error.
    if (!c || !c->in_use)
        return fail_write(r, result < 0 ? result : LIBSSH2_ERROR_PROTO);
    switch (a->kind) {
    case TOVELSSH_ACTION_DATA:
        return data_written(r, a, c, result);
    case TOVELSSH_ACTION_WINDOW_ADJUST: {
        if (result < 0) {
            tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE,
                             "Channel window adjustment failed with code %{public}d token=%{public}llu "
                             "pointer=%{public}p",
                             result, static_cast<unsigned long long>(token), static_cast<void *>(c));
            return fail_write(r, result);
        }
        const uint64_t amount = a->length;
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                         "Adjusted SSH channel window by %{public}zu bytes token=%{public}llu pointer=%{public}p",
                         static_cast<size_t>(amount), static_cast<unsigned long long>(token), static_cast<void *>(c));
        // The larger window counts from the moment the message is written, as the server cannot
        // use it before.
        c->local_window += static_cast<uint32_t>(amount);
        // More bytes may have been consumed while the message was on its way, so only the returned
        // part is taken off, never below 0. If 1200000 were returned and the count has reached
        // 1500000, 300000 remain for a later message.
        c->consumed -= amount < c->consumed ? amount : c->consumed;
        tovelsshpriv_actions_pop(r);
        // Has to come after the pop, or the finished action would itself be found as queued and
        // the next adjustment would be skipped. The remainder goes out at once only when it has
        // reached the threshold of 0x100000 bytes.
        if (!c->closing && c->consumed >= TOVELSSH_CHANNEL_ACK_THRESHOLD &&
            !tovelsshpriv_actions_has(r, TOVELSSH_ACTION_WINDOW_ADJUST, token)) {
            TovelSSHChannelAction next{};
            next.kind = TOVELSSH_ACTION_WINDOW_ADJUST;
            next.channel_token = token;
            int rc = tovelsshpriv_actions_push(r, &next, false);
            if (rc != 0)
                return fail_write(r, rc);
        }
        return true;
    }
    case TOVELSSH_ACTION_EOF:
        if (result < 0) {
            tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE,
                             "Sending channel EOF failed with code %{public}d; has_transmitted_data=%{public}s "
                             "token=%{public}llu pointer=%{public}p",
                             result, text(c->transmitted), static_cast<unsigned long long>(token),
                             static_cast<void *>(c));
            return fail_write(r, result);
        }
        c->eof_sent = true;
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Sent channel EOF result=%{public}d token=%{public}llu pointer=%{public}p",
                         result, static_cast<unsigned long long>(token), static_cast<void *>(c));
        tovelsshpriv_actions_pop(r);
        // The counterpart of the check in tovelsshpriv_channel_received_eof, for the case that the
        // server's EOF came first.
        if (c->eof_received) {
            tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                             "Remote EOF was already received; scheduling channel close token=%{public}llu "
                             "pointer=%{public}p",
                             static_cast<unsigned long long>(token), static_cast<void *>(c));
            int rc = tovelsshpriv_channel_schedule_close_action(r, token);
            if (rc != 0)
                return fail_write(r, rc);
        }
        return true;
    case TOVELSSH_ACTION_CLOSE:
        if (result < 0) {
            tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE,
                             "Closing channel failed with code %{public}d; has_transmitted_data=%{public}s "
                             "token=%{public}llu pointer=%{public}p",
                             result, text(c->transmitted), static_cast<unsigned long long>(token),
                             static_cast<void *>(c));
            return fail_write(r, result);
        }
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "channel_close: token=%{public}llu pointer=%{public}p result=%{public}d",
                         static_cast<unsigned long long>(token), static_cast<void *>(c), result);
        tovelsshpriv_actions_pop(r);
        // Set only after the write, so that a server's close arriving from now on frees the
        // channel instead of scheduling a second close.
        c->close_sent = true;
        if (c->remote_closed) {
            tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL,
                             "Local close completed after remote close; freeing channel token=%{public}llu "
                             "pointer=%{public}p",
                             static_cast<unsigned long long>(token), static_cast<void *>(c));
            int rc = tovelsshpriv_channel_free(r, token);
            if (rc != 0)
                return fail_write(r, rc);
        }
        // Freeing the channel tells its consumer, which may have ended the session meanwhile.
        return tovelsshpriv_reactor_is_open(r);
    case TOVELSSH_ACTION_OPEN:
        if (result < 0) {
            tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Sending channel open failed with code %{public}d token=%{public}llu",
                             result, static_cast<unsigned long long>(token));
            return fail_write(r, result);
        }
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Sent channel open result=%{public}d token=%{public}llu", result,
                         static_cast<unsigned long long>(token));
        // The channel stays in the opening role; the server's confirmation or failure, or the
        // open's timer, decides what becomes of it.
        tovelsshpriv_actions_pop(r);
        return true;
    case TOVELSSH_ACTION_EXEC:
        // Relies on the numeric order of the roles: those that can run an exec must not be
        // numbered below the command role.
        if (c->role < TOVELSSH_CHANNEL_COMMAND)
            return fail_write(r, LIBSSH2_ERROR_PROTO);
        // The owner is told before the session fails, so a command learns the error of its own
        // exec first. The close is queued ahead of that, and its result is not needed because the
        // session ends anyway.
        if (result < 0) {
            tovelsshpriv_log(2, TOVELSSH_LOG_FAILURE, "Starting exec request failed with code %{public}d token=%{public}llu",
                             result, static_cast<unsigned long long>(token));
            tovelsshpriv_actions_pop(r);
            tovelsshpriv_channel_schedule_close(r, c, token, false);
            if (c->role == TOVELSSH_CHANNEL_HELPER)
                tovelsshpriv_helper_channel_finish(r, c->owner.helper, 4);
            else if (c->owner.command.operation)
                tovelsshpriv_command_exec_failed(r, c->owner.command.operation, result);
            return fail_write(r, result);
        }
        tovelsshpriv_log(2, TOVELSSH_LOG_DETAIL, "Started exec request token=%{public}llu",
                         static_cast<unsigned long long>(token));
        tovelsshpriv_actions_pop(r);
        // Only a command is told at this point; the call may end the session, hence the check of
        // the reactor in the return.
        if (c->role == TOVELSSH_CHANNEL_COMMAND && c->owner.command.operation)
            tovelsshpriv_command_exec_started(r, c->owner.command.operation);
        return tovelsshpriv_reactor_is_open(r);
    default:
        return fail_write(r, LIBSSH2_ERROR_PROTO);
    }
}

} // extern "C"
