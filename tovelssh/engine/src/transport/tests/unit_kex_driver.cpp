// The key-exchange driver without a server: preferences, the negotiation
// against server KEXINITs written here, the guessed-packet rule, packets that
// arrive out of turn, and group-exchange primes outside the accepted range.
#include "tovelssh/ssh_errors.h"
#include "transport/kex.h"
#include "transport/transport.h"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using tovelssh_test::Bytes;
using tovelssh_test::Message;
using tovelssh_test::MemoryWire;

// The defaults share a method with the client in each list, so a test changes just the list it is
// about. Replacing kex also removes the strict marker unless the new value repeats it.
struct ServerLists {
    std::string kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
    std::string hostkey = "ecdsa-sha2-nistp256";
    std::string cipher = "aes128-ctr";
    std::string mac = "hmac-sha2-256";
    bool follows = false;
};

// Builds the payload in wire order: type 20, a fixed 16-byte cookie, ten name lists, the flag for
// a guessed packet and the reserved number. Cipher and MAC appear twice, once for each direction,
// so a server here cannot differ between the two.
Bytes server_kexinit(const ServerLists &l) {
    Message m(20);
    m.raw(Bytes(16, 1)).str(l.kex).str(l.hostkey).str(l.cipher).str(l.cipher).str(l.mac).str(l.mac);
    m.str("none").str("none").str("").str("").u8(l.follows ? 1 : 0).u32(0);
    return m;
}

// Copies a packet into a malloc block to hand to tovelsshpriv_kex_receive. The tests pass the
// block on and don't free it themselves, even when the call fails.
unsigned char *owned(const Bytes &b) {
    auto *p = static_cast<unsigned char *>(std::malloc(b.size()));
    std::memcpy(p, b.data(), b.size());
    return p;
}

// The wire is declared before the session that uses it, and so outlives it. The destructor body
// runs before the members go, so the exchange is ended while its session still exists.
struct Exchange {
    MemoryWire wire;
    tovelssh_test::SessionPtr session = tovelssh_test::memory_session(wire);
    TovelSSHKex kex{};
    ~Exchange() { tovelsshpriv_kex_end(session.get(), &kex); }
    // Sends our KEXINIT and hands the server's over: the step reached.
    int negotiate(const ServerLists &lists) {
        // The order matters: the first step prepares our KEXINIT, the flush sends it, and only
        // then is the server's list handed in. The last step negotiates and gives WRITE when a
        // first message is ready, or FAILED.
        EXPECT_EQ(tovelsshpriv_kex_step(session.get(), &kex), TOVELSSH_KEX_WRITE);
        EXPECT_EQ(tovelsshpriv_kex_flush(session.get(), &kex), 0);
        Bytes packet = server_kexinit(lists);
        EXPECT_EQ(tovelsshpriv_kex_receive(session.get(), &kex, owned(packet), packet.size()), 0);
        return tovelsshpriv_kex_step(session.get(), &kex);
    }
    int receive(const Bytes &packet) {
        int rc = tovelsshpriv_kex_receive(session.get(), &kex, owned(packet), packet.size());
        // An error from receiving comes first and skips the step, so the caller gets either a
        // libssh2 error or the step reached.
        return rc != 0 ? rc : tovelsshpriv_kex_step(session.get(), &kex);
    }
    std::string error() {
        const char *text = nullptr;
        tovelsshpriv_session_last_error(session.get(), &text);
        return text;
    }
};

TEST(KexPreferences, UnknownNamesAreDroppedAndMarkersAdded) {
    MemoryWire wire;
    auto s = tovelssh_test::memory_session(wire);
    struct Case {
        int type;
        const char *list;
        int rc;
        const char *stored;
    };
    // A list is cut down to the known names and refused when none is left; language tags are
    // stored as given. For the key exchange the markers are put in front. Types 11 and -1 lie just
    // outside the range, whose last value is LIBSSH2_METHOD_SIGN_ALGO, 10.
    const Case cases[] = {
        {LIBSSH2_METHOD_KEX, "foo,curve25519-sha256,bar", 0, "ext-info-c,kex-strict-c-v00@openssh.com,curve25519-sha256"},
        {LIBSSH2_METHOD_KEX, "sntrup761x25519-sha512", LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, nullptr},
        {LIBSSH2_METHOD_CRYPT_CS, "chacha20-poly1305@openssh.com,aes128-ctr", 0, "aes128-ctr"},
        {LIBSSH2_METHOD_HOSTKEY, "ssh-ed25519,ssh-rsa", LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, nullptr},
        {LIBSSH2_METHOD_COMP_SC, "zlib@openssh.com", LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, nullptr},
        {LIBSSH2_METHOD_LANG_CS, "en", 0, "en"},
        {11, "x", LIBSSH2_ERROR_INVAL, nullptr},
        {-1, "x", LIBSSH2_ERROR_INVAL, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(tovelsshpriv_method_pref(s.get(), c.type, c.list), c.rc);
        if (c.stored) {
            EXPECT_STREQ(s->method_prefs[c.type], c.stored);
        }
    }
    // No row above sets a MAC preference, so this is the default offer. The caller has to free the
    // string.
    char *offered = tovelsshpriv_kex_offered_list(s.get(), LIBSSH2_METHOD_MAC_CS);
    EXPECT_STREQ(offered, "hmac-sha2-256,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-512-etm@openssh.com,"
                          "hmac-sha1,hmac-sha1-etm@openssh.com,hmac-sha1-96");
    std::free(offered);
}

TEST(KexPreferences, DefaultKeyExchangeListLeadsWithTheHybrid) {
    MemoryWire wire;
    auto s = tovelssh_test::memory_session(wire);
    char *offered = tovelsshpriv_kex_offered_list(s.get(), LIBSSH2_METHOD_KEX);
    ASSERT_TRUE(tovelsshpriv_kex_mlkem_available());
    // rfind with position 0 matches only at the start. The marker search below begins with a
    // comma, so in the default list the markers follow a method, whereas a stored preference
    // starts with them.
    EXPECT_EQ(std::string(offered).rfind("mlkem768x25519-sha256,curve25519-sha256,", 0), 0u);
    EXPECT_NE(std::string(offered).find(",ext-info-c,kex-strict-c-v00@openssh.com"), std::string::npos);
    std::free(offered);
}

TEST(KexNegotiation, FailsWithoutAgreement) {
    struct Case {
        const char *what;
        ServerLists lists;
    };
    ServerLists ed25519, rsa_only, no_kex, no_cipher, no_mac, markers_only;
    ed25519.hostkey = "ssh-ed25519";
    rsa_only.hostkey = "ssh-rsa";
    no_kex.kex = "";
    no_cipher.cipher = "chacha20-poly1305@openssh.com";
    no_mac.mac = "umac-64@openssh.com";
    // The client offers both of these names itself, so a plain comparison of the lists would find
    // a match and agree on something that is no method.
    markers_only.kex = "ext-info-c,kex-strict-c-v00@openssh.com";
    const Case cases[] = {{"ed25519 host keys only", ed25519}, {"ssh-rsa only", rsa_only},
                          {"empty key-exchange list", no_kex}, {"no common cipher", no_cipher},
                          {"no common MAC", no_mac},           {"markers are not methods", markers_only}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Exchange x;
        EXPECT_EQ(x.negotiate(c.lists), TOVELSSH_KEX_FAILED);
        EXPECT_EQ(x.kex.error, LIBSSH2_ERROR_KEX_FAILURE);
        // An empty list carries no strict marker, so strict mode must stay off.
        if (c.lists.kex.empty()) {
            EXPECT_FALSE(x.session->kex_strict);
        }
    }
}

TEST(KexNegotiation, AgreesStrictModeAndSendsTheMethodsFirstMessage) {
    Exchange x;
    ServerLists lists;
    lists.kex = "ecdh-sha2-nistp384,curve25519-sha256,kex-strict-s-v00@openssh.com";
    EXPECT_EQ(x.negotiate(lists), TOVELSSH_KEX_WRITE);
    EXPECT_TRUE(x.session->kex_strict);
    auto *method = static_cast<const TovelSSHKexMethod *>(x.session->kex);
    EXPECT_STREQ(method->name, "curve25519-sha256"); // our order decides
    // 1 byte of type, 4 of length and 32 of X25519 public key make 37. Type 30 is the ECDH init
    // message.
    ASSERT_EQ(x.kex.output_length, 37u);
    EXPECT_EQ(x.kex.output[0], 30);
}

TEST(KexNegotiation, GuessedFirstPacketIsKeptOnlyWhenTheGuessWasRight) {
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        Exchange x;
        ServerLists lists;
        lists.follows = true;
        // The server guesses for the first name in its list. With curve25519 first that is the
        // method agreed on; with nistp256 first the client's order still picks curve25519, so the
        // guess was wrong.
        lists.kex = right ? "curve25519-sha256" : "ecdh-sha2-nistp256,curve25519-sha256";
        EXPECT_EQ(x.negotiate(lists), TOVELSSH_KEX_WRITE);
        EXPECT_EQ(x.session->burn_guess, !right);
        ASSERT_EQ(tovelsshpriv_kex_flush(x.session.get(), &x.kex), 0);
        // A wrong guess is dropped; a right one is taken as the reply.
        int step = x.receive(Message(31).str("not a host key"));
        // The text is no valid host key, so failing proves that the packet was taken as the reply.
        // In the other case the same packet does no harm and the exchange waits for the next one.
        if (right) {
            EXPECT_EQ(step, TOVELSSH_KEX_FAILED);
        } else {
            EXPECT_EQ(step, TOVELSSH_KEX_READ);
            // The flag is cleared after one packet, otherwise the real reply would be dropped too.
            EXPECT_FALSE(x.session->burn_guess);
        }
    }
}

TEST(KexNegotiation, PacketsOutOfTurnFailTheExchange) {
    {
        Exchange x;
        ASSERT_EQ(x.negotiate(ServerLists{}), TOVELSSH_KEX_WRITE);
        ASSERT_EQ(tovelsshpriv_kex_flush(x.session.get(), &x.kex), 0);
        // 21 is NEWKEYS, which comes too early here: the client still waits for the server's
        // reply, 31.
        EXPECT_EQ(x.receive(Bytes{21}), TOVELSSH_KEX_FAILED);
        EXPECT_EQ(x.kex.error, LIBSSH2_ERROR_PROTO);
        EXPECT_EQ(x.error(), "Unexpected key-exchange packet");
    }
    {
        // A second KEXINIT while the first is still held.
        Exchange x;
        Bytes packet = server_kexinit(ServerLists{});
        // Calls the driver directly, because receive() would also run a step and the first KEXINIT
        // would no longer be waiting.
        EXPECT_EQ(tovelsshpriv_kex_receive(x.session.get(), &x.kex, owned(packet), packet.size()), 0);
        EXPECT_EQ(tovelsshpriv_kex_receive(x.session.get(), &x.kex, owned(packet), packet.size()),
                  LIBSSH2_ERROR_PROTO);
        EXPECT_EQ(x.kex.step, TOVELSSH_KEX_FAILED);
    }
    {
        // Nothing but KEXINIT may start an exchange.
        Exchange x;
        EXPECT_EQ(tovelsshpriv_kex_receive(x.session.get(), &x.kex, owned(Bytes{31, 0}), 2), LIBSSH2_ERROR_PROTO);
    }
}

TEST(KexNegotiation, GroupExchangePrimeOutsideTheRangeFails) {
    // One size lies below the requested minimum of 2048 bits, the other above the maximum of 4096.
    for (size_t bits : {size_t(1024), size_t(8192)}) {
        SCOPED_TRACE(bits);
        Exchange x;
        ServerLists lists;
        lists.kex = "diffie-hellman-group-exchange-sha256";
        ASSERT_EQ(x.negotiate(lists), TOVELSSH_KEX_WRITE);
        ASSERT_EQ(x.kex.output_length, 13u); // min 2048, n 4096, max 4096
        EXPECT_EQ(Bytes(x.kex.output, x.kex.output + 13),
                  (Bytes{34, 0, 0, 8, 0, 0, 0, 16, 0, 0, 0, 16, 0}));
        ASSERT_EQ(tovelsshpriv_kex_flush(x.session.get(), &x.kex), 0);
        // With each bit set, the number has exactly the wanted length: 1024 bits take 128 bytes,
        // 129 with the leading zero.
        Bytes p(bits / 8, 0xff);
        p.insert(p.begin(), 0); // positive mpint
        Message group(31);
        // Sends the group: p with its length, then a one-byte generator of 2. The error expected
        // below names the range, so p is refused for its size.
        group.u32(static_cast<uint32_t>(p.size())).raw(p).u32(1).u8(2);
        EXPECT_EQ(x.receive(group), TOVELSSH_KEX_FAILED);
        EXPECT_EQ(x.error(), "DH group p out of range");
    }
}

} // namespace
