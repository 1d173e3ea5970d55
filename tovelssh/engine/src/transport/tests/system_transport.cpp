// The transport and every key-exchange method, cipher, MAC and host-key kind
// (certificates too) against the real OpenSSH sshd on loopback, Debian's and a
// newer one: banner, KEXINIT, key exchange, NEWKEYS and the "ssh-userauth"
// service request, with strict key exchange, and a re-exchange that the
// server starts in the middle of traffic.
#include "crypto/crypto_util.h"
#include "sshd_peers.hpp"
#include "tc/test/sshd.hpp"
#include "transport/kex.h"
#include "transport_driver.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tovelssh_test::Bytes;
using tovelssh_test::TransportDriver;

// A file that cannot be opened yields an empty string, not an error, so the mistake shows up only
// where the content is used.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A complete sshd configuration line. It names the SHA-1 exchanges explicitly because sshd does
// not offer them by default, and it ends without a comma so that SetUp can append the ML-KEM
// hybrid for the newer peer.
const char *const ALL_KEX =
    "KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
    "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
    "diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1";
// The CBC modes are listed for the same reason: sshd leaves them out of its defaults.
const char *const ALL_CIPHERS = "Ciphers aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,"
                                "aes256-gcm@openssh.com,aes128-cbc,aes192-cbc,aes256-cbc";
const char *const ALL_MACS = "MACs hmac-sha2-256,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,"
                             "hmac-sha2-512-etm@openssh.com,hmac-sha1,hmac-sha1-etm@openssh.com,hmac-sha1-96";

using sshd_peers::newer;
using sshd_peers::options;

// Starting an sshd for every test would be slow, so the tests of a suite share one per peer, kept
// in servers_ under the peer's name. A test that needs another configuration starts a server of
// its own.
class Transport : public ::testing::TestWithParam<const char *> {
  protected:
    // Ends the shared servers with the suite instead of leaving them to static destruction. A
    // later suite on this fixture starts them afresh in SetUp.
    static void TearDownTestSuite() { servers_.clear(); }
    void SetUp() override {
        TC_REQUIRE_SSHD();
        TC_REQUIRE_PEER(GetParam());
        // The lookup creates an empty entry the first time a peer is seen. The reference lets the
        // new server be stored in place, and later tests find it running.
        std::unique_ptr<tc::test::SshServer> &server = servers_[GetParam()];
        if (!server) {
            tc::test::SshServerOptions config = options(GetParam());
            // Only the newer peer gets the ML-KEM name, since sshd refuses to start with an
            // algorithm name it does not know.
            config.config = {newer(GetParam()) ? std::string(ALL_KEX) + ",mlkem768x25519-sha256" : ALL_KEX,
                              ALL_CIPHERS, ALL_MACS,
                              "HostKeyAlgorithms ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
                              "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256-cert-v01@openssh.com,"
                              "ecdsa-sha2-nistp384-cert-v01@openssh.com,ecdsa-sha2-nistp521-cert-v01@openssh.com,"
                              "rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com"};
            // The extra keys and the certificates give the P-384, P-521 and certificate methods
            // listed above something to sign with.
            config.more_host_keys = {"ecdsa-384", "ecdsa-521"};
            config.host_certificates = true;
            server = std::make_unique<tc::test::SshServer>(config);
        }
        server_ = server.get();
    }

    // Connects with the given preferences (method type, list) and runs the
    // first exchange and the service request.
    void handshake(TransportDriver &driver, std::initializer_list<std::pair<int, const char *>> prefs) {
        // The preferences have to be in place before run_kex, because the client's KEXINIT is made
        // from them. A failed ASSERT in this helper leaves only the helper, so callers check
        // HasFatalFailure before they go on.
        for (const auto &[type, list] : prefs)
            ASSERT_EQ(tovelsshpriv_method_pref(driver.session(), type, list), 0) << list;
        ASSERT_TRUE(driver.connect_to(server_->port())) << driver.error();
        ASSERT_TRUE(driver.exchange_banners()) << driver.error();
        ASSERT_EQ(driver.run_kex(), 0) << driver.error() << "\n" << server_->log();
        EXPECT_TRUE(driver.session()->kex_strict);
        // The first request under the new keys: it fails if the two ends derived different keys or
        // disagree on a cipher or MAC.
        ASSERT_EQ(driver.request_userauth(), 0) << driver.error() << "\n" << server_->log();
    }

    tc::test::SshServer *server_ = nullptr;
    static std::map<std::string, std::unique_ptr<tc::test::SshServer>> servers_;
};

std::map<std::string, std::unique_ptr<tc::test::SshServer>> Transport::servers_;

struct KexCase {
    const char *name;
    // The identifier is the first exchange hash, so its length is the output size of the method's
    // hash: 20 bytes for SHA-1, 32 for SHA-256, 48 for SHA-384 and 64 for SHA-512.
    size_t session_id_length;
};

// Each method is the only one on the client's list, so the negotiation either picks it or fails;
// it cannot fall back to another. Every case uses a new driver and thus a new connection and
// session.
TEST_P(Transport, EveryKeyExchangeMethodCompletes) {
    std::vector<KexCase> cases = {
        {"curve25519-sha256", 32},
        {"curve25519-sha256@libssh.org", 32},
        {"ecdh-sha2-nistp256", 32},
        {"ecdh-sha2-nistp384", 48},
        {"ecdh-sha2-nistp521", 64},
        {"diffie-hellman-group-exchange-sha256", 32},
        {"diffie-hellman-group16-sha512", 64},
        {"diffie-hellman-group18-sha512", 64},
        {"diffie-hellman-group14-sha256", 32},
        {"diffie-hellman-group14-sha1", 20},
        {"diffie-hellman-group1-sha1", 20},
        {"diffie-hellman-group-exchange-sha1", 20},
    };
    // The other peer was not configured with this method, so there the negotiation would find
    // nothing in common.
    if (newer(GetParam()))
        cases.push_back({"mlkem768x25519-sha256", 32});
    for (const KexCase &c : cases) {
        SCOPED_TRACE(c.name);
        TransportDriver driver;
        handshake(driver, {{LIBSSH2_METHOD_KEX, c.name}});
        if (HasFatalFailure())
            return;
        // The session keeps the chosen method as an untyped pointer, so it is cast back before its
        // name can be compared.
        auto *method = static_cast<const TovelSSHKexMethod *>(driver.session()->kex);
        ASSERT_NE(method, nullptr);
        EXPECT_STREQ(method->name, c.name);
        EXPECT_EQ(driver.session()->session_id_length, c.session_id_length);
        EXPECT_TRUE(driver.session()->server_hostkey_sha256_valid);
    }
}

// Runs every cipher with the default MAC list first, then every MAC under one CTR and one CBC
// cipher. That makes 8 connections and then 2 times 7, so 22 for each peer.
TEST_P(Transport, EveryCipherAndMacCompletes) {
    const char *const ciphers[] = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr", "aes192-ctr",
                                   "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc"};
    for (const char *cipher : ciphers) {
        SCOPED_TRACE(cipher);
        TransportDriver driver;
        // Both directions are pinned, since client-to-server and server-to-client ciphers are
        // negotiated separately.
        handshake(driver, {{LIBSSH2_METHOD_CRYPT_CS, cipher}, {LIBSSH2_METHOD_CRYPT_SC, cipher}});
        if (HasFatalFailure())
            return;
        EXPECT_STREQ(driver.session()->local.crypt->name, cipher);
        EXPECT_STREQ(driver.session()->remote.crypt->name, cipher);
    }
    const char *const macs[] = {"hmac-sha2-256", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512",
                                "hmac-sha2-512-etm@openssh.com", "hmac-sha1", "hmac-sha1-etm@openssh.com",
                                "hmac-sha1-96"};
    // The GCM ciphers authenticate packets themselves and would leave the MAC unused, so the MACs
    // are tried with ciphers that need one.
    for (const char *block_cipher : {"aes128-ctr", "aes256-cbc"}) {
        for (const char *mac : macs) {
            SCOPED_TRACE(std::string(block_cipher) + " " + mac);
            TransportDriver driver;
            handshake(driver, {{LIBSSH2_METHOD_CRYPT_CS, block_cipher},
                               {LIBSSH2_METHOD_CRYPT_SC, block_cipher},
                               {LIBSSH2_METHOD_MAC_CS, mac},
                               {LIBSSH2_METHOD_MAC_SC, mac}});
            if (HasFatalFailure())
                return;
            EXPECT_STREQ(driver.session()->local.mac->name, mac);
            EXPECT_STREQ(driver.session()->remote.mac->name, mac);
        }
    }
}

// Every host-key kind the engine accepts, plain and as a certificate: the
// server's signature verifies with the key it sent (the certificate's key for
// a certificate), and the host key handed on is the one sshd serves.
TEST_P(Transport, HostKeysOfEveryKindVerify) {
    struct Case {
        const char *method;
        const char *file; // the server's public key or certificate
    };
    // The two RSA methods share a key file because their names differ only in the signature hash,
    // not in the key. For a certificate method the file holds the whole certificate, which is also
    // what the server sends.
    const Case cases[] = {
        {"ecdsa-sha2-nistp256", "host_ecdsa.pub"},
        {"ecdsa-sha2-nistp384", "host_ecdsa-384.pub"},
        {"ecdsa-sha2-nistp521", "host_ecdsa-521.pub"},
        {"rsa-sha2-512", "host_rsa.pub"},
        {"rsa-sha2-256", "host_rsa.pub"},
        {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "host_ecdsa-cert.pub"},
        {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "host_ecdsa-384-cert.pub"},
        {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "host_ecdsa-521-cert.pub"},
        {"rsa-sha2-512-cert-v01@openssh.com", "host_rsa-cert.pub"},
        {"rsa-sha2-256-cert-v01@openssh.com", "host_rsa-cert.pub"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        TransportDriver driver;
        // With a single host-key method on the list, the server has to sign with the matching key,
        // and the exchange completes only if that signature verifies.
        handshake(driver, {{LIBSSH2_METHOD_HOSTKEY, c.method}});
        if (HasFatalFailure())
            return;
        EXPECT_STREQ(driver.session()->hostkey->name, c.method);
        // The key line's second word is the blob sshd sends.
        std::istringstream line(read_file(server_->folder() / c.file));
        std::string type, base64;
        line >> type >> base64;
        ASSERT_NE(driver.session()->server_hostkey, nullptr);
        // Base64 turns every 3 bytes, or a part of them, into 4 characters. The 8 extra cover the
        // rounding: a 104-byte key needs 140 characters and gets 138 + 8 = 146. The resize below
        // cuts the text to the length the encoder returns.
        std::string sent(driver.session()->server_hostkey_length * 4 / 3 + 8, '\0');
        sent.resize(tovelsshpriv_base64_encode(driver.session()->server_hostkey,
                                               driver.session()->server_hostkey_length, true, sent.data()));
        EXPECT_EQ(sent, base64);
    }
}

// No preferences are set, so the result comes from the engine's default lists meeting the shared
// server's long ones. A change to the order of those defaults shows up here.
TEST_P(Transport, DefaultListsAgreeOnTheStrongestMethods) {
    TransportDriver driver;
    handshake(driver, {});
    if (HasFatalFailure())
        return;
    auto *method = static_cast<const TovelSSHKexMethod *>(driver.session()->kex);
    // Debian's sshd 9.2 has no ML-KEM hybrid; the newer one prefers it too.
    EXPECT_STREQ(method->name, newer(GetParam()) ? "mlkem768x25519-sha256" : "curve25519-sha256");
    EXPECT_STREQ(driver.session()->hostkey->name, "ecdsa-sha2-nistp256");
    EXPECT_STREQ(driver.session()->local.crypt->name, "aes256-gcm@openssh.com");
    // GCM brings its own authentication tag, so no separate MAC is set for the direction.
    EXPECT_EQ(driver.session()->local.mac, nullptr);
}

TEST_P(Transport, ServerWithoutSupportedHostKeysFailsTheNegotiation) {
    tc::test::SshServerOptions config = options(GetParam());
    // The server offers a single host-key algorithm that the client's default list does not share.
    // Connection and banners still succeed, which pins the failure to the negotiation.
    config.config = {"HostKeyAlgorithms ssh-ed25519"};
    tc::test::SshServer server(config);
    TransportDriver driver;
    ASSERT_TRUE(driver.connect_to(server.port()));
    ASSERT_TRUE(driver.exchange_banners());
    EXPECT_EQ(driver.run_kex(), LIBSSH2_ERROR_KEX_FAILURE);
}

using TransportRekey = Transport;

TEST_P(TransportRekey, ServerStartedReExchangeMidStream) {
    tc::test::SshServerOptions config = options(GetParam());
    config.config = {"RekeyLimit 64K"};
    tc::test::SshServer server(config);
    // One cipher with built-in authentication and one with a separate MAC, because the change of
    // keys replaces different state in each case. Both connections use the same server.
    for (const char *cipher : {"aes256-gcm@openssh.com", "aes128-ctr"}) {
        SCOPED_TRACE(cipher);
        TransportDriver driver;
        ASSERT_EQ(tovelsshpriv_method_pref(driver.session(), LIBSSH2_METHOD_CRYPT_CS, cipher), 0);
        ASSERT_EQ(tovelsshpriv_method_pref(driver.session(), LIBSSH2_METHOD_CRYPT_SC, cipher), 0);
        ASSERT_TRUE(driver.connect_to(server.port()));
        ASSERT_TRUE(driver.exchange_banners());
        ASSERT_EQ(driver.run_kex(), 0) << driver.error();
        // The server re-keys only after authentication.
        ASSERT_EQ(driver.request_userauth(), 0) << driver.error();
        ASSERT_EQ(driver.authenticate("root", read_file(server.client_key())), 0) << driver.error() << server.log();
        // A copy, so that the comparison after the re-exchange does not read the session's current
        // value on both sides.
        const Bytes session_id(driver.session()->session_id,
                               driver.session()->session_id + driver.session()->session_id_length);

        // SSH_MSG_IGNORE packets of 8 KiB push the server past its limit; it
        // re-keys when it next sends, so each round asks for a reply (a global
        // request it refuses). Its KEXINIT starts the re-exchange here.
        Bytes ignore(8 * 1024 + 5, 0x5a);
        ignore[0] = SSH_MSG_IGNORE;
        // The length field counts only the data: 8192 of the packet's 8197 bytes, after the type
        // byte and the field itself.
        tovelsshpriv_store_u32(ignore.data() + 1, 8 * 1024);
        const Bytes global_request{80, 0, 0, 0, 4, 'n', 'o', 'n', 'e', 1};
        bool rekeyed = false;
        // 64 rounds send 512 KiB, eight times the limit, so a server that never re-keys ends the
        // loop with rekeyed still false instead of hanging the test.
        for (int round = 0; round < 64 && !rekeyed; ++round) {
            ASSERT_EQ(driver.send(ignore), 0) << driver.error();
            ASSERT_EQ(driver.send(global_request), 0) << driver.error();
            // Other traffic (the server's host-key announcement) is skipped.
            tovelssh_test::Packet packet;
            do {
                packet = driver.read();
                // A negative type means that the read failed. Without this check the loop would go
                // on reading from a broken connection.
                ASSERT_GE(packet.type, 0) << driver.error();
            } while (packet.type != SSH_MSG_KEXINIT && packet.type != 82);
            // The other way out of the loop is 82, the refusal of the request: the server is still
            // on the old keys and another round follows.
            if (packet.type == SSH_MSG_KEXINIT) {
                // The KEXINIT has already been taken off the stream, so it is handed over; the
                // exchange needs its method lists and hashes its bytes.
                ASSERT_EQ(driver.rekey_from(packet), 0) << driver.error() << server.log();
                rekeyed = true;
            }
        }
        ASSERT_TRUE(rekeyed);
        EXPECT_EQ(driver.exchanges(), 2);
        // A re-exchange makes new keys but must keep the first identifier, which user
        // authentication signatures are bound to.
        EXPECT_EQ(Bytes(driver.session()->session_id,
                        driver.session()->session_id + driver.session()->session_id_length),
                  session_id);
        // The connection goes on under the new keys.
        ASSERT_EQ(driver.send(global_request), 0) << driver.error();
        tovelssh_test::Packet reply;
        // Global requests from the server (type 80), such as its host-key announcement, may come
        // before the reply and are passed over.
        do
            reply = driver.read();
        while (reply.type == 80);
        EXPECT_EQ(reply.type, 82) << driver.error(); // SSH_MSG_REQUEST_FAILURE
    }
}

// Both names stand for the same fixture class, but each is a suite of its own and needs its own
// instantiation to run for the peers.
TC_INSTANTIATE_FOR_PEERS(Transport);
TC_INSTANTIATE_FOR_PEERS(TransportRekey);

} // namespace
