// The pending-action ring, the byte buffers, the choice of what may be sent
// while a keepalive ping waits, and the pump's encoding of channel messages.
#include "session/reactor_record.h"
#include "tovelssh/ssh_errors.h"
#include "transport/channel_action.h"
#include "transport/transport.h"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using tovelssh_test::Bytes;
using tovelssh_test::MemoryWire;

// Owns a zeroed SSHReactor for one test and gives short ways to queue actions, read the queue
// order back and create channels on demand. The destructor drains the ring, then frees the output
// buffers, and the channel table last, because the buffers are reached through the table.
struct Reactor {
    SSHReactor r{};
    ~Reactor() {
        tovelsshpriv_actions_drain(&r);
        // Without a call to channel() the capacity is still 0, so the loop does nothing and free()
        // gets a null pointer.
        for (uint64_t i = 0; i < r.channel_capacity; ++i)
            tovelsshpriv_buffer_free(&r.channels[i].output);
        std::free(r.channels);
    }
    void push(uint32_t kind, uint64_t token, bool at_front = false) {
        TovelSSHChannelAction a{};
        a.kind = kind;
        a.channel_token = token;
        // ASSERT_EQ returns from push() alone, so after a failed push the test body carries on and
        // records the failure.
        ASSERT_EQ(tovelsshpriv_actions_push(&r, &a, at_front), 0);
    }
    std::vector<uint64_t> tokens() {
        std::vector<uint64_t> out;
        // The index counts from the front of the queue, not from slot 0 of the storage, so the
        // result is the sending order wherever the head stands.
        for (uint64_t i = 0; i < r.actions_count; ++i)
            out.push_back(tovelsshpriv_actions_get(&r, i)->channel_token);
        return out;
    }
    TovelSSHChannel &channel(uint64_t token) {
        // The table is made once with 8 slots and the token is used as the index, so tokens must
        // stay below 8. It never moves, so references handed out earlier stay valid. Fields a test
        // doesn't set are zero.
        if (!r.channels) {
            r.channels = static_cast<TovelSSHChannel *>(std::calloc(8, sizeof(TovelSSHChannel)));
            r.channel_capacity = 8;
        }
        TovelSSHChannel &c = r.channels[token];
        c.in_use = 1;
        c.mode = 1;
        return c;
    }
};

TEST(ActionRing, PushesPopsGrowsAndKeepsOrder) {
    Reactor x;
    x.push(TOVELSSH_ACTION_PACKET, 1, true);
    EXPECT_EQ(x.r.actions_capacity, 8u);
    EXPECT_EQ(x.r.actions_head, 7u); // the front of an empty ring of 8 is slot 7
    // With token 1 already queued, the eighth push here brings the ninth action. It doesn't fit
    // into 8 slots, so the ring has to grow while its contents start at slot 7 and wrap.
    for (uint64_t t = 2; t <= 9; ++t)
        x.push(TOVELSSH_ACTION_PACKET, t);
    // Token 0 goes in front of 1, so the expected order is an unbroken 0 to 9 and an entry lost or
    // misplaced while growing shows up.
    x.push(TOVELSSH_ACTION_PACKET, 0, true);
    EXPECT_EQ(x.r.actions_capacity, 16u);
    EXPECT_EQ(x.tokens(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Index 5 holds token 5. It is moved, not swapped with the front: tokens 0 to 4 each shift
    // back by one and keep their order.
    tovelsshpriv_actions_move_to_front(&x.r, 5);
    EXPECT_EQ(x.tokens(), (std::vector<uint64_t>{5, 0, 1, 2, 3, 4, 6, 7, 8, 9}));
    // Emptying the ring must also bring the head back to slot 0, and a lookup in the empty ring
    // must give null instead of an old slot.
    while (x.r.actions_count)
        tovelsshpriv_actions_pop(&x.r);
    EXPECT_EQ(x.r.actions_head, 0u);
    EXPECT_EQ(tovelsshpriv_actions_get(&x.r, 0), nullptr);
    EXPECT_EQ(tovelsshpriv_actions_get(nullptr, 0), nullptr);
}

TEST(ActionRing, DropChannelKeepsInFlightAndOtherKinds) {
    Reactor x;
    x.push(TOVELSSH_ACTION_DATA, 3);
    x.push(TOVELSSH_ACTION_OPEN, 3);
    x.push(TOVELSSH_ACTION_EXEC, 3);
    x.push(TOVELSSH_ACTION_DATA, 4);
    x.push(TOVELSSH_ACTION_CLOSE, 3);
    x.push(TOVELSSH_ACTION_PACKET, 3);
    // Marks the first DATA as already begun. Part of such a packet may be on the wire, and the
    // peer could not make sense of the stream if the rest never came.
    tovelsshpriv_actions_get(&x.r, 0)->in_flight = true;
    EXPECT_TRUE(tovelsshpriv_actions_has(&x.r, TOVELSSH_ACTION_CLOSE, 3));
    // Of the five actions with token 3, EXEC and CLOSE go. The DATA in flight, OPEN and PACKET
    // stay, as does the DATA of channel 4, which leaves four in their old order.
    tovelsshpriv_actions_drop_channel(&x.r, 3);
    ASSERT_EQ(x.r.actions_count, 4u);
    EXPECT_EQ(tovelsshpriv_actions_get(&x.r, 0)->kind, uint32_t(TOVELSSH_ACTION_DATA)); // in flight
    EXPECT_EQ(tovelsshpriv_actions_get(&x.r, 1)->kind, uint32_t(TOVELSSH_ACTION_OPEN));
    EXPECT_EQ(tovelsshpriv_actions_get(&x.r, 2)->channel_token, 4u);
    EXPECT_EQ(tovelsshpriv_actions_get(&x.r, 3)->kind, uint32_t(TOVELSSH_ACTION_PACKET));
    EXPECT_FALSE(tovelsshpriv_actions_has(&x.r, TOVELSSH_ACTION_CLOSE, 3));
}

TEST(ActionRing, FirstSendableWhileAPingWaits) {
    Reactor x;
    TovelSSHChannel &busy = x.channel(1);
    busy.transmitted = true;
    x.channel(2); // pristine
    // Each of these six is held back: the ping itself, an OPEN, data for channel 2, which has not
    // transmitted yet, an EXEC, and two actions for channel 1 that must not overtake that EXEC.
    x.push(TOVELSSH_ACTION_PING, 0);
    x.push(TOVELSSH_ACTION_OPEN, 3);
    x.push(TOVELSSH_ACTION_DATA, 2);
    x.push(TOVELSSH_ACTION_EXEC, 1);
    x.push(TOVELSSH_ACTION_DATA, 1);          // an exec of the same channel stands before it
    x.push(TOVELSSH_ACTION_WINDOW_ADJUST, 1); // and so before this one
    // A result equal to actions_count, one past the last index, means that nothing may go.
    EXPECT_EQ(tovelsshpriv_actions_first_sendable(&x.r), x.r.actions_count);
    // A ready-made packet may pass the waiting actions, so the answer becomes its index, 6.
    x.push(TOVELSSH_ACTION_PACKET, 0);
    EXPECT_EQ(tovelsshpriv_actions_first_sendable(&x.r), 6u);

    // No PING is queued here, yet the OPEN at index 0 is passed over all the same: the choice does
    // not depend on finding a ping in the ring.
    Reactor y;
    y.channel(1).transmitted = true;
    y.push(TOVELSSH_ACTION_OPEN, 5);
    y.push(TOVELSSH_ACTION_WINDOW_ADJUST, 1);
    EXPECT_EQ(tovelsshpriv_actions_first_sendable(&y.r), 1u); // a window adjustment for an active channel goes
}

TEST(ByteBuffers, BufferGrowthAndRingBounds) {
    TovelSSHBuffer b;
    ASSERT_EQ(tovelsshpriv_buffer_init(&b, 0), 0);
    std::vector<char> bytes(5000, 'a');
    ASSERT_EQ(tovelsshpriv_buffer_append(&b, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(b.capacity, 8192u);
    // Pretends 4000 of the 5000 bytes were sent. The next append moves the remaining 1000 to the
    // front although 3192 bytes are free at the end, so "xyz" lands at offset 1000 and 1003 bytes
    // are pending.
    b.read_offset = 4000;
    ASSERT_EQ(tovelsshpriv_buffer_append(&b, "xyz", 3), 0);
    EXPECT_EQ(b.read_offset, 0u); // unsent bytes moved to the front
    EXPECT_EQ(tovelsshpriv_buffer_pending(&b), 1003u);
    EXPECT_EQ(std::memcmp(b.data + 1000, "xyz", 3), 0);
    EXPECT_EQ(tovelsshpriv_buffer_append(&b, nullptr, 1), LIBSSH2_ERROR_INVAL);
    // With true the storage is kept, so the capacity is still 8192 afterwards.
    tovelsshpriv_buffer_reset(&b, true);
    EXPECT_EQ(b.capacity, 8192u);
    tovelsshpriv_buffer_free(&b);

    TovelSSHRing ring;
    ASSERT_EQ(tovelsshpriv_ring_init(&ring, 8), 0);
    ASSERT_EQ(tovelsshpriv_ring_write(&ring, "abcdef", 6), 0);
    // Leaves "ef" in slots 4 and 5. The next five bytes fill slots 6 and 7 and go on in 0 to 2.
    tovelsshpriv_ring_consume(&ring, 4);
    ASSERT_EQ(tovelsshpriv_ring_write(&ring, "ghijk", 5), 0); // wraps
    // 7 + 2 would exceed the 8 slots. The write is refused as a whole, so the count stays 7.
    EXPECT_EQ(tovelsshpriv_ring_write(&ring, "lm", 2), LIBSSH2_ERROR_OUT_OF_BOUNDARY);
    EXPECT_EQ(ring.count, 7u);
    const char *data = nullptr;
    // Only the run from slot 4 to the end of the storage is offered. "ijk" lies at its start and
    // would need a second call after consuming these four.
    EXPECT_EQ(tovelsshpriv_ring_contiguous(&ring, &data), 4u);
    EXPECT_EQ(std::string(data, 4), "efgh");
    // Plain wrapping would leave the read position at (4 + 7) % 8 = 3, so the 0 expected below
    // shows that an emptied ring starts over.
    tovelsshpriv_ring_consume(&ring, 7);
    EXPECT_EQ(ring.read_position, 0u);
    EXPECT_EQ(tovelsshpriv_ring_write(&ring, nullptr, 1), LIBSSH2_ERROR_INVAL);
    tovelsshpriv_ring_free(&ring);
}

TEST(ActionPump, EncodesChannelMessagesWithinTheWindowAndPacketLimits) {
    struct Case {
        const char *what;
        uint32_t kind;
        uint64_t output;
        uint32_t window;
        uint32_t max_packet;
        uint64_t consumed;
        Bytes expected_header; // message number, remote id 7, then the amount
    };
    // In the third row the peer allows 40000 bytes, but the expected amount 0x7fbc is 32700: the
    // pump has a lower limit of its own for one message. In the capped row 5000000000 does not fit
    // into 32 bits, so the largest value is sent.
    const Case cases[] = {
        {"data within the window", TOVELSSH_ACTION_DATA, 100, 1000, 0x8000, 0, {94, 0, 0, 0, 7, 0, 0, 0, 100}},
        {"data clipped to the window", TOVELSSH_ACTION_DATA, 100, 60, 0x8000, 0, {94, 0, 0, 0, 7, 0, 0, 0, 60}},
        {"data clipped to the packet", TOVELSSH_ACTION_DATA, 70000, 0x200000, 40000, 0, {94, 0, 0, 0, 7, 0, 0, 0x7f, 0xbc}},
        {"window adjust", TOVELSSH_ACTION_WINDOW_ADJUST, 0, 0, 0, 0x100000, {93, 0, 0, 0, 7, 0, 0x10, 0, 0}},
        {"window adjust capped", TOVELSSH_ACTION_WINDOW_ADJUST, 0, 0, 0, 5000000000ull, {93, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xff}},
        {"eof", TOVELSSH_ACTION_EOF, 0, 0, 0, 0, {96, 0, 0, 0, 7}},
        {"close", TOVELSSH_ACTION_CLOSE, 0, 0, 0, 0, {97, 0, 0, 0, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Wire, session and reactor are declared in this order so that they are destroyed in
        // reverse, each before what it refers to.
        MemoryWire wire;
        auto session = tovelssh_test::memory_session(wire);
        Reactor x;
        x.r.session = session.get();
        x.r.last_activity = tovelsshpriv_clock();
        TovelSSHChannel &ch = x.channel(1);
        ch.remote_id = 7;
        ch.remote_window = c.window;
        ch.remote_max_packet = c.max_packet;
        ch.consumed = c.consumed;
        ch.transmitted = true;
        ch.role = TOVELSSH_CHANNEL_COMMAND;
        std::vector<char> output(c.output, 'q');
        tovelsshpriv_buffer_append(&ch.output, output.data(), output.size());
        x.push(c.kind, 1);
        // (A second adjustment for what is left over would overrun the
        // window here: only the first message counts for those.)
        const bool sent_all = tovelsshpriv_reactor_pump(&x.r);
        // A data action counts as done when the window is used up: with 100 bytes and a window of
        // 60 it leaves the ring although 40 bytes are unsent.
        if (c.kind != TOVELSSH_ACTION_WINDOW_ADJUST) {
            EXPECT_TRUE(sent_all);
            EXPECT_EQ(x.r.actions_count, 0u);
        }
        auto payloads = tovelssh_test::plain_payloads(wire.outgoing);
        ASSERT_GE(payloads.size(), 1u);
        ASSERT_GE(payloads[0].size(), c.expected_header.size());
        // Compares only the start of the payload, because a data message goes on with the bytes
        // themselves.
        EXPECT_EQ(Bytes(payloads[0].begin(), payloads[0].begin() + long(c.expected_header.size())),
                  c.expected_header);
        if (c.kind == TOVELSSH_ACTION_DATA) {
            // Chunks up to the packet size until the output or the window is used up.
            uint64_t sent = 0;
            for (const auto &p : payloads) {
                // The data header takes 9 bytes: type, channel and length. The length at offset 5
                // must match what follows it.
                EXPECT_EQ(p.size(), 9 + tovelsshpriv_load_u32(p.data() + 5));
                EXPECT_LE(p.size() - 9, c.max_packet);
                sent += p.size() - 9;
            }
            // In the third row this takes several messages: 32700 + 32700 + 4600 = 70000.
            EXPECT_EQ(sent, std::min<uint64_t>(c.output, c.window));
        } else if (c.kind != TOVELSSH_ACTION_WINDOW_ADJUST) {
            EXPECT_EQ(payloads.size(), 1u);
        }
    }
}

TEST(ActionPump, HalfSentPacketStaysInFlightUntilFlushed) {
    MemoryWire wire;
    auto session = tovelssh_test::memory_session(wire);
    Reactor x;
    x.r.session = session.get();
    const unsigned char first[] = {82}, second[] = {2, 0, 0, 0, 0};
    ASSERT_EQ(tovelsshpriv_reactor_queue_packet(&x.r, first, 1), 0);
    ASSERT_EQ(tovelsshpriv_reactor_queue_packet(&x.r, second, sizeof second), 0);
    EXPECT_EQ(tovelsshpriv_reactor_queue_packet(&x.r, nullptr, 0), LIBSSH2_ERROR_INVAL);
    // An SSH packet has at least 16 bytes, so three accepted bytes stop the pump inside the first
    // packet, and the second must not be started.
    wire.accept = 3;
    EXPECT_FALSE(tovelsshpriv_reactor_pump(&x.r));
    ASSERT_EQ(x.r.actions_count, 2u);
    EXPECT_TRUE(tovelsshpriv_actions_get(&x.r, 0)->in_flight);
    // The next pump has to finish the same packet from where it stopped. Starting it again would
    // put three stray bytes into the stream, and the payloads read back below would not match.
    wire.accept = SIZE_MAX;
    EXPECT_TRUE(tovelsshpriv_reactor_pump(&x.r));
    EXPECT_EQ(x.r.actions_count, 0u);
    auto payloads = tovelssh_test::plain_payloads(wire.outgoing);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], Bytes(first, first + 1));
    EXPECT_EQ(payloads[1], Bytes(second, second + sizeof second));
}

TEST(ActionPump, ZeroWindowBlocksTheChannel) {
    MemoryWire wire;
    auto session = tovelssh_test::memory_session(wire);
    Reactor x;
    x.r.session = session.get();
    x.r.last_activity = tovelsshpriv_clock();
    TovelSSHChannel &ch = x.channel(2);
    // The window stays 0 from the zeroed table while the packet limit is large, so the window
    // alone stops the data.
    ch.remote_max_packet = 0x8000;
    tovelsshpriv_buffer_append(&ch.output, "abc", 3);
    ASSERT_EQ(tovelsshpriv_channel_schedule_write(&x.r, 2), 0);
    // A blocked channel is not an unfinished write: the pump reports success, takes the action off
    // the ring and remembers the state in window_blocked.
    EXPECT_TRUE(tovelsshpriv_reactor_pump(&x.r));
    EXPECT_TRUE(ch.window_blocked);
    EXPECT_EQ(x.r.actions_count, 0u);
    EXPECT_TRUE(wire.outgoing.empty());
    // Scheduling still succeeds but queues nothing, so a blocked channel does not keep the pump
    // busy.
    ASSERT_EQ(tovelsshpriv_channel_schedule_write(&x.r, 2), 0);
    EXPECT_EQ(x.r.actions_count, 0u); // blocked until the window opens
}

} // namespace
