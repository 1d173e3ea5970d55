// Dispatch of received messages on a reactor: the replies the reader queues
// itself (refused global requests and server-initiated channel opens), the
// length rules of each message, EXT_INFO, DISCONNECT, and key-exchange
// packets that arrive when no exchange runs.
#include "session/reactor_record.h"
#include "tovelssh/ssh_errors.h"
#include "transport/packet.h"
#include "transport/transport.h"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using tovelssh_test::Bytes;
using tovelssh_test::Message;
using tovelssh_test::MemoryWire;

// A running reactor on a session whose socket is memory. A test feeds one message with read() and
// then looks at the actions the reader queued or at the session's error text. Members are built in
// order, so the wire exists before the session that uses it.
struct Fixture {
    MemoryWire wire;
    tovelssh_test::SessionPtr session = tovelssh_test::memory_session(wire);
    SSHReactor r{};
    Fixture() {
        session->state = 0; // the first exchange is over
        session->ext_info_place = TOVELSSH_EXT_INFO_NEXT;
        r.session = session.get();
        r.phase = TOVELSSH_PHASE_RUNNING;
    }
    // Ends the exchange and drains the queued actions while session and r still exist, since
    // members are destroyed after this body.
    ~Fixture() {
        tovelsshpriv_kex_end(session.get(), &r.kex);
        tovelsshpriv_actions_drain(&r);
    }
    // Replaces the input and rewinds the offset, so one fixture can read several messages in turn.
    // The result is the message type, or a negative error code.
    int read(const Bytes &payload) {
        wire.incoming = tovelssh_test::plain_packet(payload);
        wire.offset = 0;
        return tovelsshpriv_packet_read(session.get(), &r);
    }
    std::string error() {
        const char *text = nullptr;
        tovelsshpriv_session_last_error(session.get(), &text);
        return text;
    }
    // Copies the payload of the i-th queued action. It returns an empty value when there is no
    // such action, which is how a case with no reply compares equal to its empty reply.
    Bytes queued(uint64_t i = 0) {
        TovelSSHChannelAction *a = tovelsshpriv_actions_get(&r, i);
        if (!a)
            return {};
        auto *p = static_cast<unsigned char *>(a->data);
        return Bytes(p, p + a->length);
    }
};

TEST(PacketDispatch, RefusesWhatTheServerAsksFor) {
    struct Case {
        const char *what;
        Bytes message;
        Bytes reply; // empty: nothing queued
    };
    // The cut-short request claims a string of 4294967290 bytes. With the type, the length field
    // and the reply flag that makes 2^32, so a sum kept in 32 bits would wrap to 0 and look valid.
    // The channel-open refusal repeats the sender's channel number, 7, and ends with two empty
    // strings.
    const Case cases[] = {
        {"global request with reply", Message(80).str("tcpip-forward").u8(1).raw({0, 0, 0, 0}), {82}},
        {"global request without reply", Message(80).str("keepalive@openssh.com").u8(0), {}},
        {"global request cut short", Message(80).u32(0xFFFFFFFA), {}},
        {"channel open", Message(90).str("x11").u32(7).u32(0x200000).u32(0x8000),
         {92, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        EXPECT_EQ(f.read(c.message), c.message[0]);
        EXPECT_EQ(f.queued(), c.reply);
        EXPECT_EQ(f.r.actions_count, c.reply.empty() ? 0u : 1u);
    }
}

TEST(PacketDispatch, MalformedMessagesAreProtocolErrors) {
    // The final string of the message, the language tag after "gone", is left out, so the fields
    // before it are in order and the fault lies at the very end.
    Bytes exit_signal_cut = Message(98).u32(0).str("exit-signal").u8(0).str("TERM").u8(0).str("gone");
    struct Case {
        const char *what;
        Bytes message;
        const char *error;
    };
    // The length cases claim more than follows: a channel type of 200 bytes with 12 left, data of
    // 10 with 3 present, extended data of 5 with 1, and a request name of 50 with none.
    const Case cases[] = {
        {"short channel open", Message(90).str("x11").u32(1), "Invalid server-initiated channel open"},
        {"channel open type too long", Message(90).u32(200).u32(0).u32(0).u32(0), "Invalid server-initiated channel type"},
        {"short open confirmation", Message(91).u32(0).u32(0).u32(0), "Invalid channel-open confirmation"},
        {"data longer than the packet", Message(94).u32(0).u32(10).raw({1, 2, 3}), "Invalid channel data length"},
        {"extended data cut", Message(95).u32(0).u32(1).u32(5).raw({1}), "Invalid channel data length"},
        {"channel request cut", Message(98).u32(0).u32(50), "Invalid channel request"},
        {"exit-status without status", Message(98).u32(0).str("exit-status").u8(0), "Invalid exit-status channel request"},
        {"exit-signal cut", exit_signal_cut, "Invalid exit-signal channel request"},
        {"EXT_INFO count over 1023", Message(7).u32(1024), "Invalid extension info received"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        EXPECT_EQ(f.read(c.message), LIBSSH2_ERROR_PROTO);
        EXPECT_EQ(f.error(), c.error);
    }
}

TEST(PacketDispatch, ExtensionInfoKeepsTheServerSignatureAlgorithms) {
    Fixture f;
    Message ext(7);
    ext.u32(1023);
    // 1021 fillers and the two entries below make 1023, the highest count accepted; 1024 is
    // refused in the test above. The list of algorithms thus has to be found near the end.
    for (int i = 0; i < 1021; ++i)
        ext.str("x").str("");
    ext.str("server-sig-algs").str("rsa-sha2-512,ecdsa-sha2-nistp256").str("ping@openssh.com").str("0");
    EXPECT_EQ(f.read(ext), 7);
    ASSERT_NE(f.session->server_sig_algs, nullptr);
    EXPECT_STREQ(f.session->server_sig_algs, "rsa-sha2-512,ecdsa-sha2-nistp256");
    // A list that ends early is read up to there.
    EXPECT_EQ(f.read(Message(7).u32(5).str("server-sig-algs").str("rsa-sha2-256")), 7);
    // The count promised five entries and one was there. The value that was read still replaces
    // the list kept from the first message.
    EXPECT_STREQ(f.session->server_sig_algs, "rsa-sha2-256");
}

TEST(PacketDispatch, DisconnectEndsTheSocket) {
    Fixture f;
    struct Seen {
        uint32_t reason = 0;
        std::string text;
    } seen;
    f.session->abstract = &f.wire;
    // The callback is a plain function pointer, so its lambda cannot capture. It reaches the local
    // variable through this static pointer, which has to be set before the read.
    static Seen *target = nullptr;
    target = &seen;
    f.session->disconnect_callback = [](TovelSSHSession *, uint32_t reason, const char *message, size_t length,
                                        const char *, size_t, void **) {
        target->reason = reason;
        target->text.assign(message, length);
    };
    EXPECT_EQ(f.read(Message(1).u32(11).str("bye").str("")), LIBSSH2_ERROR_SOCKET_DISCONNECT);
    EXPECT_EQ(seen.reason, 11u);
    EXPECT_EQ(seen.text, "bye");
    EXPECT_EQ(f.session->socket_state, TOVELSSH_SOCKET_DISCONNECTED);
    // No new input was supplied, so this result comes from the session's disconnected state.
    EXPECT_EQ(tovelsshpriv_packet_read(f.session.get(), &f.r), LIBSSH2_ERROR_SOCKET_DISCONNECT);
}

TEST(PacketDispatch, KeyExchangePacketsOutsideAnExchangeFailTheSession) {
    for (uint8_t type : {uint8_t(21), uint8_t(31)}) {
        Fixture f;
        // The read still returns the message type; the failure shows in the reactor's state and
        // flag. A caller that looks at the return value alone would not notice it.
        EXPECT_EQ(f.read(Bytes{type, 0}), type);
        EXPECT_EQ(f.r.state, TOVELSSH_REACTOR_FAILED);
        EXPECT_TRUE(f.r.failed_flag);
    }
}

} // namespace
