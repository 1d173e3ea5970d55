// The records of relays and their streams, for the modules that work on
// them (relays, channels, recovery, and tests).
#ifndef TOVELSSH_RELAY_RECORD_HPP
#define TOVELSSH_RELAY_RECORD_HPP

#include "relay.h"
#include "runtime/local_pair.h"
#include "runtime/queue.h"
#include "transport/channel_action.h"

#include <atomic>
#include <cstdint>

// Stream states; recovery moves a stream idle -> opening -> attaching.
enum : uint32_t {
    TOVELSSH_STREAM_IDLE = 0,
    TOVELSSH_STREAM_OPENING = 1,
    TOVELSSH_STREAM_ATTACHING = 2,
    TOVELSSH_STREAM_ATTACHED = 3,
    TOVELSSH_STREAM_CLOSED = 4
};

// Relay channel and socket phases.
enum : uint32_t {
    TOVELSSH_RELAY_CHANNEL_OPENING = 1,
    TOVELSSH_RELAY_CHANNEL_OPEN = 2,
    TOVELSSH_RELAY_CHANNEL_CLOSING = 3,
    TOVELSSH_RELAY_CHANNEL_CLOSED = 4
};
enum : uint32_t {
    TOVELSSH_RELAY_NO_SOCKET = 0,
    TOVELSSH_RELAY_SOCKET_ATTACHED = 1,
    TOVELSSH_RELAY_SOURCES_CANCELLING = 2,
    TOVELSSH_RELAY_SOURCES_GONE = 3
};

// Shared by a relay, its channel and recovery; freed with the last
// reference (its socket closed if it still holds one). References, socket
// and state change atomically because recovery hands streams between the
// pool's queue and reactor queues; the rest is touched by one queue at a
// time.
struct TovelSSHRelayStream {
    std::atomic<int64_t> references{1};
    std::atomic<int64_t> socket{-1};
    std::atomic<TovelSSHLocalEnd *> local{nullptr}; // in place of a socket
    std::atomic<uint32_t> state{TOVELSSH_STREAM_IDLE};
    TovelSSHRing to_channel{}; // read from the socket, not yet sent
    TovelSSHRing to_socket{};  // received on the channel, not yet written
    uint64_t unacknowledged = 0;
    bool reading = true;      // the socket's EOF or an error not yet seen
    bool channel_open = true; // more data may come from the channel
    bool write_shut = false;
    uint64_t relay_id = 0;
    uint64_t route_id = 0;
    int32_t target_kind = 0;
    char *target = nullptr;
    uint64_t target_length = 0;
    int32_t target_port = 0;
};

// One slot of the reactor's relay table.
struct TovelSSHRelay {
    uint64_t generation;
    TovelSSHRelayStream *stream; // one reference while a socket is attached
    uint64_t channel_token;
    int64_t socket; // -1 when none or left with the stream
    TovelSSHLocalEnd *local; // the same for an end of a local pair
    TovelSSHSource *reader;
    TovelSSHSource *writer;
    bool reader_active;
    bool writer_active;
    bool channel_eof;
    uint64_t live_sources;
    uint32_t channel_phase;
    uint32_t socket_phase;
};

// The event handler of both sources of a relay's socket.
extern "C" void tovelsshpriv_relay_io(void *context);

// Whether the stream still holds its local side (a socket or a pair's end).
inline bool tovelsshpriv_stream_has_local(const TovelSSHRelayStream *stream) {
    return stream->socket.load() >= 0 || stream->local.load() != nullptr;
}

// Slots the relay table may hold at most.
constexpr uint64_t kRelayTableMax = 0x38E38E38E38E38Eull;

#endif
