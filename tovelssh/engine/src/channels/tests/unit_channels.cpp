// Channels and keepalive on a reactor whose transport writes to memory: what
// the server may send into a channel, the packet size a server may ask for,
// returning window, the choice between EOF and close, an open that times out
// before its confirmation, exec with input and EOF, and the validation ping
// that holds new channel activity until the server answers.
#include "channels/channel.h"
#include "engine_testing.hpp"
#include "runtime/session_hooks.h"
#include "session/reactor.h"
#include "tovelssh/ssh_errors.h"
#include "transport/reactor_calls.h"
#include "transport/transport.h"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using engine_testing::run_on;
using tovelssh_test::Bytes;
using tovelssh_test::MemoryWire;

// Drives the channel and keepalive code of one reactor and checks the packets, queued actions and
// states that follow. The fixture runs the engine's calls on the reactor's own queue through on(),
// and the tests play the server by calling the receive, confirm and reply functions directly.
// Actions wait in the reactor until a test pumps it; the messages then land in wire_, where sent()
// collects them. Finished opens are logged in opened_ through the record that record() builds, so
// a test can tell how an open ended and that it ended once.
struct Opened {
    uint64_t token;
    int32_t outcome;
    uint32_t code;
};

// A running reactor of its own queue, without sockets: the transport sends
// plain packets into memory.
class Channels : public ::testing::Test {
  protected:
    void SetUp() override {
        queue_ = tovelsshpriv_queue_create(nullptr, "channels");
        session_->state = 0;
        r_.session = session_.get();
        r_.queue = queue_;
        r_.phase = TOVELSSH_PHASE_RUNNING;
        // A fresh time keeps the silence check quiet; the tests that want a ping before activity
        // move this into the past.
        r_.last_activity = tovelsshpriv_clock();
        r_.socket = -1;
    }
    // Takes the reactor apart in a fixed order: timers and slots on the queue, then a drain, then
    // the arrays, and the queue last. Freeing the arrays before the drain would take them away
    // while cancel handlers may still have to run.
    void TearDown() override {
        on([&] {
            for (uint64_t token = 0; token < r_.channel_capacity; ++token)
                if (r_.channels[token].in_use) {
                    // The role decides whether owner.opening is the part in use, so the timer is
                    // touched only for a channel that is still opening.
                    if (r_.channels[token].role == TOVELSSH_CHANNEL_OPENING)
                        tovelsshpriv_source_dispose(r_.channels[token].owner.opening.timer);
                    tovelsshpriv_channel_free_slot(&r_, token);
                }
            tovelsshpriv_keepalive_cancel_validation_timer(&r_);
            tovelsshpriv_actions_drain(&r_);
            std::free(r_.validation_reason);
        });
        engine_testing::drain(queue_); // cancel handlers of the timers
        std::free(r_.channels);
        std::free(r_.relays);
        std::free(r_.relay_free);
        tovelsshpriv_queue_release(queue_);
    }

    template <typename F> void on(F f) { run_on(queue_, f); }

    // Gets the log back out of the record's context, where record() stored the pointer's own
    // bytes, and appends the outcome.
    static void completed(SSHReactor *, const void *record, uint64_t token, int32_t outcome, uint32_t code) {
        std::vector<Opened> *log = nullptr;
        std::memcpy(&log, static_cast<const TovelSSHOpenRecord *>(record)->context, sizeof log);
        log->push_back({token, outcome, code});
    }

    // The context is a plain byte area, so the address of opened_ is copied in with memcpy and
    // read back the same way in completed(). The log must outlive every open, which it does as a
    // member of the fixture.
    TovelSSHOpenRecord record() {
        TovelSSHOpenRecord rec{};
        rec.function = completed;
        std::vector<Opened> *log = &opened_;
        std::memcpy(rec.context, &log, sizeof log);
        return rec;
    }

    // A session channel, confirmed by the server with these sizes.
    uint64_t open(uint32_t max_packet = 0x8000, uint32_t window = 0x200000) {
        uint64_t token = 0;
        on([&] {
            TovelSSHOpenRecord rec = record();
            EXPECT_EQ(tovelsshpriv_channel_open_session(&r_, &token, 0, &rec), 0);
            // The confirmation is handed in without pumping first, so the open action is still
            // queued and goes out with the next pump. The server's number for the channel is 70 +
            // token, which differs from ours, so a message that carried the wrong one of the two
            // would show.
            tovelsshpriv_channel_open_confirmed(&r_, static_cast<uint32_t>(token), 70 + static_cast<uint32_t>(token),
                                                window, max_packet);
        });
        return token;
    }

    // Reads the state where it is called; tests that poll for a change made by a timer call it
    // inside on().
    bool failed() { return r_.state == TOVELSSH_REACTOR_FAILED; }

    // A token is the index of the channel's slot.
    TovelSSHChannel &channel(uint64_t token) { return r_.channels[token]; }

    // Lists what is queued for one channel in queue order. Opens are left out because open()
    // leaves its own behind, and pings and data packets because the tests that use this look at
    // window, EOF and close only.
    std::vector<uint32_t> queued_kinds(uint64_t token) {
        std::vector<uint32_t> kinds;
        for (uint64_t i = 0; i < r_.actions_count; ++i) {
            const TovelSSHChannelAction *a = tovelsshpriv_actions_get(&r_, i);
            if (a->channel_token == token && a->kind != TOVELSSH_ACTION_PING && a->kind != TOVELSSH_ACTION_PACKET &&
                a->kind != TOVELSSH_ACTION_OPEN)
                kinds.push_back(a->kind);
        }
        return kinds;
    }

    // The messages the transport wrote since the last call.
    std::vector<Bytes> sent() {
        auto payloads = tovelssh_test::plain_payloads(wire_.outgoing);
        // Clearing makes the next call return only what was written after this one.
        wire_.outgoing.clear();
        return payloads;
    }

    MemoryWire wire_;
    tovelssh_test::SessionPtr session_ = tovelssh_test::memory_session(wire_);
    TovelSSHQueue *queue_ = nullptr;
    SSHReactor r_{};
    std::vector<Opened> opened_;
};

// The limits tested here are our own, not the ones passed to open(): a window of 0x200000 bytes
// and packets of at most 32768. A delivery that breaks either fails the reactor and none of its
// bytes are kept.
TEST_F(Channels, TheServerSendsNoMoreThanTheWindowAndThePacketSize) {
    struct Case {
        const char *what;
        std::vector<size_t> deliveries;
        bool fails;
        uint64_t kept;
    };
    // 64 deliveries of 32768 bytes are exactly 0x200000, so the second case ends with a window of
    // 0 and the third fails on its single extra byte while the earlier ones stay buffered. In the
    // last case 32769 bytes would fit the window but not a packet.
    const Case cases[] = {
        {"within the window", {1000, 0, 32768}, false, 33768},
        {"the whole window", std::vector<size_t>(64, 32768), false, 0x200000},
        {"one byte beyond the window", [] {
             std::vector<size_t> d(64, 32768);
             d.push_back(1);
             return d;
         }(),
         true, 0x200000},
        {"more than the packet size", {32769}, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A failing case leaves the reactor failed, so the state is put back before the next
        // channel is opened.
        r_.state = TOVELSSH_REACTOR_OPEN;
        const uint64_t token = open();
        // Larger than the largest delivery, 32769 bytes, so that each read stays inside the
        // vector.
        std::vector<unsigned char> bytes(40000, 'd');
        on([&] {
            for (size_t n : c.deliveries)
                tovelsshpriv_channel_receive_data(&r_, static_cast<uint32_t>(token), 0, bytes.data(), n);
        });
        EXPECT_EQ(failed(), c.fails);
        EXPECT_EQ(tovelsshpriv_buffer_pending(&channel(token).early_input), c.kept);
        if (!c.fails) {
            // Unread input still counts against the window: after 1000, 0 and 32768 bytes, 33768
            // are kept and 2063384 remain.
            EXPECT_EQ(channel(token).local_window, 0x200000u - c.kept);
        }
    }
}

// The smallest packet size accepted from a server is 512; with 511 the confirmation fails the
// whole reactor, not just the channel.
TEST_F(Channels, APacketSizeOfNextToNothingIsRefused) {
    struct Case {
        uint32_t max_packet;
        bool fails;
    };
    for (const Case &c : {Case{0, true}, Case{1, true}, Case{511, true}, Case{512, false}, Case{0x8000, false}}) {
        SCOPED_TRACE(c.max_packet);
        r_.state = TOVELSSH_REACTOR_OPEN;
        open(c.max_packet);
        EXPECT_EQ(failed(), c.fails);
    }
    // A confirmation for a channel that is not opening breaks the protocol too.
    r_.state = TOVELSSH_REACTOR_OPEN;
    const uint64_t token = open();
    ASSERT_FALSE(failed());
    // open() has already confirmed this channel, so this second confirmation finds it no longer
    // opening.
    on([&] { tovelsshpriv_channel_open_confirmed(&r_, static_cast<uint32_t>(token), 1, 100, 0x8000); });
    EXPECT_TRUE(failed());
    r_.state = TOVELSSH_REACTOR_OPEN;
    // No channel of this test has the number 9999. The state was reset just before, so the failure
    // can only come from this call.
    on([&] { tovelsshpriv_channel_open_confirmed(&r_, 9999, 1, 100, 0x8000); });
    EXPECT_TRUE(failed());
}

TEST_F(Channels, WindowGoesBackOnceAMegabyteWasConsumed) {
    const uint64_t token = open();
    on([&] {
        TovelSSHChannel *c = &channel(token);
        // Stands for 0x100006 bytes received out of 0x200000. The test consumes 0x100005 of them,
        // which leaves one byte unread at the end.
        c->local_window = 0x100000 - 6;
        // 0xFFFFF is one byte short of the megabyte, so nothing is queued yet; the next single
        // byte reaches it.
        ASSERT_EQ(tovelsshpriv_channel_consumed(&r_, c, token, 0xFFFFF), 0);
        EXPECT_TRUE(queued_kinds(token).empty());
        ASSERT_EQ(tovelsshpriv_channel_consumed(&r_, c, token, 1), 0);
        // These 5 bytes come after the adjustment was queued. They add no second action but are
        // included in the amount, which is taken when the message is written.
        ASSERT_EQ(tovelsshpriv_channel_consumed(&r_, c, token, 5), 0);
        EXPECT_EQ(queued_kinds(token), std::vector<uint32_t>{TOVELSSH_ACTION_WINDOW_ADJUST});
        sent();
        EXPECT_TRUE(tovelsshpriv_reactor_pump(&r_));
        auto messages = sent();
        ASSERT_GE(messages.size(), 2u); // the open, then the adjustment
        const Bytes &adjust = messages.back();
        // One byte of type, four for the channel and four for the amount.
        ASSERT_EQ(adjust.size(), 9u);
        EXPECT_EQ(adjust[0], 93);
        EXPECT_EQ(tovelsshpriv_load_u32(adjust.data() + 1), 70 + token);
        EXPECT_EQ(tovelsshpriv_load_u32(adjust.data() + 5), 0x100005u);
        EXPECT_EQ(c->consumed, 0u);
        // 0xFFFFA + 0x100005 = 0x1FFFFF: the full window less the one byte that is still unread.
        EXPECT_EQ(c->local_window, 0x200000u - 1);
    });
    EXPECT_FALSE(failed());
}

// A graceful close sends EOF if ours is still due and CLOSE only once both sides have sent theirs.
// With only our EOF out it queues nothing, since the server's is still awaited. A close that is
// not graceful queues CLOSE whatever the EOF flags say.
TEST_F(Channels, CloseSendsWhatTheHandshakeStillNeeds) {
    struct Case {
        const char *what;
        bool eof_sent, eof_received, graceful;
        std::vector<uint32_t> queued;
    };
    const Case cases[] = {
        {"graceful, nothing sent yet", false, false, true, {TOVELSSH_ACTION_EOF}},
        {"graceful after both EOFs", true, true, true, {TOVELSSH_ACTION_CLOSE}},
        {"graceful after our EOF only", true, false, true, {}},
        {"not graceful", false, false, false, {TOVELSSH_ACTION_CLOSE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t token = open();
        on([&] {
            TovelSSHChannel *ch = &channel(token);
            // The flags are set by hand to put the channel at a given point of the handshake
            // without exchanging messages.
            ch->eof_sent = c.eof_sent;
            ch->eof_received = c.eof_received;
            ASSERT_EQ(tovelsshpriv_channel_schedule_write(&r_, token), 0); // dropped by the close
            ASSERT_EQ(tovelsshpriv_channel_schedule_close(&r_, ch, token, c.graceful), 0);
            // Set even when nothing was queued, as in the third case.
            EXPECT_TRUE(ch->closing);
            EXPECT_EQ(queued_kinds(token), c.queued);
            // A second close adds nothing.
            ASSERT_EQ(tovelsshpriv_channel_schedule_close(&r_, ch, token, c.graceful), 0);
            EXPECT_EQ(queued_kinds(token), c.queued);
        });
    }
}

// The timeout reports the open as ended but keeps the slot, because the server may still confirm
// it. A late confirmation then only queues a CLOSE, so that the server's end does not stay open,
// and the completion is not called again.
TEST_F(Channels, AnOpenThatTimedOutIsClosedWhenItsConfirmationComesLate) {
    uint64_t token = 0;
    on([&] {
        TovelSSHOpenRecord rec = record();
        ASSERT_EQ(tovelsshpriv_channel_open_session(&r_, &token, 1, &rec), 0);
    });
    ASSERT_TRUE(engine_testing::wait_until([&] {
        // The timer adds to opened_ on the queue, so each poll reads the size there too.
        size_t n = 0;
        on([&] { n = opened_.size(); });
        return n == 1;
    }));
    EXPECT_EQ(opened_[0].outcome, TOVELSSH_OPEN_TIMED_OUT);
    on([&] {
        tovelsshpriv_channel_open_confirmed(&r_, static_cast<uint32_t>(token), 5, 1000, 0x8000);
        EXPECT_EQ(queued_kinds(token), std::vector<uint32_t>{TOVELSSH_ACTION_CLOSE});
    });
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_FALSE(failed());
    // A refusal of an open frees the channel at once.
    on([&] {
        TovelSSHOpenRecord rec = record();
        ASSERT_EQ(tovelsshpriv_channel_open_session(&r_, &token, 0, &rec), 0);
        tovelsshpriv_channel_open_failed(&r_, static_cast<uint32_t>(token), 2);
        // Unlike a timeout, a refusal is the server's final answer, so no late confirmation has to
        // be caught and the slot can go.
        EXPECT_FALSE(channel(token).in_use);
    });
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[1].outcome, TOVELSSH_OPEN_REFUSED);
    // The server's reason code reaches the completion unchanged.
    EXPECT_EQ(opened_[1].code, 2u);
}

// With packets of 1000 bytes and a window of 2500, an input of 3000 goes out as 1000, 1000 and
// 500. The last 500 and the EOF follow after the window has grown.
TEST_F(Channels, ExecSendsItsInputInPacketsThenEof) {
    const uint64_t token = open(1000, 2500);
    const std::string input(3000, 'i');
    on([&] {
        tovelsshpriv_reactor_pump(&r_); // the open
        sent();
        ASSERT_EQ(tovelsshpriv_channel_exec(&r_, token, "cat", 3, input.data(), input.size(), 1), 0);
        channel(token).role = TOVELSSH_CHANNEL_COMMAND; // as its owner would
        // A channel takes one command; the refused call queues nothing, as the count of four
        // messages below confirms.
        EXPECT_EQ(tovelsshpriv_channel_exec(&r_, token, "again", 5, nullptr, 0, 0), LIBSSH2_ERROR_BAD_USE);
        // True although 500 bytes of input are left: a used-up window is not the same as a socket
        // that takes no more.
        EXPECT_TRUE(tovelsshpriv_reactor_pump(&r_));
        // The window holds 2500 bytes: the rest and the EOF wait for more.
        auto messages = sent();
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[0][0], 98);
        // The command starts at byte 14: type 1, channel 4, the length of "exec" 4, the word
        // itself 4, want reply 1. The length 7 is given because the expected text begins with zero
        // bytes.
        EXPECT_EQ(std::string(messages[0].begin() + 14, messages[0].end()), std::string("\0\0\0\3cat", 7));
        // The 9 bytes before the data are the type, the channel and the data's length.
        EXPECT_EQ(messages[1].size(), 9u + 1000);
        EXPECT_EQ(messages[3].size(), 9u + 500);
        EXPECT_TRUE(channel(token).window_blocked);
        tovelsshpriv_channel_window_adjusted(&r_, static_cast<uint32_t>(token), 10000);
        EXPECT_TRUE(tovelsshpriv_reactor_pump(&r_));
        messages = sent();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].size(), 9u + 500);
        EXPECT_EQ(messages[1][0], 96); // EOF once the input is out
        EXPECT_TRUE(channel(token).eof_sent);
    });
    EXPECT_FALSE(failed());
}

TEST_F(Channels, AValidationPingHoldsNewChannelsUntilTheServerAnswers) {
    on([&] {
        static const char kWhy[] = "test";
        ASSERT_EQ(tovelsshpriv_reactor_poke(&r_, kWhy, 4, 5000), 0);
        ASSERT_EQ(tovelsshpriv_reactor_poke(&r_, kWhy, 4, 5000), 0); // one ping for both
        // A limit of zero is turned down and leaves the ping already asked for as it is.
        EXPECT_EQ(tovelsshpriv_reactor_poke(&r_, kWhy, 4, 0), LIBSSH2_ERROR_INVAL);
        uint64_t token = 0;
        TovelSSHOpenRecord rec = record();
        // The open is accepted and queued, but the pump below sends only the ping.
        ASSERT_EQ(tovelsshpriv_channel_open_session(&r_, &token, 0, &rec), 0);
        EXPECT_TRUE(tovelsshpriv_reactor_pump(&r_));
        auto messages = sent();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0][0], 80);
        // The name follows the type and its four-byte length; the last byte is the want-reply
        // flag.
        EXPECT_EQ(std::string(messages[0].begin() + 5, messages[0].end() - 1), "keepalive@tovelssh.dev");
        EXPECT_EQ(messages[0].back(), 1); // want reply
        EXPECT_TRUE(r_.ping_outstanding);
        EXPECT_NE(r_.validation_timer, nullptr);
        // A refusal is an answer too.
        tovelsshpriv_keepalive_reply(&r_, false);
        EXPECT_FALSE(r_.validation_pending);
        EXPECT_TRUE(tovelsshpriv_reactor_pump(&r_));
        messages = sent();
        ASSERT_EQ(messages.size(), 1u);
        // 90 is the channel open that was held back.
        EXPECT_EQ(messages[0][0], 90);
    });
    EXPECT_FALSE(failed());
}

TEST_F(Channels, ChannelActivityAfterALongSilenceAsksFirst) {
    on([&] {
        // 61 seconds of silence, in nanoseconds, are enough to make the reactor ask the server
        // before it opens a channel.
        r_.last_activity = tovelsshpriv_time(0, -61ll * 1000 * 1000 * 1000);
        uint64_t token = 0;
        TovelSSHOpenRecord rec = record();
        ASSERT_EQ(tovelsshpriv_channel_open_session(&r_, &token, 0, &rec), 0);
        EXPECT_TRUE(tovelsshpriv_reactor_pump(&r_));
        auto messages = sent();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0][0], 80);
        EXPECT_EQ(r_.actions_count, 1u); // the open waits
    });
}

TEST_F(Channels, NoAnswerToTheValidationFailsTheSession) {
    on([&] {
        // No reason text is needed. The limit is 1, so the timer soon runs out, as the test never
        // hands in a reply.
        ASSERT_EQ(tovelsshpriv_reactor_poke(&r_, nullptr, 0, 1), 0);
        EXPECT_TRUE(tovelsshpriv_reactor_pump(&r_));
    });
    EXPECT_TRUE(engine_testing::wait_until([&] {
        bool done = false;
        on([&] { done = failed(); });
        return done;
    }));
}

// A server that stopped reading takes no ping at all: the validation's limit
// runs from the poke, so the session still fails instead of waiting forever.
TEST_F(Channels, AValidationRunsOutWhenTheSocketTakesNoPing) {
    wire_.accept = 0;
    on([&] {
        ASSERT_EQ(tovelsshpriv_reactor_poke(&r_, nullptr, 0, 1), 0);
        // The pump returns false when the wire leaves bytes unwritten, and a ping that is not
        // fully written does not count as outstanding.
        EXPECT_FALSE(tovelsshpriv_reactor_pump(&r_));
        EXPECT_FALSE(r_.ping_outstanding);
    });
    EXPECT_TRUE(engine_testing::wait_until([&] {
        bool done = false;
        on([&] { done = failed(); });
        return done;
    }));
}

// The automatic ping before activity after a long silence, taken by the
// socket only in part: its limit runs meanwhile, and once the rest is
// flushed the reply has its own timer.
TEST_F(Channels, AnAutomaticPingWrittenInPartsIsTimedThroughout) {
    // The wire takes only the first 10 bytes of the ping, so the rest stays with the transport
    // until the flush.
    wire_.accept = 10;
    on([&] {
        r_.last_activity = tovelsshpriv_time(0, -61ll * 1000 * 1000 * 1000);
        uint64_t token = 0;
        TovelSSHOpenRecord rec = record();
        ASSERT_EQ(tovelsshpriv_channel_open_session(&r_, &token, 0, &rec), 0);
        EXPECT_FALSE(tovelsshpriv_reactor_pump(&r_));
        EXPECT_FALSE(r_.ping_outstanding);
        EXPECT_TRUE(r_.validation_pending);
        EXPECT_NE(r_.validation_timer, nullptr);
        // The timer is non-null both before and after the flush, so only the higher generation
        // shows that a new one was started for the reply.
        const uint64_t generation = r_.timer_generation;
        wire_.accept = SIZE_MAX;
        EXPECT_TRUE(tovelsshpriv_reactor_flush(&r_));
        EXPECT_TRUE(r_.ping_outstanding);
        EXPECT_NE(r_.validation_timer, nullptr);
        EXPECT_GT(r_.timer_generation, generation);
        EXPECT_EQ(r_.actions_count, 1u); // the open waits for the reply
    });
    EXPECT_FALSE(failed());
}

} // namespace
