// The reactor's queue of pending connection-protocol messages, the pump that
// sends them, and the byte buffers shared by channels and relays.
#include "channel_action.h"

#include "crypto/crypto_util.h"
#include "reactor_calls.h"
#include "runtime/log.h"
#include "runtime/queue.h"
#include "session/reactor_record.h"
#include "tovelssh/ssh_errors.h"
#include "transport.h"
#include "wire_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t MSG_CHANNEL_WINDOW_ADJUST = SSH_MSG_CHANNEL_WINDOW_ADJUST;
constexpr uint8_t MSG_CHANNEL_DATA = 94;
constexpr uint8_t MSG_CHANNEL_EOF = 96;
constexpr uint8_t MSG_CHANNEL_CLOSE = 97;
constexpr uint8_t MSG_CHANNEL_REQUEST = 98;
// Sixty seconds, compared with a difference of tovelsshpriv_clock values. The ull suffix makes the
// whole product 64-bit, as 60,000,000,000 does not fit in 32 bits.
constexpr uint64_t PING_AFTER_SILENCE_NS = 60ull * 1000 * 1000 * 1000;

// Maps a queue position, counted from the head, to its place in the circular array: with capacity
// 8 and head 6, position 3 is element 1. The capacity must not be zero.
TovelSSHChannelAction &slot(SSHReactor *r, uint64_t i) {
    return r->actions[(r->actions_head + i) % r->actions_capacity];
}

// EXEC is left out because it follows different rules: it is held back while a ping is
// outstanding, whereas these kinds may overtake it on other channels.
bool channel_kind(uint32_t kind) {
    return kind == TOVELSSH_ACTION_DATA || kind == TOVELSSH_ACTION_WINDOW_ADJUST || kind == TOVELSSH_ACTION_EOF ||
           kind == TOVELSSH_ACTION_CLOSE;
}

// A token that no longer names a channel counts as not pristine.
bool pristine(SSHReactor *r, uint64_t token) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    return c && tovelsshpriv_channel_pristine(c);
}

// The channel's unsent output: the rest of its buffer, or the relay's bytes.
uint64_t unsent_output(TovelSSHChannel *c, const char **data) {
    // In mode 1 the channel owns its output buffer; otherwise the bytes belong to the relay
    // stream, and a channel without one has nothing to send. The pointer is borrowed, so it must
    // be used before the source changes.
    if (c->mode == 1) {
        *data = c->output.data ? c->output.data + c->output.read_offset : nullptr;
        return tovelsshpriv_buffer_pending(&c->output);
    }
    *data = nullptr;
    return c->relay_stream ? tovelsshpriv_relay_stream_pending(c->relay_stream, data) : 0;
}

// The constant false lets the pump fail the reactor and stop in a single return statement.
bool fail_write(SSHReactor *r, int error) {
    tovelsshpriv_reactor_fail(r, 1, error);
    return false;
}

} // namespace

extern "C" {

// Grows the array to hold at least n actions, doubling from 8 (n = 9 gives 16) up to
// TOVELSSH_ACTIONS_MAX. On failure the queue is unchanged; on growth, pointers into the old array
// become invalid.
int tovelsshpriv_actions_reserve(SSHReactor *r, uint64_t n) {
    if (n <= r->actions_capacity)
        return 0;
    if (n > TOVELSSH_ACTIONS_MAX)
        return LIBSSH2_ERROR_ALLOC;
    uint64_t capacity = r->actions_capacity ? r->actions_capacity : 8;
    // Jumping to the maximum once past half of it avoids overshooting, and the loop still ends
    // because n was checked against that maximum.
    while (capacity < n)
        capacity = capacity > TOVELSSH_ACTIONS_MAX / 2 ? TOVELSSH_ACTIONS_MAX : capacity * 2;
    auto *grown = static_cast<TovelSSHChannelAction *>(std::calloc(capacity, sizeof(TovelSSHChannelAction)));
    if (!grown)
        return LIBSSH2_ERROR_ALLOC;
    // Entries are copied in queue order, which unwraps the circle, so the head restarts at 0.
    // Their data pointers move along, so the old array is freed without freeing the actions.
    for (uint64_t i = 0; i < r->actions_count; ++i)
        grown[i] = slot(r, i);
    std::free(r->actions);
    r->actions = grown;
    r->actions_capacity = capacity;
    r->actions_head = 0;
    return 0;
}

// Needs a free slot: nothing is checked here, and in a full queue an existing entry would be
// overwritten. The queue takes over action->data.
void tovelsshpriv_actions_put(SSHReactor *r, const TovelSSHChannelAction *action, bool at_front) {
    if (at_front) {
        // Stepping back from element 0 wraps to the last element; the explicit test avoids an
        // unsigned underflow.
        r->actions_head = r->actions_head == 0 ? r->actions_capacity - 1 : r->actions_head - 1;
        r->actions[r->actions_head] = *action;
    } else {
        r->actions[(r->actions_head + r->actions_count) % r->actions_capacity] = *action;
    }
    r->actions_count += 1;
}

// Ownership of action->data passes to the queue only when 0 is returned; after an error the caller
// still has to free it. Growing may move the entries, so earlier slot pointers must not be kept
// across a push.
int tovelsshpriv_actions_push(SSHReactor *r, const TovelSSHChannelAction *action, bool at_front) {
    if (r->actions_count == r->actions_capacity) {
        // Without this test the count plus one could wrap to 0, which the reserve step would
        // accept as already satisfied.
        if (r->actions_count == UINT64_MAX)
            return LIBSSH2_ERROR_ALLOC;
        int rc = tovelsshpriv_actions_reserve(r, r->actions_count + 1);
        if (rc != 0)
            return rc;
    }
    tovelsshpriv_actions_put(r, action, at_front);
    return 0;
}

// The pointer is valid only until the queue is next changed, since pushes, pops and moves shift or
// reallocate entries.
TovelSSHChannelAction *tovelsshpriv_actions_get(SSHReactor *r, uint64_t i) {
    if (!r || i >= r->actions_count)
        return nullptr;
    return &slot(r, i);
}

void tovelsshpriv_action_free(TovelSSHChannelAction *action) {
    // Relies on the numeric order of the action kinds: those from OPEN to PACKET own their data,
    // and a new kind must be placed inside or outside that range accordingly.
    if (action->kind >= TOVELSSH_ACTION_OPEN && action->kind <= TOVELSSH_ACTION_PACKET)
        tovelsshpriv_wipe_free(action->data, action->length); // exec commands may carry secrets
    std::memset(action, 0, sizeof *action);
}

void tovelsshpriv_actions_pop(SSHReactor *r) {
    if (r->actions_count == 0)
        return;
    tovelsshpriv_action_free(&slot(r, 0));
    r->actions_count -= 1;
    // An emptied queue starts again at element 0; otherwise the head advances and wraps at the end
    // of the array.
    r->actions_head = r->actions_count == 0 ? 0 : (r->actions_head + 1) % r->actions_capacity;
}

// Rotates the first i + 1 entries so the others keep their relative order: moving position 2 of A
// B C D gives C A B D.
void tovelsshpriv_actions_move_to_front(SSHReactor *r, uint64_t i) {
    if (i == 0 || i >= r->actions_count)
        return;
    TovelSSHChannelAction moved = slot(r, i);
    for (uint64_t j = i; j > 0; --j)
        slot(r, j) = slot(r, j - 1);
    slot(r, 0) = moved;
}

// Actions in flight count too.
bool tovelsshpriv_actions_has(SSHReactor *r, uint32_t kind, uint64_t token) {
    for (uint64_t i = 0; i < r->actions_count; ++i) {
        const TovelSSHChannelAction &a = slot(r, i);
        if (a.kind == kind && a.channel_token == token)
            return true;
    }
    return false;
}

// An action in flight must stay, because the transport still has part of its message to write and
// its completion is yet to run. Opens, pings and packets are not dropped with a channel either.
bool tovelsshpriv_action_droppable(const TovelSSHChannelAction *a, uint64_t token) {
    return a->channel_token == token && !a->in_flight &&
           (channel_kind(a->kind) || a->kind == TOVELSSH_ACTION_EXEC);
}

// Compacts the queue in place and in order: dropping A from A1 B A2 moves B to position 0. The
// count is updated only after the loop, as slots are found from the head and capacity alone.
void tovelsshpriv_actions_drop_channel(SSHReactor *r, uint64_t token) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < r->actions_count; ++i) {
        TovelSSHChannelAction &a = slot(r, i);
        if (tovelsshpriv_action_droppable(&a, token)) {
            tovelsshpriv_action_free(&a);
            continue;
        }
        if (kept != i) {
            slot(r, kept) = a;
            // The data pointer now belongs to the new slot, so the old one is cleared to leave a
            // single owner.
            std::memset(&a, 0, sizeof a);
        }
        ++kept;
    }
    r->actions_count = kept;
    if (kept == 0)
        r->actions_head = 0;
}

// Frees every entry, including one in flight, and leaves a state from which a later push allocates
// afresh.
void tovelsshpriv_actions_drain(SSHReactor *r) {
    while (r->actions_count)
        tovelsshpriv_actions_pop(r);
    std::free(r->actions);
    r->actions = nullptr;
    r->actions_capacity = 0;
    r->actions_head = 0;
}

// Queues at most one DATA action per channel. The action carries no bytes; the pump picks the
// amount when it sends, so output added meanwhile is covered. A channel marked window_blocked gets
// none until that mark is cleared.
int tovelsshpriv_channel_schedule_write(SSHReactor *r, uint64_t token) {
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    if (!c || !c->in_use)
        return LIBSSH2_ERROR_INVAL;
    if (c->window_blocked || tovelsshpriv_actions_has(r, TOVELSSH_ACTION_DATA, token))
        return 0;
    TovelSSHChannelAction a{};
    a.kind = TOVELSSH_ACTION_DATA;
    a.channel_token = token;
    return tovelsshpriv_actions_push(r, &a, false);
}

// Takes a private copy, so the caller keeps its buffer. The bytes must be a complete message, as
// the pump adds no header to them.
int tovelsshpriv_reactor_queue_packet(SSHReactor *r, const void *bytes, uint64_t length) {
    if (!bytes || length == 0)
        return LIBSSH2_ERROR_INVAL;
    void *copy = std::malloc(length);
    if (!copy)
        return LIBSSH2_ERROR_ALLOC;
    std::memcpy(copy, bytes, length);
    TovelSSHChannelAction a{};
    a.kind = TOVELSSH_ACTION_PACKET;
    a.data = copy;
    a.length = length;
    int rc = tovelsshpriv_actions_push(r, &a, false);
    // The failed push did not take ownership, so the copy is released here.
    if (rc != 0)
        std::free(copy);
    return rc;
}

// Chooses what may go out while a ping is unanswered and returns its position, or the count when
// everything has to wait. With EXEC for channel 1, DATA for channel 1 and DATA for a non-pristine
// channel 2, the answer is position 2.
uint64_t tovelsshpriv_actions_first_sendable(SSHReactor *r) {
    for (uint64_t i = 0; i < r->actions_count; ++i) {
        const TovelSSHChannelAction &a = slot(r, i);
        // A message already begun has to be finished, whatever its kind.
        if (a.in_flight)
            return i;
        if (a.kind == TOVELSSH_ACTION_OPEN || a.kind == TOVELSSH_ACTION_EXEC || a.kind == TOVELSSH_ACTION_PING)
            continue;
        if ((a.kind == TOVELSSH_ACTION_DATA || a.kind == TOVELSSH_ACTION_EOF) && pristine(r, a.channel_token))
            continue;
        if (a.kind == TOVELSSH_ACTION_PACKET)
            return i;
        if (channel_kind(a.kind)) {
            bool earlier = false;
            // Actions of one channel must keep their order, so a channel message cannot pass an
            // earlier one with the same token, even one that is being held back. Pings and packets
            // are not tied to a channel and do not block it.
            for (uint64_t j = 0; j < i && !earlier; ++j) {
                const TovelSSHChannelAction &b = slot(r, j);
                earlier = b.kind != TOVELSSH_ACTION_PING && b.kind != TOVELSSH_ACTION_PACKET &&
                          b.channel_token == a.channel_token;
            }
            if (!earlier)
                return i;
        }
    }
    return r->actions_count;
}

// Settles an action after its write ended or failed; false tells the pump to stop. The packet case
// pops the head, so action must be position 0, and it must not be used after this call because the
// entry may be gone.
bool tovelsshpriv_action_complete(SSHReactor *r, TovelSSHChannelAction *action, int32_t result) {
    action->in_flight = false;
    switch (action->kind) {
    case TOVELSSH_ACTION_PACKET:
        if (result < 0)
            return fail_write(r, result);
        tovelsshpriv_actions_pop(r);
        return true;
    case TOVELSSH_ACTION_PING:
        return tovelsshpriv_keepalive_ping_written(r, action, result);
    default:
        return tovelsshpriv_channel_action_written(r, action, result);
    }
}

namespace {

// Sends from the head until nothing more can go. True means the queue is empty or the rest waits
// for a ping's answer; false means the socket is full, a write failed or the reactor is no longer
// open.
bool pump_actions(SSHReactor *r, TovelSSHSession *session) {
    while (r->actions_count) {
        if (r->ping_outstanding) {
            uint64_t i = tovelsshpriv_actions_first_sendable(r);
            if (i == r->actions_count)
                return true;
            tovelsshpriv_actions_move_to_front(r, i);
        } else {
            const TovelSSHChannelAction &head = slot(r, 0);
            // Window adjustments, closes, packets and the EOF of a channel already used do not
            // trigger the liveness check.
            const bool wakes = head.kind == TOVELSSH_ACTION_OPEN || head.kind == TOVELSSH_ACTION_EXEC ||
                               head.kind == TOVELSSH_ACTION_DATA ||
                               (head.kind == TOVELSSH_ACTION_EOF && pristine(r, head.channel_token));
            // New channel activity after a long silence first checks that the
            // connection is still alive.
            if (!head.in_flight && wakes && tovelsshpriv_clock() - r->last_activity > PING_AFTER_SILENCE_NS) {
                // This may put an entry in the queue and reallocate it, so head must not be read
                // afterwards; the code below looks up position 0 again.
                int rc = tovelsshpriv_keepalive_queue_automatic(r);
                if (rc != 0)
                    return fail_write(r, rc);
                tovelsshpriv_log(4, TOVELSSH_LOG_NOTABLE,
                                 "Queued automatic SSH validation for outgoing channel activity after inactivity");
                // Start over so that the ping goes first, or so that the rules for an outstanding
                // ping apply to the waiting action.
                if (r->ping_outstanding || slot(r, 0).kind == TOVELSSH_ACTION_PING)
                    continue;
            }
        }

        TovelSSHChannelAction *a = &slot(r, 0);
        const uint32_t kind = a->kind;
        int rc;
        // The transport already has this message, so only its remaining bytes are flushed; sending
        // it again would duplicate it.
        if (a->in_flight) {
            rc = tovelsshpriv_transport_flush(session);
        } else {
            unsigned char header[18];
            size_t header_length = 0;
            const unsigned char *body = nullptr;
            size_t body_length = 0;
            TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, a->channel_token);
            // For these kinds the cases below use c without checking it. The other kinds are
            // complete messages and may have no channel.
            if (channel_kind(kind) || kind == TOVELSSH_ACTION_EXEC) {
                if (!c || !c->in_use)
                    return fail_write(r, LIBSSH2_ERROR_PROTO);
            }
            switch (kind) {
            case TOVELSSH_ACTION_DATA: {
                // Data may not follow EOF or close, and a zero packet limit would give a zero
                // chunk that looks like having nothing to send.
                if (c->eof_sent || c->close_sent || c->remote_max_packet == 0)
                    return fail_write(r, LIBSSH2_ERROR_PROTO);
                // The action is removed but the bytes stay in the channel's output. The mark
                // records that a new DATA action is needed once the window grows.
                if (c->remote_window == 0) {
                    c->window_blocked = true;
                    tovelsshpriv_actions_pop(r);
                    continue;
                }
                const char *data = nullptr;
                uint64_t chunk = unsent_output(c, &data);
                // The chunk is the smallest of the unsent bytes, the window, the peer's packet
                // limit and our own cap. With 100000 unsent, a window of 50000 and a limit of
                // 32768, at most 32768 go out now.
                chunk = chunk < c->remote_window ? chunk : c->remote_window;
                chunk = chunk < c->remote_max_packet ? chunk : c->remote_max_packet;
                chunk = chunk < TOVELSSH_CHANNEL_CHUNK_MAX ? chunk : TOVELSSH_CHANNEL_CHUNK_MAX;
                a->length = chunk;
                if (chunk == 0) {
                    // Nothing to send: the channel's completion settles it.
                    if (!tovelsshpriv_action_complete(r, a, 0) || !tovelsshpriv_reactor_is_open(r))
                        return false;
                    continue;
                }
                header[0] = MSG_CHANNEL_DATA;
                tovelsshpriv_store_u32(header + 1, c->remote_id);
                tovelsshpriv_store_u32(header + 5, static_cast<uint32_t>(chunk));
                header_length = 9;
                body = reinterpret_cast<const unsigned char *>(data);
                body_length = chunk;
                break;
            }
            case TOVELSSH_ACTION_WINDOW_ADJUST: {
                // The wire field has 32 bits, so a larger amount is capped. The sum is computed in
                // 64 bits because the window itself may not exceed 0xFFFFFFFF: a window of
                // 0xFFFFFFF0 plus 0x20 is refused.
                uint64_t amount = c->consumed < 0xFFFFFFFFull ? c->consumed : 0xFFFFFFFFull;
                if (amount == 0 || uint64_t(c->local_window) + amount > 0xFFFFFFFFull)
                    return fail_write(r, LIBSSH2_ERROR_PROTO);
                a->length = amount;
                header[0] = MSG_CHANNEL_WINDOW_ADJUST;
                tovelsshpriv_store_u32(header + 1, c->remote_id);
                tovelsshpriv_store_u32(header + 5, static_cast<uint32_t>(amount));
                header_length = 9;
                break;
            }
            case TOVELSSH_ACTION_EOF:
            case TOVELSSH_ACTION_CLOSE:
                header[0] = kind == TOVELSSH_ACTION_EOF ? MSG_CHANNEL_EOF : MSG_CHANNEL_CLOSE;
                tovelsshpriv_store_u32(header + 1, c->remote_id);
                header_length = 5;
                break;
            case TOVELSSH_ACTION_EXEC:
                if (a->length > 0xFFFFFFFFull)
                    return fail_write(r, LIBSSH2_ERROR_PROTO);
                header[0] = MSG_CHANNEL_REQUEST;
                tovelsshpriv_store_u32(header + 1, c->remote_id);
                // The request type is an SSH string, its length before its text. The header adds
                // up to 1 + 4 + 4 + 4 + 1 + 4 = 18 bytes, the full size of the array, and the
                // command follows as the body.
                tovelsshpriv_store_u32(header + 5, 4);
                std::memcpy(header + 9, "exec", 4);
                header[13] = 0; // want reply
                tovelsshpriv_store_u32(header + 14, static_cast<uint32_t>(a->length));
                header_length = 18;
                body = static_cast<const unsigned char *>(a->data);
                body_length = a->length;
                break;
            default: // open, ping, packet: complete messages
                body = static_cast<const unsigned char *>(a->data);
                body_length = a->length;
                break;
            }
            // Another action queued behind this one usually goes out at once.
            session->output_more = r->actions_count > 1;
            // Messages that are already complete have no header here, so their own bytes are
            // passed in the header's place.
            rc = header_length ? tovelsshpriv_transport_send(session, header, header_length, body, body_length)
                               : tovelsshpriv_transport_send(session, body, body_length, nullptr, 0);
            // The hint applies to this one send and must not linger for later ones.
            session->output_more = false;
        }
        // Part of the message may still be unsent. Marking it in flight makes the next pass flush
        // instead of rebuild it, and the writable event is what brings the pump back.
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            a->in_flight = true;
            // Some of the data may already have left, so the channel is marked now rather than at
            // completion.
            if (kind == TOVELSSH_ACTION_DATA) {
                TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, a->channel_token);
                if (c)
                    c->transmitted = true;
            }
            if (tovelsshpriv_reactor_is_open(r))
                tovelsshpriv_reactor_set_writable(r, true);
            return false;
        }
        // Completion can change the queue or close the reactor, so the loop goes on only if it is
        // still open and then reads the head afresh.
        if (!tovelsshpriv_action_complete(r, a, rc) || !tovelsshpriv_reactor_is_open(r))
            return false;
    }
    return true;
}

} // namespace

bool tovelsshpriv_reactor_pump(SSHReactor *r) {
    if (!tovelsshpriv_reactor_is_open(r))
        return false;
    TovelSSHSession *session = r->session;
    const bool more = pump_actions(r, session);
    // The push also runs when the pump stopped early, but not if the reactor's session changed
    // meanwhile, since the saved pointer may then be stale.
    if (r->session == session)
        tovelsshpriv_transport_push(session);
    return more;
}

int tovelsshpriv_buffer_init(TovelSSHBuffer *b, uint64_t capacity) {
    std::memset(b, 0, sizeof *b);
    if (capacity) {
        b->data = static_cast<char *>(std::malloc(capacity));
        if (!b->data)
            return LIBSSH2_ERROR_ALLOC;
        b->capacity = capacity;
    }
    return 0;
}

uint64_t tovelsshpriv_buffer_pending(const TovelSSHBuffer *b) { return b->length - b->read_offset; }

// Adds bytes after the unread ones, first moving those to the front. Pointers into the buffer
// become invalid, and bytes must not point into it. With length 10 and read_offset 6, the 4 unread
// bytes move to the start before the append.
int tovelsshpriv_buffer_append(TovelSSHBuffer *b, const void *bytes, uint64_t length) {
    if (!bytes && length)
        return LIBSSH2_ERROR_INVAL;
    if (length == 0)
        return 0;
    const uint64_t pending = tovelsshpriv_buffer_pending(b);
    if (length > UINT64_MAX - pending)
        return LIBSSH2_ERROR_INVAL;
    const uint64_t need = pending + length;
    if (b->read_offset) {
        if (pending)
            std::memmove(b->data, b->data + b->read_offset, pending);
        b->length = pending;
        b->read_offset = 0;
    }
    if (b->capacity < need) {
        uint64_t capacity = b->capacity ? b->capacity : 4096;
        // Doubling from 4096 turns a need of 9000 into 16384; near the top of the range the exact
        // need is used so the doubling cannot overflow.
        while (capacity < need)
            capacity = capacity > UINT64_MAX / 2 ? need : capacity * 2;
        if (capacity > SIZE_MAX)
            return LIBSSH2_ERROR_ALLOC;
        // The result goes to a separate pointer so that, if it fails, the buffer still owns its
        // old block with the unread bytes intact.
        char *grown = static_cast<char *>(std::realloc(b->data, static_cast<size_t>(capacity)));
        if (!grown)
            return LIBSSH2_ERROR_ALLOC;
        b->data = grown;
        b->capacity = capacity;
    }
    std::memcpy(b->data + b->length, bytes, length);
    b->length += length;
    return 0;
}

// Keeping the storage lets the next append reuse the allocation.
void tovelsshpriv_buffer_reset(TovelSSHBuffer *b, bool keep_storage) {
    b->length = 0;
    b->read_offset = 0;
    if (!keep_storage) {
        std::free(b->data);
        b->data = nullptr;
        b->capacity = 0;
    }
}

// Clearing the structure makes a repeated free harmless and leaves a valid empty buffer.
void tovelsshpriv_buffer_free(TovelSSHBuffer *b) {
    std::free(b->data);
    std::memset(b, 0, sizeof *b);
}

int tovelsshpriv_ring_init(TovelSSHRing *ring, uint64_t capacity) {
    std::memset(ring, 0, sizeof *ring);
    if (capacity) {
        ring->data = static_cast<char *>(std::malloc(capacity));
        if (!ring->data)
            return LIBSSH2_ERROR_ALLOC;
        ring->capacity = capacity;
    }
    return 0;
}

// Writes all the bytes or none. The ring never grows, so input larger than the free space is
// refused.
int tovelsshpriv_ring_write(TovelSSHRing *ring, const void *bytes, uint64_t length) {
    if (!bytes && length)
        return LIBSSH2_ERROR_INVAL;
    if (length > ring->capacity - ring->count)
        return LIBSSH2_ERROR_OUT_OF_BOUNDARY;
    // Must come before the modulo below: a ring of capacity 0 gets past the space check only with
    // length 0, and would then divide by zero.
    if (length == 0)
        return 0;
    const char *src = static_cast<const char *>(bytes);
    uint64_t at = (ring->read_position + ring->count) % ring->capacity;
    // Splits the copy where the storage ends: with capacity 10, read_position 7 and count 2,
    // writing 4 bytes starts at 9, so 1 goes there and 3 to the start.
    uint64_t first = ring->capacity - at < length ? ring->capacity - at : length;
    std::memcpy(ring->data + at, src, first);
    if (first < length)
        std::memcpy(ring->data, src + first, length - first);
    ring->count += length;
    return 0;
}

void tovelsshpriv_ring_consume(TovelSSHRing *ring, uint64_t n) {
    if (n > ring->count)
        n = ring->count;
    ring->count -= n;
    // An emptied ring restarts at 0, which makes its whole storage one contiguous run again and
    // avoids a modulo by a zero capacity.
    ring->read_position = ring->count == 0 ? 0 : (ring->read_position + n) % ring->capacity;
}

// Returns only the run up to the end of the storage. With capacity 10, read_position 7 and count 6
// that is 3 bytes; the other 3 appear after consuming those and calling again.
uint64_t tovelsshpriv_ring_contiguous(const TovelSSHRing *ring, const char **data) {
    *data = ring->data ? ring->data + ring->read_position : nullptr;
    uint64_t to_end = ring->capacity - ring->read_position;
    return ring->count < to_end ? ring->count : to_end;
}

void tovelsshpriv_ring_free(TovelSSHRing *ring) {
    std::free(ring->data);
    std::memset(ring, 0, sizeof *ring);
}

} // extern "C"
