// The packet reader's limits and the transport's output rules, on sessions
// whose socket callbacks read from and write to memory. Encrypted fixtures are
// made by a second session that sends with the same keys.
#include "crypto/crypto_util.h"
#include "crypto/method_tables.h"
#include "engine_testing.hpp"
#include "tovelssh/ssh_errors.h"
#include "session/reactor_record.h"
#include "session/session_creation.h"
#include "transport/packet.h"
#include "transport/session_record.h"
#include "transport/transport.h"
#include "transport/wire_buffer.h"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using tovelssh_test::plain_packet;
using Wire = tovelssh_test::MemoryWire;
using Session = tovelssh_test::SessionPtr;
// The shared receive callback, named here so that PeerCloseAndSocketErrors can put it back after
// trying its own.
constexpr auto wire_recv = tovelssh_test::memory_recv;

Session make_session(Wire &wire) { return tovelssh_test::memory_session(wire); }

// Installs fixed keys on one direction, as a finished key exchange would.
void install(TovelSSHSession *s, bool local, const char *cipher, const char *mac) {
    // Key and IV are the same on each call, so the sender's local direction matches the reader's
    // remote one. The unnamed bytes are zero, and 64 bytes are enough for the longest MAC key used
    // here, that of hmac-sha2-512.
    const unsigned char key[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const unsigned char iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    TovelSSHTransportDirection &d = local ? s->local : s->remote;
    d.crypt = tovelsshpriv_cipher_method_find(cipher, std::strlen(cipher));
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void.
    ASSERT_NE(d.crypt, nullptr);
    ASSERT_EQ(d.crypt->init(s, d.crypt, iv, key, local, &d.crypt_abstract), 0);
    // A null mac means that the cipher authenticates packets itself, as the GCM methods do; the
    // direction's MAC fields are then left as they were.
    if (mac) {
        d.mac = tovelsshpriv_mac_method_find(mac, std::strlen(mac));
        ASSERT_NE(d.mac, nullptr);
        ASSERT_EQ(d.mac->init(s, key, &d.mac_abstract), 0);
    }
    d.comp = tovelsshpriv_comp_method_find("none", 4);
    // The flag is added, not assigned, so the other state bits of the session survive. It has to
    // be set once the methods are in place.
    s->state |= TOVELSSH_STATE_NEWKEYS;
}

// Builds a KEXINIT payload: the type byte 20, a 16-byte cookie, ten name lists and five closing
// bytes. Only the first list, the key-exchange methods, varies, because that is where the strict
// marker is announced.
Bytes kexinit(const std::string &kex_list) {
    Bytes p{20};
    p.insert(p.end(), 16, 7);
    auto put = [&](const std::string &s) {
        unsigned char n[4];
        tovelsshpriv_store_u32(n, static_cast<uint32_t>(s.size()));
        p.insert(p.end(), n, n + 4);
        p.insert(p.end(), s.begin(), s.end());
    };
    put(kex_list);
    // Nine placeholder lists complete the ten that the message carries.
    for (int i = 0; i < 9; ++i)
        put("x");
    // One byte for the flag that a guessed packet follows, and four reserved bytes.
    p.insert(p.end(), 5, 0);
    return p;
}

// Outcome of one read. type holds the message type or a negative error code, payload is filled
// only on success, and error is the session's last error text, which has meaning for a failed
// read.
struct ReadResult {
    int type;
    Bytes payload;
    std::string error;
};

ReadResult read_one(TovelSSHSession *s) {
    unsigned char *payload = nullptr;
    size_t length = 0;
    int rc;
    // EAGAIN is retried only while the wire still holds bytes, as happens when input arrives in
    // small chunks. Once the input is used up, EAGAIN is the answer; without the second condition
    // the loop would never end.
    do
        rc = tovelsshpriv_transport_read(s, &payload, &length);
    while (rc == LIBSSH2_ERROR_EAGAIN && static_cast<Wire *>(s->abstract)->offset <
                                             static_cast<Wire *>(s->abstract)->incoming.size());
    ReadResult r{rc, {}, {}};
    if (rc >= 0) {
        r.payload.assign(payload, payload + length);
        // The payload belongs to the caller after a successful read, so it is copied first and
        // then wiped and freed.
        tovelsshpriv_wipe_free(payload, length);
    }
    const char *text = nullptr;
    tovelsshpriv_session_last_error(s, &text);
    r.error = text;
    return r;
}

TEST(PacketReader, RefusesBadFramingOfPlainPackets) {
    struct Case {
        const char *what;
        Bytes bytes;
        int code;
        const char *error;
    };
    Bytes zero_length{0, 0, 0, 0, 4, 0, 0, 0, 0};
    Bytes huge{0, 0, 0x9c, 0x41, 4}; // 40001
    // Only 64 of the claimed 40001 bytes are there, so the refusal has to come from the length
    // field and not from reading the whole packet.
    huge.resize(64, 0);
    // 4 bytes of length, 1 of padding length and 11 of padding make 16, whole blocks of 8, so the
    // missing payload is the one thing wrong.
    Bytes no_payload = plain_packet({}, 11);       // padding = length - 1
    // The length field is 1 + 2 + 9 = 12, which leaves at most 11 bytes for padding; the next line
    // claims 12.
    Bytes overpadded = plain_packet({2, 3}, 9);
    overpadded[4] = 12;                            // padding > length - 1
    // Each packet breaks one rule at a time. The one with 3 bytes of padding is 4 + 1 + 8 + 3 = 16
    // bytes long and so passes the block check, while the last has proper padding but 4 + 1 + 2 +
    // 4 = 11 bytes. A null error means that the text is not compared.
    const Case cases[] = {
        {"length 0", zero_length, LIBSSH2_ERROR_DECRYPT, nullptr},
        {"length 40001", huge, LIBSSH2_ERROR_OUT_OF_BOUNDARY, nullptr},
        {"no payload", no_payload, LIBSSH2_ERROR_PROTO, "Invalid SSH packet padding"},
        {"padding beyond the packet", overpadded, LIBSSH2_ERROR_DECRYPT, nullptr},
        {"padding of 3", plain_packet({2, 0, 0, 0, 0, 0, 0, 0}, 3), LIBSSH2_ERROR_PROTO, "Invalid SSH packet padding"},
        {"not whole blocks of 8", plain_packet({2, 3}, 4), LIBSSH2_ERROR_DECRYPT,
         "Packet length is not a multiple of the cipher block size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire wire;
        wire.incoming = c.bytes;
        Session s = make_session(wire);
        ReadResult r = read_one(s.get());
        EXPECT_EQ(r.type, c.code);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(s->packet.payload, nullptr); // the partial packet is gone
    }
}

TEST(PacketReader, AssemblesPacketsThatArriveByteByByte) {
    Wire wire;
    Bytes payload{2, 0, 0, 0, 3, 'a', 'b', 'c'};
    wire.incoming = plain_packet(payload);
    Bytes second = plain_packet({4, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    wire.incoming.insert(wire.incoming.end(), second.begin(), second.end());
    // One byte per receive call makes the reader stop and resume inside the length field, the body
    // and the padding, and between the two packets.
    wire.chunk = 1;
    Session s = make_session(wire);
    ReadResult r = read_one(s.get());
    ASSERT_EQ(r.type, 2);
    EXPECT_EQ(r.payload, payload);
    EXPECT_EQ(read_one(s.get()).type, 4);
    // Both packets were counted once each, although it took many receive calls to collect them.
    EXPECT_EQ(s->remote.sequence, 2u);
    EXPECT_EQ(wire.received, wire.incoming.size());
}

// A cipher with the MAC that goes with it; mac is null for a cipher that authenticates packets
// itself.
struct Protection {
    const char *cipher;
    const char *mac;
};

// GCM, counter and CBC ciphers, the latter two with the MAC over the plain packet and with the
// encrypt-then-MAC form. ALentPayloadOutlivesFurtherReads picks entries 0 and 3 by index, so a
// change of order changes what that test covers.
const Protection protections[] = {
    {"aes128-gcm@openssh.com", nullptr}, {"aes256-gcm@openssh.com", nullptr},
    {"aes128-ctr", "hmac-sha2-256"},     {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes192-cbc", "hmac-sha1-96"},      {"aes256-cbc", "hmac-sha1-etm@openssh.com"},
};

// Bytes of two packets as a sender with the same keys makes them.
Bytes protected_packets(const Protection &p, const std::vector<Bytes> &payloads) {
    // The sender is a new session, so its sequence numbers start where the reader's do. MACs cover
    // the sequence number, so a packet made later in a longer stream would not verify as the
    // reader's first.
    Wire out;
    Session sender = make_session(out);
    install(sender.get(), true, p.cipher, p.mac);
    for (const Bytes &payload : payloads)
        EXPECT_EQ(tovelsshpriv_transport_send(sender.get(), payload.data(), payload.size(), nullptr, 0), 0);
    return out.outgoing;
}

TEST(PacketReader, ReadsWhatTheTransportSendsUnderEveryProtection) {
    // A short payload, a large one and a single byte, in one stream, so that an error in where one
    // packet ends spoils the next.
    Bytes big(30000, 0x61);
    big[0] = 94;
    const std::vector<Bytes> payloads = {{2, 0, 0, 0, 0}, big, {21}};
    for (const Protection &p : protections) {
        SCOPED_TRACE(p.cipher);
        // Authenticated sessions open whole packets where they lie in the
        // receive buffer; others, and packets still arriving, are collected.
        for (bool authenticated : {false, true})
        for (size_t chunk : {size_t(0), size_t(7)}) {
            SCOPED_TRACE(authenticated ? "authenticated" : "before authentication");
            Wire wire;
            wire.incoming = protected_packets(p, payloads);
            // Seven bytes share no factor with the 16-byte cipher block, so the pieces end at ever
            // different places within a block.
            wire.chunk = chunk;
            Session s = make_session(wire);
            install(s.get(), false, p.cipher, p.mac);
            if (authenticated)
                s->state |= TOVELSSH_STATE_AUTHENTICATED;
            for (const Bytes &payload : payloads) {
                ReadResult r = read_one(s.get());
                ASSERT_EQ(r.type, payload[0]) << r.error;
                EXPECT_EQ(r.payload, payload);
            }
        }
    }
}

TEST(PacketReader, AFlippedMacOrTagDropsThePacket) {
    for (const Protection &p : protections) {
        // Flip the last byte (MAC or tag), a byte of the body past the first
        // block, or a bit of the length field where it travels in clear (a
        // 48-byte packet then claims 32 bytes).
        for (bool authenticated : {false, true})
        for (int where : {0, 1, 2}) {
            SCOPED_TRACE(std::string(p.cipher) + " " + std::to_string(where) + (authenticated ? " authenticated" : ""));
            // GCM and the encrypt-then-MAC methods leave the length field readable. With the other
            // pairs it is encrypted, so the third case is skipped for them.
            const bool length_in_clear = !p.mac || std::strstr(p.mac, "etm");
            if (where == 2 && !length_in_clear)
                continue;
            Bytes payload(40, 'x');
            payload[0] = 2;
            Wire wire;
            wire.incoming = protected_packets(p, {payload});
            if (length_in_clear) {
                // 1 byte of padding length, 40 of payload and 7 of padding make 48, three blocks
                // of 16 with the length field left out.
                ASSERT_EQ(tovelsshpriv_load_u32(wire.incoming.data()), 48u);
            }
            // Offset 24 lies past the 4-byte length and the first 16-byte block. Offset 3 is the
            // low byte of the length field.
            size_t at = where == 0 ? wire.incoming.size() - 1 : where == 1 ? 24 : 3;
            // For the length, 0x30 becomes 0x20, so 48 turns into 32 and the reader looks for the
            // MAC or tag 16 bytes too early.
            wire.incoming[at] ^= where == 2 ? 0x10 : 0x01;
            Session s = make_session(wire);
            install(s.get(), false, p.cipher, p.mac);
            if (authenticated)
                s->state |= TOVELSSH_STATE_AUTHENTICATED;
            ReadResult r = read_one(s.get());
            // A GCM tag is checked as part of decryption and so fails as a decryption error; a
            // separate MAC has an error code of its own.
            if (!p.mac) {
                EXPECT_EQ(r.type, LIBSSH2_ERROR_DECRYPT);
            } else {
                EXPECT_EQ(r.type, LIBSSH2_ERROR_INVALID_MAC);
                EXPECT_EQ(r.error, "Invalid MAC received");
            }
            EXPECT_EQ(s->packet.payload, nullptr);
        }
    }
}

// A payload lent out of the receive buffer stays as it was while further
// packets are read (a handler may read on before it is done with one): the
// buffer is not compacted under it, and a packet that straddles its end is
// collected elsewhere. Once the buffer is full, reading waits for the
// release and then goes on where it stopped.
TEST(PacketReader, ALentPayloadOutlivesFurtherReads) {
    // One cipher that authenticates itself and one encrypt-then-MAC pair.
    for (const Protection &p : {protections[0], protections[3]}) {
        SCOPED_TRACE(p.cipher);
        std::vector<Bytes> payloads;
        for (unsigned char i = 0; i < 12; ++i) {
            // Each payload is filled with its own letter, 'a' to 'l', so bytes overwritten by
            // another packet show up in the comparisons.
            Bytes data(30000, static_cast<unsigned char>('a' + i));
            data[0] = 94;
            payloads.push_back(data);
        }
        Wire wire;
        wire.incoming = protected_packets(p, payloads);
        // A framed packet is slightly over 30000 bytes, so the first 100000 bytes hold three of
        // them and end inside the fourth.
        wire.chunk = 100000; // packets straddle the receive calls
        Session s = make_session(wire);
        install(s.get(), false, p.cipher, p.mac);
        s->state |= TOVELSSH_STATE_AUTHENTICATED;

        // A few calls, as a reader woken by the socket would make.
        auto read_packet = [&](unsigned char **payload, size_t *length, bool *lent) {
            // At most four calls are made. A full buffer therefore comes back as EAGAIN instead of
            // keeping the loop going for ever.
            int rc = LIBSSH2_ERROR_EAGAIN;
            for (int call = 0; call < 4 && rc == LIBSSH2_ERROR_EAGAIN; ++call)
                rc = tovelsshpriv_transport_read_packet(s.get(), payload, length, lent);
            return rc;
        };
        unsigned char *first = nullptr;
        size_t first_length = 0;
        bool first_lent = false;
        ASSERT_EQ(read_packet(&first, &first_length, &first_lent), 94) << s->last_error;
        // The rest of the test depends on this: a payload that was not lent would hold no space in
        // the receive buffer.
        EXPECT_TRUE(first_lent);
        size_t next = 1;
        // One EAGAIN is expected, at the moment the buffer is full. A second one falls through to
        // the assertion on rc and fails the test.
        bool stalled = false;
        while (next < payloads.size()) {
            unsigned char *payload = nullptr;
            size_t length = 0;
            bool lent = false;
            const int rc = read_packet(&payload, &length, &lent);
            if (rc == LIBSSH2_ERROR_EAGAIN && !stalled) {
                // The buffer is full behind the first payload.
                stalled = true;
                // Input is still waiting on the wire, so the reader stopped for want of room and
                // not for want of data.
                EXPECT_LT(wire.offset, wire.incoming.size());
                EXPECT_EQ(Bytes(first, first + first_length), payloads[0]);
                // The last argument asks for the payload to be wiped. The bytes lie in the receive
                // buffer, which outlives the loan, so the next line can still look at them, but
                // only before another read reuses the space.
                tovelsshpriv_transport_release(s.get(), first, first_length, first_lent, true);
                EXPECT_EQ(Bytes(first, first + first_length), Bytes(first_length, 0));
                // next stays as it is, because the packet that met the full buffer has not been
                // delivered yet.
                continue;
            }
            ASSERT_EQ(rc, 94) << next << " " << s->last_error;
            EXPECT_EQ(Bytes(payload, payload + length), payloads[next]) << next;
            tovelsshpriv_transport_release(s.get(), payload, length, lent, false);
            ++next;
        }
        EXPECT_TRUE(stalled);
        // Every loan has been returned, whichever way each payload was handed out.
        EXPECT_EQ(s->receive_lent, 0u);
        // Twelve packets give a sequence of 12; the one interrupted by the stall was not counted
        // twice.
        EXPECT_EQ(s->remote.sequence, payloads.size());
    }
}

TEST(PacketReader, MacErrorCallbackCannotAcceptAPacket) {
    Protection p{"aes128-ctr", "hmac-sha2-256"};
    Wire wire;
    wire.incoming = protected_packets(p, {{2, 0, 0, 0, 0}});
    // Changes the last byte of the MAC and leaves the encrypted packet intact.
    wire.incoming.back() ^= 0x80;
    Session s = make_session(wire);
    install(s.get(), false, p.cipher, p.mac);
    // The callback answers 0, and the read must still report the MAC error: its return value does
    // not decide whether the packet is taken.
    s->mac_error_callback = [](TovelSSHSession *, const char *, size_t, void **) { return 0; };
    EXPECT_EQ(read_one(s.get()).type, LIBSSH2_ERROR_INVALID_MAC);
}

TEST(PacketReader, StrictKeyExchangeDuringTheFirstExchange) {
    // The marker travels as one more name in the list of key-exchange methods.
    const std::string strict = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    struct Case {
        const char *what;
        std::vector<Bytes> packets;
        uint8_t expected_type;
        std::vector<int> results;
        bool strict_after;
    };
    // Each case lists the packets sent and the result expected from each read. In "KEXINIT not
    // first" the type 2 packet is read normally, as nothing has asked for strictness yet; the
    // KEXINIT after it turns strictness on and is refused for not having come first. The short
    // KEXINIT is 17 bytes, the type and the cookie, with no lists at all.
    const Case cases[] = {
        {"a second KEXINIT", {kexinit(strict), kexinit(strict)}, 0, {20, LIBSSH2_ERROR_SOCKET_DISCONNECT}, true},
        {"KEXINIT not first", {{2, 0, 0, 0, 0}, kexinit(strict)}, 0, {2, LIBSSH2_ERROR_SOCKET_DISCONNECT}, true},
        {"unexpected type", {kexinit(strict), {2, 0, 0, 0, 0}}, 31, {20, LIBSSH2_ERROR_SOCKET_DISCONNECT}, true},
        {"expected type", {kexinit(strict), {31, 1}}, 31, {20, 31}, true},
        {"not strict", {kexinit("curve25519-sha256"), {2, 0, 0, 0, 0}, kexinit("x")}, 31, {20, 2, 20}, false},
        {"empty list is not strict", {kexinit(""), {2, 0, 0, 0, 0}}, 31, {20, 2}, false},
        {"short KEXINIT", {Bytes(17, 20)}, 0, {LIBSSH2_ERROR_BUFFER_TOO_SMALL}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire wire;
        for (const Bytes &payload : c.packets) {
            Bytes packet = plain_packet(payload);
            wire.incoming.insert(wire.incoming.end(), packet.begin(), packet.end());
        }
        Session s = make_session(wire);
        for (size_t i = 0; i < c.results.size(); ++i) {
            // The first read has no expected type. The case's type applies from the second on,
            // once the KEXINIT has been handled.
            s->reader_expected_type = i == 0 ? 0 : c.expected_type;
            EXPECT_EQ(read_one(s.get()).type, c.results[i]) << i;
        }
        EXPECT_EQ(s->kex_strict, c.strict_after);
        if (c.results.back() == LIBSSH2_ERROR_SOCKET_DISCONNECT) {
            EXPECT_EQ(s->socket_state, TOVELSSH_SOCKET_DISCONNECTED);
            // The violation is final: a further read reports the disconnect again.
            EXPECT_EQ(read_one(s.get()).type, LIBSSH2_ERROR_SOCKET_DISCONNECT);
        }
    }
}

TEST(PacketReader, StrictNewkeysRestartsTheIncomingSequence) {
    for (bool strict : {true, false}) {
        Wire wire;
        for (const Bytes &payload : {Bytes{2, 0, 0, 0, 0}, Bytes{21}}) {
            Bytes packet = plain_packet(payload);
            wire.incoming.insert(wire.incoming.end(), packet.begin(), packet.end());
        }
        Session s = make_session(wire);
        // With the first exchange marked as over, the type 2 packet is let through in the strict
        // case too, so the sequence has already moved when NEWKEYS comes.
        s->state = 0;
        s->kex_strict = strict;
        read_one(s.get());
        EXPECT_EQ(read_one(s.get()).type, 21);
        // Two packets were read, so the plain case ends at 2. The strict case ends at 0 and not 1,
        // because the restart comes after the NEWKEYS packet itself has been counted.
        EXPECT_EQ(s->remote.sequence, strict ? 0u : 2u);
    }
}

TEST(PacketReader, PeerCloseAndSocketErrors) {
    Wire wire;
    Session s = make_session(wire);
    // A receive of 0 bytes is the peer's orderly close. The callbacks report errors as negative
    // errno values, as the next one does, and both end in the same error code.
    s->recv = [](int, void *, size_t, int, void **) -> ssize_t { return 0; };
    EXPECT_EQ(read_one(s.get()).type, LIBSSH2_ERROR_SOCKET_RECV);
    s->recv = [](int, void *, size_t, int, void **) -> ssize_t { return -ECONNRESET; };
    EXPECT_EQ(read_one(s.get()).type, LIBSSH2_ERROR_SOCKET_RECV);
    s->recv = wire_recv;
    // The ordinary callback on an empty wire gives EAGAIN again, so the two failures before it did
    // not stick to the session.
    EXPECT_EQ(read_one(s.get()).type, LIBSSH2_ERROR_EAGAIN);
}

TEST(TransportOutput, PayloadLimitAndPendingOutput) {
    Wire wire;
    Session s = make_session(wire);
    // 34743 bytes is the largest payload accepted. The second send passes 34000 + 744 = 34744 in
    // two parts, one too many, which shows that the limit applies to their sum.
    Bytes payload(34743, 2);
    EXPECT_EQ(tovelsshpriv_transport_send(s.get(), payload.data(), payload.size(), nullptr, 0), 0);
    EXPECT_EQ(tovelsshpriv_transport_send(s.get(), payload.data(), 34000, payload.data(), 744),
              LIBSSH2_ERROR_INVAL);
    // The first packet went out whole and the second was refused, so nothing is pending, and a
    // flush without pending output is a misuse.
    EXPECT_EQ(tovelsshpriv_transport_flush(s.get()), LIBSSH2_ERROR_BAD_USE);

    wire.outgoing.clear();
    wire.accept = 100;
    // EAGAIN here does not mean that the packet was refused. The transport keeps the unsent rest,
    // and the caller has to finish it with flush instead of sending it again.
    EXPECT_EQ(tovelsshpriv_transport_send(s.get(), payload.data(), 1000, nullptr, 0), LIBSSH2_ERROR_EAGAIN);
    EXPECT_EQ(tovelsshpriv_transport_send(s.get(), payload.data(), 10, nullptr, 0), LIBSSH2_ERROR_BAD_USE);
    // The refused send added no bytes; mixing a new packet into a half-sent one would break the
    // stream.
    EXPECT_EQ(wire.outgoing.size(), 100u);
    EXPECT_EQ(tovelsshpriv_transport_flush(s.get()), LIBSSH2_ERROR_EAGAIN);
    wire.accept = SIZE_MAX;
    EXPECT_EQ(tovelsshpriv_transport_flush(s.get()), 0);
    // The packet is whole: 4-byte length, then length bytes, a multiple of 8.
    ASSERT_GE(wire.outgoing.size(), 4u);
    EXPECT_EQ(tovelsshpriv_load_u32(wire.outgoing.data()) + 4, wire.outgoing.size());
    EXPECT_EQ(wire.outgoing.size() % 8, 0u);
    // The length fields and 1000 bytes of payload make 1005. Padding of 3 would reach a multiple
    // of 8 but is below the minimum of 4, so at least 11 is needed.
    EXPECT_GE(wire.outgoing[4], 4);

    // A send error comes back as a negative errno value and is fatal, unlike the partial sends
    // above.
    s->send = [](int, const void *, size_t, int, void **) -> ssize_t { return -EPIPE; };
    EXPECT_EQ(tovelsshpriv_transport_send(s.get(), payload.data(), 10, nullptr, 0), LIBSSH2_ERROR_SOCKET_SEND);
}

TEST(TransportOutput, StrictNewkeysRestartsTheOutgoingSequence) {
    for (bool strict : {true, false}) {
        Wire wire;
        Session s = make_session(wire);
        s->kex_strict = strict;
        const unsigned char ignore[] = {2, 0, 0, 0, 0}, newkeys[] = {21};
        tovelsshpriv_transport_send(s.get(), ignore, sizeof ignore, nullptr, 0);
        tovelsshpriv_transport_send(s.get(), newkeys, 1, nullptr, 0);
        // Type 2 and NEWKEYS are packets 0 and 1, so the next number is 2, or 0 when strict. The
        // NEWKEYS packet still goes out under the old count.
        EXPECT_EQ(s->local.sequence, strict ? 0u : 2u);
        tovelsshpriv_transport_send(s.get(), ignore, sizeof ignore, nullptr, 0);
        // Counting goes on from the new value: the restart happens once and does not hold the
        // sequence at 0.
        EXPECT_EQ(s->local.sequence, strict ? 1u : 3u);
    }
}

// A send soon after a receive makes the kernel hold back acknowledgments (as
// for a request whose reply will carry them). A window adjustment turns them
// back on, so that a server streaming to us is acknowledged at once; other
// packets leave the kernel's choice alone. Here the socket starts in the held
// back mode, set by hand.
// A session on one end of a connected loopback TCP pair.
struct TcpSession {
    TcpSession() {
        int fds[2];
        // If no pair can be made, session stays null, so a test has to check it before using the
        // object.
        if (!engine_testing::tcp_pair(fds))
            return;
        client = fds[0];
        server = fds[1];
        TovelSSHError error{};
        void *storage = nullptr;
        session = tovelsshpriv_session_setup(client, &error, &storage);
    }
    // The session goes before the descriptors, because it works on client. The checks let this run
    // after a constructor that stopped early.
    ~TcpSession() {
        if (session)
            tovelsshpriv_session_free(session);
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }
    int client = -1;
    int server = -1;
    TovelSSHSession *session = nullptr;
};

TEST(TransportOutput, AWindowAdjustmentTurnsQuickAcknowledgmentsBackOn) {
    TcpSession tcp;
    ASSERT_NE(tcp.session, nullptr);
    const int client = tcp.client;
    TovelSSHSession *session = tcp.session;
    // Reads the mode back from the kernel. The starting value of -1 matches neither mode, so a
    // failed call cannot pass for an answer.
    auto quick = [&] {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &value, &length), 0);
        return value;
    };
    const int off = 0;
    ASSERT_EQ(::setsockopt(client, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
    ASSERT_EQ(quick(), 0);
    const unsigned char data[] = {94, 0, 0, 0, 0, 0, 0, 0, 1, 'x'};
    EXPECT_EQ(tovelsshpriv_transport_send(session, data, sizeof data, nullptr, 0), 0);
    // Channel data leaves the mode as it was set; this is the counterpart to the adjustment below.
    EXPECT_EQ(quick(), 0);
    // A window adjustment for channel 0 by 0x00100000, which is 1048576 bytes.
    const unsigned char adjust[] = {93, 0, 0, 0, 0, 0, 16, 0, 0};
    EXPECT_EQ(tovelsshpriv_transport_send(session, adjust, sizeof adjust, nullptr, 0), 0);
    EXPECT_EQ(quick(), 1);
}

// We answer the server's window adjustment with nothing, so its
// acknowledgment goes out at once rather than wait for data of ours: sshd
// holds its next small packet (the answer to a request) until then.
TEST(TransportInput, AReceivedWindowAdjustmentIsAcknowledgedAtOnce) {
    TcpSession tcp;
    ASSERT_NE(tcp.session, nullptr);
    TovelSSHSession *session = tcp.session;
    session->state = 0; // the first exchange is over
    SSHReactor reactor{};
    reactor.session = session;
    reactor.phase = TOVELSSH_PHASE_RUNNING;
    const int off = 0;
    ASSERT_EQ(::setsockopt(tcp.client, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
    const Bytes packet = plain_packet({93, 0, 0, 0, 0, 0, 16, 0, 0});
    // Written straight to the other end of the pair as a plain packet, since no keys are installed
    // on the session.
    ASSERT_EQ(::send(tcp.server, packet.data(), packet.size(), 0), ssize_t(packet.size()));
    pollfd readable{tcp.client, POLLIN, 0};
    // Waits for the bytes to reach the client side, at most 10 seconds. Without this the read
    // could come too early and return EAGAIN.
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    EXPECT_EQ(tovelsshpriv_packet_read(session, &reactor), 93);
    int quick = -1;
    socklen_t length = sizeof quick;
    ASSERT_EQ(::getsockopt(tcp.client, IPPROTO_TCP, TCP_QUICKACK, &quick, &length), 0);
    EXPECT_EQ(quick, 1);
    // The reactor is a local here and not part of a fixture, so its exchange state and actions
    // have to be released by hand.
    tovelsshpriv_kex_end(session, &reactor.kex);
    tovelsshpriv_actions_drain(&reactor);
}

// Packets sent while another follows at once are held back by the kernel to
// share a segment with it; the push sends what is held, and a packet sent
// without the hint goes out at once as before.
TEST(TransportOutput, PacketsThatFollowEachOtherShareSegmentsUntilThePush) {
    TcpSession tcp;
    ASSERT_NE(tcp.session, nullptr);
    const int client = tcp.client, server = tcp.server;
    TovelSSHSession *session = tcp.session;
    // SIOCOUTQNSD counts bytes that are queued but not yet sent. Bytes sent and still
    // unacknowledged are left out, so the count can be 0 before the peer has answered.
    auto unsent = [&] {
        int bytes = -1;
        EXPECT_EQ(::ioctl(client, SIOCOUTQNSD, &bytes), 0);
        return bytes;
    };
    // Reads until the wanted number of bytes has come. It stops early after 10 seconds of silence,
    // a close or an error, and the short total then fails the comparison.
    auto received = [&](size_t want) {
        size_t total = 0;
        char buffer[4096];
        while (total < want) {
            pollfd entry{server, POLLIN, 0};
            if (::poll(&entry, 1, 10000) != 1)
                break;
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
        return total;
    };
    const unsigned char data[] = {94, 0, 0, 0, 0, 0, 0, 0, 1, 'x'};
    const size_t framed = 24; // length, padding length, 10 bytes, 9 of padding

    // The hint has to be set before each send that another packet follows, and cleared again
    // before the last check, where a packet must go out unheld.
    session->output_more = true;
    ASSERT_EQ(tovelsshpriv_transport_send(session, data, sizeof data, nullptr, 0), 0);
    ASSERT_EQ(tovelsshpriv_transport_send(session, data, sizeof data, nullptr, 0), 0);
    session->output_more = false;
    // Clearing the hint sends nothing by itself: both packets, 2 * 24 = 48 bytes, are still held
    // until the push.
    EXPECT_EQ(unsent(), int(2 * framed));
    tovelsshpriv_transport_push(session);
    EXPECT_EQ(unsent(), 0);
    EXPECT_EQ(received(2 * framed), 2 * framed);

    ASSERT_EQ(tovelsshpriv_transport_send(session, data, sizeof data, nullptr, 0), 0);
    EXPECT_EQ(unsent(), 0);
    EXPECT_EQ(received(framed), framed);
}

} // namespace
