// The bytes of a relay: its stream record, the reader and writer of its
// local socket, and the hand-over of channel data to the socket. Each
// direction moves through a ring of TOVELSSH_RELAY_RING bytes; the reader
// rests while its ring is full and the writer while its ring is empty, so a
// slow side holds the other back. The local side is a socket or an end of a
// local pair; both read and write alike.
#include "relay.h"

#include "channel.h"
#include "relay_record.hpp"
#include "runtime/log.h"
#include "session/reactor.h"
#include "tovelssh/ssh_errors.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// POSIX lets the two codes differ, so both are tested; either one means try again later, not a
// failed socket.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The flags reach the socket alone; a local end is written without them. write_side reads errno
// after a negative result from either branch, so both have to report their failures there.
ssize_t local_send(const TovelSSHRelay *relay, const void *data, size_t length, int flags) {
    if (relay->local)
        return tovelsshpriv_local_write(relay->local, data, length);
    return ::send(static_cast<int>(relay->socket), data, length, flags);
}

// Zero means the other side has ended its output, and a negative result leaves its cause in errno.
// read_side relies on both for a socket and a local end alike.
ssize_t local_recv(const TovelSSHRelay *relay, void *buffer, size_t length) {
    if (relay->local)
        return tovelsshpriv_local_read(relay->local, buffer, length);
    return ::recv(static_cast<int>(relay->socket), buffer, length, 0);
}

// Ends the writing half alone, so bytes from the local side can still be read and sent to the
// channel.
void local_shutdown(const TovelSSHRelay *relay) {
    if (relay->local)
        tovelsshpriv_local_shutdown(relay->local);
    else
        ::shutdown(static_cast<int>(relay->socket), SHUT_WR);
}

// Closes what the stream still holds of its local side.
void close_stream_local(TovelSSHRelayStream *stream) {
    // The exchange takes the descriptor out in one step. A second call finds -1 and null and
    // closes nothing, so a descriptor number that has since been reused is not closed by mistake.
    const int64_t socket = stream->socket.exchange(-1);
    if (socket >= 0)
        ::close(static_cast<int>(socket));
    TovelSSHLocalEnd *end = stream->local.exchange(nullptr);
    if (end)
        tovelsshpriv_local_close(end);
}

// The channel of the relay, when it still carries this relay's stream.
TovelSSHChannel *stream_channel(SSHReactor *r, const TovelSSHRelay *relay) {
    // The token alone is not enough: the channel may have been unbound from this relay, so its
    // stream pointer has to match as well.
    TovelSSHChannel *c = tovelsshpriv_reactor_channel(r, relay->channel_token);
    return c && c->in_use && c->relay_stream == relay->stream ? c : nullptr;
}

// Sends the to_socket ring until it is empty or the socket is full, gives the server its window
// back once the ring drains, and passes the channel's end on to the local side. The relay may be
// gone when this returns.
void write_side(SSHReactor *r, TovelSSHRelay *relay, const TovelSSHHandle &handle) {
    // Switched off first, so the early return below leaves no source firing. When the relay goes
    // on, update_writer at the end switches it back on if work remains.
    tovelsshpriv_reactor_set_source_active(r, relay->writer, false, &relay->writer_active);
    TovelSSHRelayStream *s = relay->stream;
    if (!s || relay->socket_phase != TOVELSSH_RELAY_SOCKET_ATTACHED || !tovelsshpriv_reactor_is_open(r))
        return;
    const uint64_t token = relay->channel_token;
    while (s->to_socket.count != 0) {
        const char *data = nullptr;
        // The run stops where the ring wraps, so waiting bytes that cross its end take more than
        // one turn of the loop.
        uint64_t length = tovelsshpriv_ring_contiguous(&s->to_socket, &data);
        if (length > INT_MAX)
            length = INT_MAX;
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE and could end the
        // process; with it the call fails with EPIPE.
        const ssize_t sent = local_send(relay, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            // Saved at once, because the log call below may overwrite errno.
            const int error = errno;
            if (error == EINTR)
                continue;
            if (would_block(error))
                break;
            tovelsshpriv_log(3, TOVELSSH_LOG_FAILURE,
                             "Local socket write failed for relay index=%{public}zu generation=%{public}llu "
                             "channel=%{public}llu errno=%{public}d (%{public}s)",
                             static_cast<size_t>(handle.index), static_cast<unsigned long long>(handle.generation),
                             static_cast<unsigned long long>(token), error, std::strerror(error));
            // A failed write ends both directions. The waiting bytes are dropped and
            // unacknowledged is cleared, so no window is given back for bytes that the socket did
            // not take. With reading off and write_shut set, relay_settle below sees a finished
            // relay.
            s->reading = false;
            s->write_shut = true;
            tovelsshpriv_ring_consume(&s->to_socket, s->to_socket.count);
            s->unacknowledged = 0;
            // A channel that is already closed needs no close scheduled.
            if (relay->channel_phase != TOVELSSH_RELAY_CHANNEL_CLOSED) {
                TovelSSHChannel *c = stream_channel(r, relay);
                if (!c) {
                    tovelsshpriv_reactor_fail(r, 1, LIBSSH2_ERROR_INVAL);
                    return;
                }
                int rc = tovelsshpriv_channel_schedule_close(r, c, token, false);
                if (rc != 0) {
                    tovelsshpriv_reactor_fail(r, 0, rc);
                    return;
                }
            }
            break;
        }
        tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                         "Wrote %{public}zd bytes to local socket for relay index=%{public}zu generation=%{public}llu "
                         "channel=%{public}llu",
                         sent, static_cast<size_t>(handle.index), static_cast<unsigned long long>(handle.generation),
                         static_cast<unsigned long long>(token));
        tovelsshpriv_ring_consume(&s->to_socket, static_cast<uint64_t>(sent));
        // The window is returned once per drain, not per write. If 1000 and then 500 bytes went
        // into the ring, unacknowledged is 1500 and goes back in one call when the last byte
        // leaves. Until then a slow local side keeps the server waiting.
        if (s->to_socket.count == 0) {
            // Drained: the server may send the next window's worth.
            const uint64_t bytes = s->unacknowledged;
            s->unacknowledged = 0;
            // After the channel's input has ended the server sends no more data, so there is no
            // window to return.
            if (s->channel_open && bytes != 0) {
                TovelSSHChannel *c = stream_channel(r, relay);
                int rc = c ? tovelsshpriv_channel_consumed(r, c, token, bytes) : LIBSSH2_ERROR_INVAL;
                if (rc != 0) {
                    tovelsshpriv_reactor_fail(r, 0, rc);
                    return;
                }
            }
        }
        // A short write saves a further call that would report a full socket. A complete write of
        // one run goes round again for the part after the wrap.
        if (static_cast<uint64_t>(sent) < length)
            break; // the socket is full
    }
    // The channel's end is passed on after the last buffered byte, or the local side would lose
    // the tail. write_shut keeps the shutdown from being done twice.
    if (!s->channel_open && s->to_socket.count == 0 && !s->write_shut) {
        tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                         "Remote output ended and buffered data drained; shutting down local socket write for relay "
                         "index=%{public}zu generation=%{public}llu channel=%{public}llu",
                         static_cast<size_t>(handle.index), static_cast<unsigned long long>(handle.generation),
                         static_cast<unsigned long long>(token));
        local_shutdown(relay);
        s->write_shut = true;
    }
    tovelsshpriv_reactor_update_writable(r);
    // When settle returns true the relay may already be removed and its slot zeroed, so the
    // pointer is not touched again.
    if (!tovelsshpriv_relay_settle(r, relay))
        tovelsshpriv_relay_update_writer(r, relay);
}

// Fills the to_channel ring straight from the local side and schedules a channel write for each
// piece. It stops at a full ring, a short read, a socket with nothing ready, or the end of input.
void read_side(SSHReactor *r, TovelSSHRelay *relay, const TovelSSHHandle &handle) {
    TovelSSHRelayStream *s = relay->stream;
    const uint64_t token = relay->channel_token;
    while (s && relay->socket_phase == TOVELSSH_RELAY_SOCKET_ATTACHED && tovelsshpriv_reactor_is_open(r) &&
           s->reading) {
        TovelSSHRing &ring = s->to_channel;
        // Reading stops here and update_reader below keeps the source off while the ring is full;
        // this is what holds a fast local side back.
        if (ring.count == ring.capacity)
            break;
        // The free space is cut where the ring wraps. With capacity 16, read_position 10 and count
        // 4, at is 14 and room falls from 12 to 2. After those 2 bytes, at is 0 and room is 10.
        const uint64_t at = (ring.read_position + ring.count) % ring.capacity;
        uint64_t room = ring.capacity - ring.count;
        if (room > ring.capacity - at)
            room = ring.capacity - at;
        if (room > INT_MAX)
            room = INT_MAX;
        const ssize_t n = local_recv(relay, ring.data + at, room);
        const int error = n < 0 ? errno : 0;
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && would_block(error))
            break;
        TovelSSHChannel *c = stream_channel(r, relay);
        if (!c) {
            tovelsshpriv_reactor_fail(r, 1, LIBSSH2_ERROR_INVAL);
            return;
        }
        // Room is above zero here because a full ring has left the loop, so a zero result really
        // is the end of input. A read error takes the same path, and the channel gets an EOF in
        // both cases.
        if (n <= 0) {
            if (n == 0)
                tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                                 "Local socket EOF for relay index=%{public}zu generation=%{public}llu "
                                 "channel=%{public}llu",
                                 static_cast<size_t>(handle.index), static_cast<unsigned long long>(handle.generation),
                                 static_cast<unsigned long long>(token));
            else
                tovelsshpriv_log(3, TOVELSSH_LOG_FAILURE,
                                 "Local socket read failed for relay index=%{public}zu generation=%{public}llu "
                                 "channel=%{public}llu errno=%{public}d (%{public}s)",
                                 static_cast<size_t>(handle.index), static_cast<unsigned long long>(handle.generation),
                                 static_cast<unsigned long long>(token), error, std::strerror(error));
            s->reading = false;
            // The EOF follows the bytes still waiting for the channel.
            int rc = tovelsshpriv_channel_schedule_eof(r, c, token);
            if (rc != 0) {
                tovelsshpriv_reactor_fail(r, 1, rc);
                return;
            }
            break;
        }
        // The bytes just read are not added to count, so they are dropped and the next use of the
        // ring overwrites them.
        if (c->closing) {
            s->reading = false; // nothing more goes out on a closing channel
            break;
        }
        // Until count grows, the new bytes lie outside the ring's filled part. It has to grow
        // before the write is scheduled, so that the channel finds them.
        ring.count += static_cast<uint64_t>(n);
        int rc = tovelsshpriv_channel_schedule_write(r, token);
        if (rc != 0) {
            tovelsshpriv_reactor_fail(r, 1, rc);
            return;
        }
        tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                         "Read %{public}zd bytes from local socket for relay index=%{public}zu generation=%{public}llu "
                         "channel=%{public}llu",
                         n, static_cast<size_t>(handle.index), static_cast<unsigned long long>(handle.generation),
                         static_cast<unsigned long long>(token));
        if (static_cast<uint64_t>(n) < room)
            break; // the socket has nothing more for now
    }
    tovelsshpriv_reactor_update_writable(r);
    if (!tovelsshpriv_relay_settle(r, relay))
        tovelsshpriv_relay_update_reader(r, relay);
}

} // namespace

extern "C" {

// The event handler of both sources. The relay is found through its handle, so an event that comes
// after the slot was freed or reused finds nothing and is ignored.
void tovelsshpriv_relay_io(void *context) {
    auto *ctx = static_cast<TovelSSHSourceContext *>(context);
    SSHReactor *r = ctx->reactor;
    TovelSSHRelay *relay = tovelsshpriv_relay_lookup(r, &ctx->relay);
    if (!relay)
        return;
    if (ctx->writer)
        write_side(r, relay, ctx->relay);
    else
        read_side(r, relay, ctx->relay);
}

// Has to be called again after room is made in to_channel: tovelsshpriv_relay_stream_consume sees
// the stream alone and cannot wake the reader.
void tovelsshpriv_relay_update_reader(SSHReactor *r, TovelSSHRelay *relay) {
    TovelSSHRelayStream *s = relay->stream;
    const bool want = s && relay->socket_phase == TOVELSSH_RELAY_SOCKET_ATTACHED && s->reading &&
                      s->to_channel.count < s->to_channel.capacity;
    tovelsshpriv_reactor_set_source_active(r, relay->reader, want, &relay->reader_active);
}

// The writer is also wanted with an empty ring when the channel has ended but the shutdown is not
// yet done, because write_side is what carries it out.
void tovelsshpriv_relay_update_writer(SSHReactor *r, TovelSSHRelay *relay) {
    TovelSSHRelayStream *s = relay->stream;
    const bool want = s && relay->socket_phase == TOVELSSH_RELAY_SOCKET_ATTACHED &&
                      (s->to_socket.count != 0 || (!s->channel_open && !s->write_shut));
    tovelsshpriv_reactor_set_source_active(r, relay->writer, want, &relay->writer_active);
}

// Takes all the bytes or returns an error. Part may go straight to the socket; the rest waits in
// the to_socket ring for write_side.
int tovelsshpriv_relay_deliver(SSHReactor *r, TovelSSHRelay *relay, const void *bytes, uint64_t length) {
    TovelSSHRelayStream *s = relay->stream;
    if (!s || relay->socket_phase != TOVELSSH_RELAY_SOCKET_ATTACHED)
        return LIBSSH2_ERROR_INVAL;
    // The direct send is allowed only with an empty ring, since new bytes would otherwise overtake
    // older ones.
    if (s->to_socket.count == 0 && !s->write_shut && length != 0) {
        // Nothing waits before these bytes: the socket takes what it can at
        // once, and that part is returned to the server as if the ring had
        // drained. Errors are the writer's to meet.
        const ssize_t sent =
            local_send(relay, bytes, length > INT_MAX ? INT_MAX : length, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Of 1000 bytes with 600 taken, 600 are returned to the window now, while 400 go to the
        // ring and into unacknowledged. A zero or negative result leaves all 1000 for the ring.
        if (sent > 0) {
            bytes = static_cast<const char *>(bytes) + sent;
            length -= static_cast<uint64_t>(sent);
            if (s->channel_open) {
                TovelSSHChannel *c = stream_channel(r, relay);
                int rc = c ? tovelsshpriv_channel_consumed(r, c, relay->channel_token, static_cast<uint64_t>(sent))
                           : LIBSSH2_ERROR_INVAL;
                if (rc != 0)
                    return rc;
            }
            if (length == 0)
                return 0;
        }
    }
    int rc = tovelsshpriv_ring_write(&s->to_socket, bytes, length);
    if (rc != 0)
        return rc;
    // Counted after the ring has accepted the bytes, so a failed write does not add window that
    // would later be returned.
    s->unacknowledged += length;
    tovelsshpriv_log(3, TOVELSSH_LOG_DETAIL,
                     "Received %{public}zu bytes from SSH channel for relay index=%{public}zu generation=%{public}llu "
                     "channel=%{public}llu",
                     static_cast<size_t>(length), static_cast<size_t>(relay - r->relays),
                     static_cast<unsigned long long>(relay->generation),
                     static_cast<unsigned long long>(relay->channel_token));
    tovelsshpriv_relay_update_writer(r, relay);
    return 0;
}

// Gives one unbroken run, so a caller may have to consume it and ask again to reach bytes after
// the wrap.
uint64_t tovelsshpriv_relay_stream_pending(TovelSSHRelayStream *stream, const char **data) {
    return tovelsshpriv_ring_contiguous(&stream->to_channel, data);
}

void tovelsshpriv_relay_stream_consume(TovelSSHRelayStream *stream, uint64_t length) {
    tovelsshpriv_ring_consume(&stream->to_channel, length);
}

// The last holder does the clean-up. The acquire-release order makes what other holders wrote
// visible before the memory is freed.
void tovelsshpriv_stream_release(TovelSSHRelayStream *stream) {
    if (!stream || stream->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Closes nothing when relay_stop_sources has already handed the local side to the relay.
    close_stream_local(stream);
    tovelsshpriv_ring_free(&stream->to_channel);
    tovelsshpriv_ring_free(&stream->to_socket);
    std::free(stream->target);
    delete stream;
}

// Works from the idle state alone, so a stream that is being attached, is attached or is already
// closed is left as it is and false comes back. Of two callers racing, one wins the exchange. The
// record itself lives until its references are released.
bool tovelsshpriv_stream_close(TovelSSHRelayStream *stream) {
    uint32_t idle = TOVELSSH_STREAM_IDLE;
    if (!stream || !stream->state.compare_exchange_strong(idle, TOVELSSH_STREAM_CLOSED))
        return false;
    close_stream_local(stream);
    return true;
}

} // extern "C"
