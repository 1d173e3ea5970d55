// The reactor's relay table: taking and freeing slots, opening a relay's
// channel and telling the proxy connection how it went, attaching the local
// socket (or a stream moved from a failed session), cancelling, settling and
// removing relays, and dropping the relays of a forwarder route.
#include "relay.h"

#include "channel.h"
#include "relay_record.hpp"
#include "runtime/log.h"
#include "runtime/services.h"
#include "session/reactor.h"
#include "tovelssh/ssh_errors.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// What a relay's channel open completion carries.
struct OpenContext {
    // Index and generation are kept, not a pointer, because the relay table can move in memory
    // when it grows and the slot can be reused before the completion runs.
    uint64_t index;
    uint64_t generation;
    void *proxy_connection;
};
// The context is copied as raw bytes into the open record, so a larger struct would write past its
// end.
static_assert(sizeof(OpenContext) <= sizeof(TovelSSHOpenRecord::context), "open context too large");

// Zero is skipped when the counter wraps, because relay_lookup takes generation 0 as no handle: 0
// gives 1, and the largest value gives 1 too.
uint64_t next_generation(uint64_t generation) { return generation + 1 == 0 ? 1 : generation + 1; }

// The pointer has to point into the current table; one kept from before a growth gives a
// meaningless index.
uint64_t index_of(SSHReactor *r, const TovelSSHRelay *relay) { return static_cast<uint64_t>(relay - r->relays); }

TovelSSHHandle handle_of(SSHReactor *r, const TovelSSHRelay *relay) {
    return TovelSSHHandle{index_of(r, relay), relay->generation};
}

// A slot with the given channel phase; false when the table cannot grow.
bool take_slot(SSHReactor *r, uint32_t channel_phase, uint64_t *index) {
    // Freed slots are reused first, the last one freed before the others, and the table grows only
    // when none is left.
    if (r->relay_free_count != 0) {
        *index = r->relay_free[--r->relay_free_count];
    } else {
        if (r->relay_count == r->relay_capacity) {
            // Capacity runs 4, 8, 16 and so on, up to kRelayTableMax.
            const uint64_t capacity = r->relay_capacity ? r->relay_capacity * 2 : 4;
            if (capacity > kRelayTableMax)
                return false;
            // This may move the table, so a relay pointer taken before a call to take_slot is
            // stale after it. Callers carry the index across instead.
            auto *relays = static_cast<TovelSSHRelay *>(std::realloc(r->relays, capacity * sizeof(TovelSSHRelay)));
            if (!relays)
                return false;
            // Stored at once, as the old block is already gone even if the next allocation fails.
            // The capacity is raised only after both have succeeded, so a later call tries again
            // from the old figure.
            r->relays = relays;
            // The free list is as long as the table, which lets free_slot push an index without a
            // check or an allocation.
            auto *free_list = static_cast<uint64_t *>(std::realloc(r->relay_free, capacity * sizeof(uint64_t)));
            if (!free_list)
                return false; // the larger table is kept
            r->relay_free = free_list;
            r->relay_capacity = capacity;
        }
        *index = r->relay_count++;
        // Memory from realloc is not cleared, and the generation is read just below; a new slot
        // has to start from 0.
        std::memset(&r->relays[*index], 0, sizeof(TovelSSHRelay));
    }
    TovelSSHRelay *relay = &r->relays[*index];
    // The generation rises both when a slot is taken and when it is freed. A new slot is 1 in its
    // first use, 2 while free and 3 in its second use, so a handle from the first use matches
    // neither of the others.
    const uint64_t generation = next_generation(relay->generation);
    std::memset(relay, 0, sizeof *relay);
    relay->generation = generation;
    // Zero is a valid descriptor, so the cleared record needs -1 to mean no socket.
    relay->socket = -1;
    relay->channel_phase = channel_phase;
    return true;
}

// The cleared channel phase and the new generation make handles to this relay fail in
// relay_lookup. The caller must not use the relay afterwards, nor free it twice, as the index
// would then be on the free list twice.
void free_slot(SSHReactor *r, TovelSSHRelay *relay) {
    const uint64_t generation = next_generation(relay->generation);
    std::memset(relay, 0, sizeof *relay);
    relay->generation = generation;
    relay->socket = -1;
    r->relay_free[r->relay_free_count++] = index_of(r, relay);
}

// Frees the slot once its channel and its socket are both done with.
void free_when_done(SSHReactor *r, TovelSSHRelay *relay) {
    // The channel and the socket can finish in either order, and each side calls this when it
    // ends; the later one frees the slot. While sources are still being cancelled the slot stays,
    // because their cancel handler needs it. After this call the relay may no longer exist.
    if (relay->channel_phase == TOVELSSH_RELAY_CHANNEL_CLOSED &&
        (relay->socket_phase == TOVELSSH_RELAY_NO_SOCKET || relay->socket_phase == TOVELSSH_RELAY_SOURCES_GONE))
        free_slot(r, relay);
}

// A null connection means there is nobody to tell, as when cancel ends a relay that had already
// opened.
void report(void *proxy_connection, const TovelSSHHandle &relay, uint32_t outcome, int32_t reason) {
    if (proxy_connection)
        tovelsshpriv_proxy_connection_channel_result(proxy_connection, relay, outcome, reason);
}

// Runs when the channel open has ended, well or badly. It brings the relay's slot into line and
// then tells the proxy connection the result.
void relay_open_done(SSHReactor *r, const void *completion, uint64_t token, int32_t outcome, uint32_t code) {
    const auto *record = static_cast<const TovelSSHOpenRecord *>(completion);
    OpenContext context;
    // The record holds plain bytes, so they are copied into a properly aligned struct.
    std::memcpy(&context, record->context, sizeof context);
    const TovelSSHHandle handle{context.index, context.generation};
    TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, &handle);
    uint32_t result;
    // The code counts as a reason for a refusal only; other outcomes report 0.
    int32_t reason = outcome == TOVELSSH_OPEN_REFUSED ? static_cast<int32_t>(code) : 0;
    if (!relay) {
        // The relay went away while the open was under way. A channel that opened all the same has
        // no owner, so it is closed and the proxy is told that the session is gone.
        if (outcome == TOVELSSH_OPEN_OPENED) {
            tovelsshpriv_reactor_close_channel(r, token, false);
            result = TOVELSSH_RELAY_SESSION_GONE;
        } else {
            result = outcome == TOVELSSH_OPEN_REFUSED     ? TOVELSSH_RELAY_REFUSED
                     : outcome == TOVELSSH_OPEN_TIMED_OUT ? TOVELSSH_RELAY_TIMED_OUT
                                                          : TOVELSSH_RELAY_SESSION_GONE;
        }
    } else if (relay->channel_token != token) {
        // The relay is live but belongs to another channel, so the records disagree and the
        // session is failed.
        tovelsshpriv_reactor_fail(r, 0, LIBSSH2_ERROR_PROTO);
        result = TOVELSSH_RELAY_SESSION_GONE;
    } else if (outcome != TOVELSSH_OPEN_OPENED) {
        // No socket can be attached before the open succeeds, so free_when_done frees the slot
        // here and the relay is not used again.
        relay->channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSED;
        relay->channel_token = 0;
        free_when_done(r, relay);
        // Relay results lie one above the matching open outcomes. Changing either set of values
        // has to keep that step.
        result = static_cast<uint32_t>(outcome + 1);
    } else {
        relay->channel_phase = TOVELSSH_RELAY_CHANNEL_OPEN;
        result = TOVELSSH_RELAY_OPENED;
    }
    // The report comes after the phase change, so a receiver that uses the handle straight away
    // meets the relay's new state.
    report(context.proxy_connection, handle, result, reason);
}

// Runs once for each cancelled source. A relay has two, so live_sources goes from 2 to 1 to 0, and
// the second call closes the local side.
void relay_source_cancelled(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    // Finds nothing when attach_stream has cleared the handle of a reader left without a writer;
    // then just the context is freed.
    TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, &ctx->relay);
    if (relay && relay->live_sources > 0) {
        relay->live_sources -= 1;
        if (relay->live_sources == 0) {
            // The descriptor is closed only after both sources have ended. Closed earlier, its
            // number could be reused while a source was still watching it. After a detach this is
            // -1, because the stream has kept the socket.
            if (relay->socket >= 0) {
                tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                                 "Relay dispatch sources cancelled; closing local socket %{public}lld",
                                 static_cast<long long>(relay->socket));
                ::close(static_cast<int>(relay->socket));
                relay->socket = -1;
            }
            if (relay->local) {
                tovelsshpriv_local_close(relay->local);
                relay->local = nullptr;
            }
            // If the channel has already closed, the slot is freed here; otherwise it waits for
            // the channel's end.
            relay->socket_phase = TOVELSSH_RELAY_SOURCES_GONE;
            free_when_done(r, relay);
        }
    }
    // The context belongs to the source and is freed whether or not the relay was found. The
    // reactor was read from it at the top, so it can still be told afterwards.
    std::free(ctx);
    tovelsshpriv_reactor_source_removed(r);
}

// A readable or writable source of the relay's socket (or local end),
// active and suspended (so that resume and suspend pair up from then on).
TovelSSHSource *make_source(SSHReactor *r, int32_t type, int socket, TovelSSHLocalEnd *local,
                            const TovelSSHHandle &relay, bool writer, TovelSSHSourceContext **context) {
    // A local end supplies its own sources; a plain socket gets one created on its descriptor.
    // Both deliver on the reactor's queue.
    TovelSSHSource *source =
        local ? tovelsshpriv_local_source(local, type, r->queue) : tovelsshpriv_source_create(type, socket, r->queue);
    if (!source)
        return nullptr;
    TovelSSHSourceContext *ctx = tovelsshpriv_source_context_new(r, source);
    if (!ctx) {
        // The relay's cancel handler is not yet set at this point, so this does not touch
        // live_sources.
        tovelsshpriv_source_cancel(source);
        tovelsshpriv_source_release(source);
        return nullptr;
    }
    // The handle is copied into the context, so the handlers can check for themselves that the
    // relay still exists.
    ctx->relay = relay;
    ctx->writer = writer;
    // Both handlers are in place before activation, so no event or cancellation can find them
    // missing.
    tovelsshpriv_source_set_cancel_handler(source, relay_source_cancelled);
    tovelsshpriv_source_set_event_handler(source, tovelsshpriv_relay_io);
    tovelsshpriv_source_activate(source);
    // Leaves the source in the state that attach_stream records with reader_active and
    // writer_active set to false.
    tovelsshpriv_source_suspend(source);
    *context = ctx;
    return source;
}

// Builds the stream record with its two rings and a copy of the target. On failure it returns null
// and leaves the socket or local end to the caller, who has to close it.
TovelSSHRelayStream *new_stream(int socket, TovelSSHLocalEnd *local, uint64_t relay_id, uint64_t route_id, int32_t kind, const char *target,
                                uint64_t target_length, int32_t port) {
    auto *stream = new (std::nothrow) TovelSSHRelayStream;
    if (!stream)
        return nullptr;
    // One byte more than the target, for the terminating zero.
    stream->target = static_cast<char *>(std::malloc(target_length + 1));
    if (!stream->target || tovelsshpriv_ring_init(&stream->to_channel, TOVELSSH_RELAY_RING) != 0 ||
        tovelsshpriv_ring_init(&stream->to_socket, TOVELSSH_RELAY_RING) != 0) {
        tovelsshpriv_ring_free(&stream->to_channel);
        std::free(stream->target);
        delete stream;
        return nullptr;
    }
    std::memcpy(stream->target, target, target_length);
    stream->target[target_length] = '\0';
    stream->target_length = target_length;
    stream->target_kind = kind;
    stream->target_port = port;
    stream->relay_id = relay_id;
    stream->route_id = route_id;
    // The local side is stored once nothing more can fail, which is why the failure path above can
    // delete the record without closing anything.
    stream->socket.store(socket);
    stream->local.store(local);
    return stream;
}

} // namespace

extern "C" {

// Turns a handle into a relay, or null if the handle is stale. The pointer holds until the slot is
// freed or the table grows, so it should not be kept across calls that may do either.
TovelSSHRelay *tovelsshpriv_relay_lookup(SSHReactor *r, const TovelSSHHandle *handle) {
    // A zeroed handle is turned away by its generation, before the index is used.
    if (!r || !handle || handle->generation == 0 || handle->index >= r->relay_count)
        return nullptr;
    TovelSSHRelay *relay = &r->relays[handle->index];
    // A free slot has phase 0, so it is refused even if the generation matches.
    return relay->generation == handle->generation && relay->channel_phase != 0 ? relay : nullptr;
}

// Takes a slot and starts the channel open. A return of 0 means only that the open is under way;
// its result comes later through relay_open_done. An error return is the whole answer, and this
// function makes no report of its own.
int tovelsshpriv_relay_open(SSHReactor *r, TovelSSHHandle *handle, void *proxy_connection,
                            const TovelSSHRelayTarget *target, const char *originator, uint64_t originator_length,
                            int32_t originator_port, uint64_t timeout_ms) {
    // The handle is cleared before the other checks, so after an error the caller holds one that
    // finds no relay.
    if (!handle)
        return LIBSSH2_ERROR_INVAL;
    *handle = TovelSSHHandle{};
    if (!tovelsshpriv_reactor_is_open(r) || !target || !target->name || target->length == 0 ||
        (target->kind != TOVELSSH_RELAY_TCP && target->kind != TOVELSSH_RELAY_UNIX_SOCKET))
        return LIBSSH2_ERROR_INVAL;
    tovelsshpriv_reactor_assert_queue(r);
    uint64_t index = 0;
    if (!take_slot(r, TOVELSSH_RELAY_CHANNEL_OPENING, &index))
        return LIBSSH2_ERROR_ALLOC;
    // The slot's identity travels with the open request, so relay_open_done can tell whether the
    // same relay is still there.
    OpenContext context{index, r->relays[index].generation, proxy_connection};
    TovelSSHOpenRecord record{};
    record.function = relay_open_done;
    std::memcpy(record.context, &context, sizeof context);
    uint64_t token = 0;
    int rc = target->kind == TOVELSSH_RELAY_UNIX_SOCKET
                 ? tovelsshpriv_channel_open_direct_streamlocal(r, &token, target->name, target->length, originator,
                                                                originator_length, originator_port, timeout_ms, &record)
                 : tovelsshpriv_channel_open_direct_tcpip(r, &token, target->name, target->length, target->port,
                                                          originator, originator_length, originator_port, timeout_ms,
                                                          &record);
    // The pointer is taken after the open call, from the index, so it is right even if the table
    // has moved in between.
    TovelSSHRelay *relay = &r->relays[index];
    if (rc != 0) {
        // The open could not be started, so the slot goes straight back to the free list.
        relay->channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSED;
        free_slot(r, relay);
        return rc;
    }
    // relay_open_done compares this token with its own, so it has to be set before the completion
    // runs.
    relay->channel_token = token;
    *handle = TovelSSHHandle{index, context.generation};
    return 0;
}

namespace {

// Callers pass the side they have and -1 or null for the other.
void close_local_side(int socket, TovelSSHLocalEnd *local) {
    if (socket >= 0)
        ::close(socket);
    if (local)
        tovelsshpriv_local_close(local);
}

// Attaches the local side (a socket, or else a local end) to an opened relay.
int attach_local_side(SSHReactor *r, const TovelSSHHandle *handle, int socket, TovelSSHLocalEnd *local,
                      uint64_t relay_id, uint64_t route_id, int32_t target_kind, const char *target,
                      uint64_t target_length, int32_t port) {
    // From here the local side belongs to this function: each failure path below closes it,
    // directly or through the stream or the relay, and the caller must not close it again.
    TovelSSHRelay *relay = tovelsshpriv_reactor_is_open(r) ? tovelsshpriv_relay_lookup(r, handle) : nullptr;
    // The channel has to be open and the relay still without a socket, so a second attach is
    // refused and its local side closed.
    if (!relay || relay->channel_phase != TOVELSSH_RELAY_CHANNEL_OPEN ||
        relay->socket_phase != TOVELSSH_RELAY_NO_SOCKET) {
        close_local_side(socket, local);
        return LIBSSH2_ERROR_INVAL;
    }
    tovelsshpriv_reactor_assert_queue(r);
    // Kept because releasing the relay's channel clears its token, while the channel still has to
    // be closed.
    const uint64_t token = relay->channel_token;
    TovelSSHRelayStream *stream =
        target && target_length
            ? new_stream(socket, local, relay_id, route_id, target_kind, target, target_length, port)
            : nullptr;
    // Without a stream the opened channel is of no use. The local side is closed, the slot is
    // released, and the channel is scheduled to close.
    if (!stream) {
        close_local_side(socket, local);
        tovelsshpriv_relay_release_channel(r, relay);
        TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
        int rc = tovelsshpriv_channel_schedule_close(r, c, token, false);
        tovelsshpriv_reactor_update_writable(r);
        return rc != 0 ? rc : LIBSSH2_ERROR_ALLOC;
    }
    TovelSSHHandle attached{};
    // The handle is passed as the existing relay, so the stream goes into the slot that the open
    // took.
    int rc = tovelsshpriv_relay_attach_stream(r, &attached, handle, token, stream, TOVELSSH_STREAM_IDLE);
    if (rc != 0) {
        // Drops the reference that the relay would have kept. If the stream still holds the
        // socket, this closes it; if the bind failed, the sources are already stopping and their
        // cancel handler closes it.
        tovelsshpriv_stream_release(stream);
        // Looked up afresh, because the attach may have changed the relay. One still open and
        // without a socket is released here; after a failed bind its phase is closed, and the slot
        // is freed when its sources end.
        relay = tovelsshpriv_relay_lookup(r, handle);
        if (relay && relay->channel_phase == TOVELSSH_RELAY_CHANNEL_OPEN &&
            relay->socket_phase == TOVELSSH_RELAY_NO_SOCKET)
            tovelsshpriv_relay_release_channel(r, relay);
        TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
        if (c && c->in_use)
            tovelsshpriv_channel_schedule_close(r, c, token, false);
        tovelsshpriv_reactor_update_writable(r);
        return rc;
    }
    relay = tovelsshpriv_relay_lookup(r, &attached);
    // The stream may already be finished both ways, so it is settled first. Otherwise both sources
    // start here; the writer matters at once if early input is waiting in the ring.
    if (relay && !tovelsshpriv_relay_settle(r, relay)) {
        tovelsshpriv_relay_update_reader(r, relay);
        tovelsshpriv_relay_update_writer(r, relay);
    }
    tovelsshpriv_reactor_update_writable(r);
    return 0;
}

} // namespace

int tovelsshpriv_relay_attach(SSHReactor *r, const TovelSSHHandle *handle, int socket, uint64_t relay_id,
                              uint64_t route_id, int32_t target_kind, const char *target, uint64_t target_length,
                              int32_t port) {
    // Minus one stands for no socket inside this file, so a negative descriptor is refused before
    // it can pass for that.
    if (socket < 0)
        return LIBSSH2_ERROR_INVAL;
    return attach_local_side(r, handle, socket, nullptr, relay_id, route_id, target_kind, target, target_length,
                             port);
}

int tovelsshpriv_relay_attach_local(SSHReactor *r, const TovelSSHHandle *handle, TovelSSHLocalEnd *end,
                                    uint64_t relay_id, uint64_t route_id, int32_t target_kind, const char *target,
                                    uint64_t target_length, int32_t port) {
    if (!end)
        return LIBSSH2_ERROR_INVAL;
    // The socket is given as -1, so the shared code works with the local end.
    return attach_local_side(r, handle, -1, end, relay_id, route_id, target_kind, target, target_length, port);
}

// Binds a stream to a channel, either in the slot of an opened relay or, with no existing handle,
// in a new slot for a stream moved from another session. The stream goes from expected_state to
// attaching and then to attached, or back to idle on a failure before the bind, when the caller
// can still try it again.
int tovelsshpriv_relay_attach_stream(SSHReactor *r, TovelSSHHandle *out, const TovelSSHHandle *existing,
                                     uint64_t token, TovelSSHRelayStream *stream, uint32_t expected_state) {
    if (!tovelsshpriv_reactor_is_open(r) || !stream || !tovelsshpriv_stream_has_local(stream))
        return LIBSSH2_ERROR_INVAL;
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
    // A copy, because a failed exchange overwrites it. Once the state is attaching, stream_close
    // and a second attach that expects idle both fail.
    uint32_t expected = expected_state;
    if (!c || !c->in_use || c->role != TOVELSSH_CHANNEL_IDLE ||
        !stream->state.compare_exchange_strong(expected, TOVELSSH_STREAM_ATTACHING))
        return LIBSSH2_ERROR_BAD_USE;
    const int socket = static_cast<int>(stream->socket.load());
    TovelSSHLocalEnd *local = stream->local.load();
    // Only a plain socket needs preparing; a local end skips this.
    if (!local && !tovelsshpriv_socket_prepare(socket)) {
        stream->state.store(TOVELSSH_STREAM_IDLE);
        return LIBSSH2_ERROR_SOCKET_SEND;
    }
    uint64_t index = 0;
    // The slot has to be the one opened for this very token, and still without a socket.
    if (existing) {
        TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, existing);
        if (!relay || relay->channel_phase != TOVELSSH_RELAY_CHANNEL_OPEN ||
            relay->socket_phase != TOVELSSH_RELAY_NO_SOCKET || relay->channel_token != token) {
            stream->state.store(TOVELSSH_STREAM_IDLE);
            return LIBSSH2_ERROR_BAD_USE;
        }
        index = existing->index;
    } else {
        if (!take_slot(r, TOVELSSH_RELAY_CHANNEL_OPEN, &index)) {
            stream->state.store(TOVELSSH_STREAM_IDLE);
            return LIBSSH2_ERROR_ALLOC;
        }
        r->relays[index].channel_token = token;
    }
    // Built from the table after take_slot, so it carries the generation of the slot now in use.
    const TovelSSHHandle handle{index, r->relays[index].generation};
    TovelSSHSourceContext *reader_context = nullptr;
    TovelSSHSourceContext *writer_context = nullptr;
    TovelSSHSource *reader =
        make_source(r, TOVELSSH_SOURCE_READABLE, socket, local, handle, false, &reader_context);
    TovelSSHSource *writer =
        reader ? make_source(r, TOVELSSH_SOURCE_WRITABLE, socket, local, handle, true, &writer_context) : nullptr;
    if (!writer) {
        if (reader) {
            // Its cancel handler must not count it against the relay.
            reader_context->relay = TovelSSHHandle{};
            // The reader was not yet recorded in the relay, so its suspended state is passed in a
            // local flag instead of reader_active.
            bool active = false;
            tovelsshpriv_reactor_close_source(r, reader, &active);
        }
        // A slot taken above is given back. An existing one stays as it was, for the caller to
        // release.
        if (!existing) {
            r->relays[index].channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSED;
            free_slot(r, &r->relays[index]);
        }
        stream->state.store(TOVELSSH_STREAM_IDLE);
        return LIBSSH2_ERROR_ALLOC;
    }
    TovelSSHRelay *relay = &r->relays[index];
    relay->channel_token = token;
    relay->socket = local ? -1 : socket;
    relay->local = local;
    relay->stream = stream;
    relay->reader = reader;
    relay->writer = writer;
    // Has to match the number of sources just made, since relay_source_cancelled counts it down
    // and closes the socket at 0.
    relay->live_sources = 2;
    relay->reader_active = false;
    relay->writer_active = false;
    relay->channel_eof = false;
    relay->channel_phase = TOVELSSH_RELAY_CHANNEL_OPEN;
    relay->socket_phase = TOVELSSH_RELAY_SOCKET_ATTACHED;
    // Done after the relay is filled in, so that a failure can be undone by relay_stop_sources,
    // which works on the relay's fields.
    int rc = tovelsshpriv_channel_bind_relay_stream(r, c, token, stream);
    if (rc != 0) {
        // This has to come before the stream pointer is cleared, because it also takes the socket
        // out of the stream. The cancel handler then closes it, so after this failure the stream
        // is closed and cannot be attached again.
        tovelsshpriv_relay_stop_sources(r, relay);
        relay->channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSED;
        relay->stream = nullptr; // the caller keeps its reference
        relay->channel_token = 0;
        return rc;
    }
    // The bind clears channel_open when the server's EOF had already come, and the relay has to
    // show the same.
    relay->channel_eof = !stream->channel_open;
    stream->state.store(TOVELSSH_STREAM_ATTACHED);
    tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                     "Attached local socket %{public}lld to SSH channel; relay index=%{public}zu "
                     "generation=%{public}llu channel=%{public}llu",
                     static_cast<long long>(socket), static_cast<size_t>(index),
                     static_cast<unsigned long long>(handle.generation), static_cast<unsigned long long>(token));
    // Set after everything has succeeded. The handle leads channel events back to the slot, and
    // relay_remove clears it only if it still names this relay.
    c->role = TOVELSSH_CHANNEL_RELAY;
    c->owner.relay = handle;
    if (out)
        *out = handle;
    return 0;
}

// Joins a stream to a channel that has not begun to close and has no data, EOF, close or exec
// action waiting. Everything that can fail comes first, so an error leaves no binding and no extra
// reference behind.
int tovelsshpriv_channel_bind_relay_stream(SSHReactor *r, TovelSSHChannel *c, uint64_t token,
                                           TovelSSHRelayStream *stream) {
    // A server that spoke first may already have sent its EOF: what it sent
    // waits in the early input and goes to the socket all the same.
    if (!c || !c->in_use || c->mode != 0 || c->closing || c->eof_sent || c->close_sent || c->remote_closed ||
        c->relay_stream || tovelsshpriv_actions_has(r, TOVELSSH_ACTION_DATA, token) ||
        tovelsshpriv_actions_has(r, TOVELSSH_ACTION_EOF, token) ||
        tovelsshpriv_actions_has(r, TOVELSSH_ACTION_CLOSE, token) ||
        tovelsshpriv_actions_has(r, TOVELSSH_ACTION_EXEC, token))
        return LIBSSH2_ERROR_BAD_USE;
    const bool buffered = stream->to_channel.count != 0;
    const uint64_t early = tovelsshpriv_buffer_pending(&c->early_input);
    // At most one action is needed: data if bytes are buffered, an EOF if none are and reading has
    // ended, and none otherwise. Reserving the place now means the puts at the end need no error
    // path.
    const uint64_t room = (buffered ? 1 : 0) + (!buffered && !stream->reading ? 1 : 0);
    int rc = tovelsshpriv_actions_reserve(r, r->actions_count + room);
    if (rc != 0)
        return rc;
    if (early) {
        // Keeps the sum below from wrapping, which would lose count of the window owed.
        if (early > UINT64_MAX - stream->unacknowledged)
            return LIBSSH2_ERROR_OUT_OF_BOUNDARY;
        // The last step that can fail. Input that came before the attach goes into the same ring
        // as later data, so its order is kept.
        rc = tovelsshpriv_ring_write(&stream->to_socket, c->early_input.data + c->early_input.read_offset, early);
        if (rc != 0)
            return rc;
        // Early input counts as not yet returned, so write_side gives its window back when the
        // ring drains.
        stream->unacknowledged += early;
    }
    // A second reference, for the pointer kept in the channel; the relay holds its own.
    stream->references.fetch_add(1);
    c->relay_stream = stream;
    // The writer will send what is in the ring and then shut the local side down.
    if (c->eof_received)
        stream->channel_open = false;
    tovelsshpriv_buffer_free(&c->early_input);
    TovelSSHChannelAction a{};
    a.channel_token = token;
    if (buffered) {
        // Bytes read from the socket before a move to this session go first.
        a.kind = TOVELSSH_ACTION_DATA;
        tovelsshpriv_actions_put(r, &a, false);
        // The local side had already ended, so its EOF waits until the buffered bytes have gone
        // out.
        if (!stream->reading)
            c->eof_after_output = true;
    } else if (!stream->reading) {
        // With nothing buffered, the EOF can be queued at once.
        a.kind = TOVELSSH_ACTION_EOF;
        tovelsshpriv_actions_put(r, &a, false);
    }
    return 0;
}

// Gives up a relay before its local side is attached. It returns false if the relay is gone,
// already has a socket, or has an open that cannot be matched to it.
bool tovelsshpriv_relay_cancel(SSHReactor *r, const TovelSSHHandle *handle) {
    TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, handle);
    if (!relay || relay->socket_phase != TOVELSSH_RELAY_NO_SOCKET ||
        (relay->channel_phase != TOVELSSH_RELAY_CHANNEL_OPENING && relay->channel_phase != TOVELSSH_RELAY_CHANNEL_OPEN))
        return false;
    tovelsshpriv_reactor_assert_queue(r);
    const uint64_t token = relay->channel_token;
    const bool opening = relay->channel_phase == TOVELSSH_RELAY_CHANNEL_OPENING;
    void *proxy_connection = nullptr;
    if (opening) {
        // The channel must still be opening on behalf of a relay, because otherwise its context
        // bytes would mean something else.
        TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
        if (!c || !c->in_use || c->role != TOVELSSH_CHANNEL_OPENING || c->owner.opening.completion != relay_open_done)
            return false;
        OpenContext context;
        std::memcpy(&context, c->owner.opening.context, sizeof context);
        // The context has to name this very relay, and an open that was already abandoned is not
        // cancelled twice.
        if (context.index != handle->index || context.generation != handle->generation ||
            c->owner.opening.open_abandoned)
            return false;
        // The connection and the timer are both taken out before the owner record is wiped.
        proxy_connection = context.proxy_connection;
        TovelSSHSource *timer = c->owner.opening.timer;
        // Wiping the record also removes the completion, so relay_open_done is not reached through
        // it and the proxy hears one result, the cancellation.
        std::memset(&c->owner, 0, sizeof c->owner);
        c->owner.opening.open_abandoned = true;
        tovelsshpriv_source_dispose(timer);
    }
    // This frees the slot, so the code below works from the saved token and the caller's handle.
    tovelsshpriv_relay_release_channel(r, relay);
    // An open channel can be closed now. One still opening is left marked as abandoned instead.
    if (!opening)
        tovelsshpriv_reactor_close_channel(r, token, false);
    report(proxy_connection, *handle, TOVELSSH_RELAY_CANCELLED, 0);
    return true;
}

// For a relay without a socket this frees the slot at once, so the caller must not use the relay
// afterwards.
void tovelsshpriv_relay_release_channel(SSHReactor *r, TovelSSHRelay *relay) {
    relay->channel_token = 0;
    relay->channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSED;
    free_when_done(r, relay);
}

// Starts the end of both sources and returns before they are gone. The relay keeps its slot and
// its socket until relay_source_cancelled has run for both.
void tovelsshpriv_relay_stop_sources(SSHReactor *r, TovelSSHRelay *relay) {
    relay->socket_phase = TOVELSSH_RELAY_SOURCES_CANCELLING;
    TovelSSHSource *reader = relay->reader;
    TovelSSHSource *writer = relay->writer;
    // Cleared before the cancel calls, so the relay no longer points at sources that are going
    // away.
    relay->reader = nullptr;
    relay->writer = nullptr;
    tovelsshpriv_reactor_close_source(r, reader, &relay->reader_active);
    tovelsshpriv_reactor_close_source(r, writer, &relay->writer_active);
    if (relay->stream) {
        // From now on the relay alone closes the socket.
        relay->stream->state.store(TOVELSSH_STREAM_CLOSED);
        // If the stream kept the descriptor, its last release would close the number a second
        // time, perhaps after it had been given to something else.
        relay->stream->socket.store(-1);
        relay->stream->local.store(nullptr);
    }
}

// Parts the relay from its channel and its stream. It can be called with the sources running,
// stopping or gone; the slot is freed now or by the last cancel handler.
void tovelsshpriv_relay_remove(SSHReactor *r, TovelSSHRelay *relay) {
    if (!relay->stream || relay->socket_phase == TOVELSSH_RELAY_NO_SOCKET)
        return;
    // Copied first, for the log and for the owner check below.
    const TovelSSHHandle handle = handle_of(r, relay);
    tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                     "Removing relay index=%{public}zu generation=%{public}llu channel=%{public}llu "
                     "channel_phase=%{public}d socket_phase=%{public}d",
                     static_cast<size_t>(handle.index), static_cast<unsigned long long>(handle.generation),
                     static_cast<unsigned long long>(relay->channel_token), static_cast<int>(relay->channel_phase),
                     static_cast<int>(relay->socket_phase));
    if (relay->socket_phase == TOVELSSH_RELAY_SOCKET_ATTACHED)
        tovelsshpriv_relay_stop_sources(r, relay);
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, relay->channel_token);
    // The channel is reset only if it still names this relay, so one that has since passed to
    // another owner is left alone.
    if (c && c->in_use && c->role == TOVELSSH_CHANNEL_RELAY && c->owner.relay.index == handle.index &&
        c->owner.relay.generation == handle.generation) {
        c->role = TOVELSSH_CHANNEL_IDLE;
        std::memset(&c->owner, 0, sizeof c->owner);
    }
    TovelSSHRelayStream *stream = relay->stream;
    relay->channel_eof = false;
    relay->channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSED;
    relay->stream = nullptr;
    relay->channel_token = 0;
    // Gives up the relay's reference. The channel may hold another, in which case the record lives
    // on.
    tovelsshpriv_stream_release(stream);
    free_when_done(r, relay);
}

// Decides whether a relay is finished. True tells the caller to leave its sources alone, and the
// relay may already be removed; false means it is still moving data and the sources may be set
// again.
bool tovelsshpriv_relay_settle(SSHReactor *r, TovelSSHRelay *relay) {
    TovelSSHRelayStream *stream = relay->stream;
    if (!stream)
        return false;
    if (relay->socket_phase == TOVELSSH_RELAY_SOCKET_ATTACHED) {
        // One direction is still open, so a local side that has stopped sending can go on
        // receiving.
        if (stream->reading || !stream->write_shut)
            return false;
        // Both directions have ended. While the channel is not yet closed, the sources stop but
        // the relay stays, and relay_channel_freed later leads back here to remove it.
        if (relay->channel_phase != TOVELSSH_RELAY_CHANNEL_CLOSED)
            tovelsshpriv_relay_stop_sources(r, relay);
        else
            tovelsshpriv_relay_remove(r, relay);
        return true;
    }
    // The sources are already stopping, so just the channel's end is awaited.
    if (relay->channel_phase == TOVELSSH_RELAY_CHANNEL_CLOSED)
        tovelsshpriv_relay_remove(r, relay);
    return true;
}

int tovelsshpriv_relay_channel_eof(SSHReactor *r, const TovelSSHHandle *handle, uint64_t token) {
    TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, handle);
    if (!relay)
        return LIBSSH2_ERROR_PROTO;
    // Recorded and logged for the first EOF only, and only while a local side is attached.
    if (relay->socket_phase == TOVELSSH_RELAY_SOCKET_ATTACHED && !relay->channel_eof) {
        tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                         "EOF received from SSH channel for relay index=%{public}zu generation=%{public}llu "
                         "channel=%{public}llu",
                         static_cast<size_t>(handle->index), static_cast<unsigned long long>(handle->generation),
                         static_cast<unsigned long long>(token));
        relay->channel_eof = true;
    }
    // The writer is woken so that it can shut the local side down even if no bytes are waiting. It
    // goes by the stream's channel_open, which this function does not change.
    if (!tovelsshpriv_relay_settle(r, relay))
        tovelsshpriv_relay_update_writer(r, relay);
    return 0;
}

void tovelsshpriv_relay_channel_closing(SSHReactor *r, const TovelSSHHandle *handle) {
    TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, handle);
    // Moves forward from open only, so a relay already marked closed is not taken back. A relay in
    // the closing phase is passed over by relay_detach_next.
    if (relay && relay->channel_phase == TOVELSSH_RELAY_CHANNEL_OPEN)
        relay->channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSING;
}

// The channel is gone, but bytes it delivered may still wait in the to_socket ring. The relay then
// stays attached so that they can be written, and is removed once both directions have ended.
void tovelsshpriv_relay_channel_freed(SSHReactor *r, const TovelSSHHandle *handle) {
    TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, handle);
    if (!relay)
        return;
    tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                     "SSH channel was freed for relay index=%{public}zu generation=%{public}llu channel=%{public}llu",
                     static_cast<size_t>(handle->index), static_cast<unsigned long long>(handle->generation),
                     static_cast<unsigned long long>(relay->channel_token));
    if (relay->socket_phase == TOVELSSH_RELAY_SOCKET_ATTACHED)
        relay->channel_eof = true;
    relay->channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSED;
    if (!relay->stream) {
        // Never attached: the proxy's attach or cancel now finds nothing.
        relay->channel_token = 0;
        free_when_done(r, relay);
        return;
    }
    // After true the relay may no longer exist, so the sources are set only on false.
    if (!tovelsshpriv_relay_settle(r, relay)) {
        tovelsshpriv_relay_update_reader(r, relay);
        tovelsshpriv_relay_update_writer(r, relay);
    }
}

// Ends the attached relays whose stream belongs to this route. Those with a live channel go in two
// steps: the sources stop here, and the relay is removed when its channel is freed.
void tovelsshpriv_reactor_drop_route(SSHReactor *r, uint64_t route_id) {
    tovelsshpriv_reactor_assert_queue(r);
    bool changed = false;
    for (uint64_t i = 0; i < r->relay_count; ++i) {
        TovelSSHRelay *relay = &r->relays[i];
        if (!relay->stream || relay->socket_phase != TOVELSSH_RELAY_SOCKET_ATTACHED ||
            relay->stream->route_id != route_id)
            continue;
        // Removing a relay clears its slot but moves no other, so the walk can go on by index.
        if (relay->channel_phase == TOVELSSH_RELAY_CHANNEL_CLOSED) {
            tovelsshpriv_relay_remove(r, relay);
            continue;
        }
        const uint64_t token = relay->channel_token;
        // The local side is ended even when the reactor is no longer open; only the channel work
        // below is left out then.
        tovelsshpriv_relay_stop_sources(r, relay);
        if (!tovelsshpriv_reactor_is_open(r))
            continue;
        TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, token);
        int rc = c && c->in_use ? tovelsshpriv_channel_schedule_close(r, c, token, false) : LIBSSH2_ERROR_INVAL;
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
        changed = true;
    }
    // One update after the walk serves the channel closes of all the relays.
    if (changed)
        tovelsshpriv_reactor_update_writable(r);
    tovelsshpriv_helper_channels_drop_route(r, route_id);
}

// Pauses the sources without cancelling them, so the relays and their sockets stay as they are.
void tovelsshpriv_reactor_suspend_relays(SSHReactor *r) {
    for (uint64_t i = 0; i < r->relay_count; ++i) {
        TovelSSHRelay *relay = &r->relays[i];
        if (!relay->stream)
            continue;
        tovelsshpriv_reactor_set_source_active(r, relay->reader, false, &relay->reader_active);
        tovelsshpriv_reactor_set_source_active(r, relay->writer, false, &relay->writer_active);
    }
}

// Hands out, one per call, the streams that can move to a new session. The relay's reference
// passes to the caller, who has to attach the stream again or release it. The cursor starts at 0
// and is moved on by each call.
TovelSSHRelayStream *tovelsshpriv_relay_detach_next(SSHReactor *r, uint64_t *cursor) {
    for (uint64_t i = *cursor; i < r->relay_count; ++i) {
        TovelSSHRelay *relay = &r->relays[i];
        TovelSSHRelayStream *stream = relay->stream;
        if (!stream || relay->socket_phase != TOVELSSH_RELAY_SOCKET_ATTACHED ||
            relay->channel_phase != TOVELSSH_RELAY_CHANNEL_OPEN || !r->session)
            continue;
        TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, relay->channel_token);
        // A stream can move only if its channel has sent nothing, used up nothing and seen no end
        // from either side. A new channel starts from the beginning and could not make up for
        // bytes already exchanged.
        if (!c || !c->in_use || c->mode != 0 || c->closing || c->transmitted || c->consumed != 0 || c->eof_sent ||
            c->eof_received || c->close_sent || c->remote_closed)
            continue;
        const TovelSSHHandle handle = handle_of(r, relay);
        tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                         "Detaching relay for session recovery index=%{public}zu generation=%{public}llu "
                         "channel=%{public}llu",
                         static_cast<size_t>(i), static_cast<unsigned long long>(handle.generation),
                         static_cast<unsigned long long>(relay->channel_token));
        // The sources go; the socket stays with the stream.
        relay->socket = -1;
        // With the socket and the local end cleared before the cancel calls,
        // relay_source_cancelled finds nothing to close. This is the opposite of
        // relay_stop_sources, where the relay keeps them and the stream gives them up.
        relay->local = nullptr;
        relay->socket_phase = TOVELSSH_RELAY_SOURCES_CANCELLING;
        TovelSSHSource *reader = relay->reader;
        TovelSSHSource *writer = relay->writer;
        relay->reader = nullptr;
        relay->writer = nullptr;
        tovelsshpriv_reactor_close_source(r, reader, &relay->reader_active);
        tovelsshpriv_reactor_close_source(r, writer, &relay->writer_active);
        // Idle is the state in which stream_close can close the stream, and an attach that expects
        // idle can take it.
        stream->state.store(TOVELSSH_STREAM_IDLE);
        if (c->role == TOVELSSH_CHANNEL_RELAY && c->owner.relay.index == handle.index &&
            c->owner.relay.generation == handle.generation) {
            c->role = TOVELSSH_CHANNEL_IDLE;
            std::memset(&c->owner, 0, sizeof c->owner);
        }
        relay->channel_eof = false;
        // The slot is not freed here; the second cancel handler finds the channel closed and frees
        // it.
        relay->channel_phase = TOVELSSH_RELAY_CHANNEL_CLOSED;
        relay->stream = nullptr;
        relay->channel_token = 0;
        *cursor = i + 1;
        // With 5 slots of which 1 and 3 can move, the calls return slot 1 with the cursor at 2,
        // slot 3 with the cursor at 4, and then null with the cursor at 5.
        return stream;
    }
    *cursor = r->relay_count;
    return nullptr;
}

} // extern "C"
