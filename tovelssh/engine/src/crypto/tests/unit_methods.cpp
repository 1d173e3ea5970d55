#include "crypto/method_tables.h"
#include "test_hex.hpp"
#include "tovelssh/ssh_errors.h"
#include "transport/session_record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(CipherMethods, TableHoldsTheOfferedCiphersWithTheirSizes) {
    struct Row { const char *name; int block, iv, key, tag; bool integrated; };
    const Row rows[] = {
        {"aes256-gcm@openssh.com", 16, 12, 32, 16, true}, {"aes128-gcm@openssh.com", 16, 12, 16, 16, true},
        {"aes256-ctr", 16, 16, 32, 0, false},             {"aes192-ctr", 16, 16, 24, 0, false},
        {"aes128-ctr", 16, 16, 16, 0, false},             {"aes256-cbc", 16, 16, 32, 0, false},
        {"rijndael-cbc@lysator.liu.se", 16, 16, 32, 0, false}, {"aes192-cbc", 16, 16, 24, 0, false},
        {"aes128-cbc", 16, 16, 16, 0, false},
    };
    const TovelSSHCipherMethod *const *table = tovelsshpriv_cipher_methods();
    size_t i = 0;
    for (const Row &row : rows) {
        ASSERT_NE(table[i], nullptr);
        const TovelSSHCipherMethod *m = table[i++];
        EXPECT_STREQ(m->name, row.name);
        EXPECT_EQ(m->block_size, row.block) << row.name;
        EXPECT_EQ(m->iv_length, row.iv) << row.name;
        EXPECT_EQ(m->key_length, row.key) << row.name;
        EXPECT_EQ(m->tag_length, row.tag) << row.name;
        EXPECT_EQ((m->flags & TOVELSSH_CIPHER_INTEGRATED_MAC) != 0, row.integrated) << row.name;
        EXPECT_EQ(m->packet_length != nullptr, row.integrated) << row.name;
        EXPECT_EQ(tovelsshpriv_cipher_method_find(row.name, std::strlen(row.name)), m);
    }
    EXPECT_EQ(table[i], nullptr);
    EXPECT_EQ(tovelsshpriv_cipher_method_find("aes128-ct", 9), nullptr);
    EXPECT_EQ(tovelsshpriv_cipher_method_find("3des-cbc", 8), nullptr);
}

// A block cipher keeps its stream across calls: block-by-block encryption
// equals one call over the whole packet, and the other direction undoes it.
TEST(CipherMethods, BlockCiphersChainAcrossCalls) {
    TovelSSHSession *session = tovelsshpriv_session_new_for_keys();
    unsigned char key[32], iv[16];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(i * 7);
    for (int i = 0; i < 16; ++i)
        iv[i] = static_cast<unsigned char>(0xF0 + i);
    for (const char *name : {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes256-cbc"}) {
        const TovelSSHCipherMethod *m = tovelsshpriv_cipher_method_find(name, std::strlen(name));
        ASSERT_NE(m, nullptr);
        std::vector<unsigned char> plain(160);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<unsigned char>(i);
        void *whole = nullptr, *pieces = nullptr, *back = nullptr;
        ASSERT_EQ(m->init(session, m, iv, key, true, &whole), 0);
        ASSERT_EQ(m->init(session, m, iv, key, true, &pieces), 0);
        ASSERT_EQ(m->init(session, m, iv, key, false, &back), 0);
        std::vector<unsigned char> a = plain, b = plain;
        ASSERT_EQ(m->crypt(session, 0, a.data(), a.size(), &whole, TOVELSSH_CRYPT_FIRST), 0);
        for (size_t off = 0; off < b.size(); off += 16)
            ASSERT_EQ(m->crypt(session, 0, b.data() + off, 16, &pieces, TOVELSSH_CRYPT_MIDDLE), 0);
        EXPECT_EQ(a, b) << name;
        EXPECT_NE(a, plain) << name;
        ASSERT_EQ(m->crypt(session, 0, a.data(), a.size(), &back, TOVELSSH_CRYPT_FIRST), 0);
        EXPECT_EQ(a, plain) << name;
        EXPECT_EQ(m->crypt(session, 0, a.data(), 15, &back, TOVELSSH_CRYPT_LAST), -1) << "partial block";
        m->dtor(session, &whole);
        m->dtor(session, &pieces);
        m->dtor(session, &back);
    }
    tovelsshpriv_session_free(session);
}

TEST(CipherMethods, GcmMethodProtectsWholePackets) {
    TovelSSHSession *session = tovelsshpriv_session_new_for_keys();
    const TovelSSHCipherMethod *m = tovelsshpriv_cipher_method_find("aes128-gcm@openssh.com", 22);
    ASSERT_NE(m, nullptr);
    unsigned char key[16] = {1, 2, 3}, iv[12] = {4, 5, 6};
    void *enc = nullptr, *dec = nullptr;
    ASSERT_EQ(m->init(session, m, iv, key, true, &enc), 0);
    ASSERT_EQ(m->init(session, m, iv, key, false, &dec), 0);
    std::vector<unsigned char> packet(4 + 32 + 16, 0x5A);
    packet[0] = packet[1] = packet[2] = 0;
    packet[3] = 32;
    ASSERT_EQ(m->crypt(session, 3, packet.data(), 36, &enc, TOVELSSH_CRYPT_FIRST), 0);
    uint32_t length = 0;
    ASSERT_EQ(m->packet_length(session, 3, packet.data(), packet.size(), &length, &dec), 0);
    EXPECT_EQ(length, 32u);
    ASSERT_EQ(m->crypt(session, 3, packet.data(), length, &dec, TOVELSSH_CRYPT_FIRST), 0);
    EXPECT_EQ(std::vector<unsigned char>(packet.begin() + 4, packet.begin() + 36), std::vector<unsigned char>(32, 0x5A));
    m->dtor(session, &enc);
    m->dtor(session, &dec);
    tovelsshpriv_session_free(session);
}

// RFC 4231 test case 2 ("Jefe"): an HMAC key shorter than the block is padded
// with zeros, so "Jefe" followed by zeros gives the RFC's value. The sequence
// number supplies the message's first four bytes ("what").
TEST(MacMethods, ComputeHmacOverSequenceAndPacket) {
    struct Row { const char *name; int length, key_length; bool etm; const char *expected; };
    const Row rows[] = {
        {"hmac-sha2-256", 32, 32, false, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hmac-sha2-256-etm@openssh.com", 32, 32, true, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hmac-sha2-512", 64, 64, false,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"hmac-sha2-512-etm@openssh.com", 64, 64, true,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"hmac-sha1", 20, 20, false, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"hmac-sha1-etm@openssh.com", 20, 20, true, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"hmac-sha1-96", 12, 20, false, "effcdf6ae5eb2fa2d27416d5"},
    };
    TovelSSHSession *session = tovelsshpriv_session_new_for_keys();
    const TovelSSHMacMethod *const *table = tovelsshpriv_mac_methods();
    size_t i = 0;
    for (const Row &row : rows) {
        const TovelSSHMacMethod *m = table[i++];
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, row.name);
        EXPECT_EQ(m->mac_length, row.length);
        EXPECT_EQ(m->key_length, row.key_length);
        EXPECT_EQ(m->encrypt_then_mac, row.etm);
        unsigned char key[64] = {'J', 'e', 'f', 'e'};
        void *state = nullptr;
        ASSERT_EQ(m->init(session, key, &state), 0);
        const std::string rest = " do ya want";
        const std::string extra = " for nothing?";
        unsigned char out[64] = {};
        // Twice: the key is reused for every packet.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(m->hash(session, out, 0x77686174u, reinterpret_cast<const unsigned char *>(rest.data()),
                              rest.size(), reinterpret_cast<const unsigned char *>(extra.data()), extra.size(), &state),
                      0);
            EXPECT_EQ(to_hex(out, static_cast<size_t>(m->mac_length)), row.expected) << row.name;
        }
        m->dtor(session, &state);
    }
    EXPECT_EQ(table[i], nullptr);
    tovelsshpriv_session_free(session);
}

TEST(HostKeyMethods, TableOrderAndSignatureNames) {
    struct Row { const char *name; const char *signature_name; const char *key_type; };
    const Row rows[] = {
        {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
        {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
        {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
        {"rsa-sha2-512", "rsa-sha2-512", "ssh-rsa"},
        {"rsa-sha2-256", "rsa-sha2-256", "ssh-rsa"},
        {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
        {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
        {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com"},
        {"rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-512", "ssh-rsa-cert-v01@openssh.com"},
        {"rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-256", "ssh-rsa-cert-v01@openssh.com"},
    };
    const TovelSSHHostKeyMethod *const *table = tovelsshpriv_hostkey_methods();
    size_t i = 0;
    for (const Row &row : rows) {
        const TovelSSHHostKeyMethod *m = table[i++];
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, row.name);
        EXPECT_STREQ(m->signature_name, row.signature_name);
        EXPECT_STREQ(m->key_type, row.key_type);
        EXPECT_EQ(tovelsshpriv_hostkey_method_find(row.name, std::strlen(row.name)), m);
    }
    EXPECT_EQ(table[i], nullptr);
    for (const char *absent : {"ssh-rsa", "ssh-ed25519", "ssh-dss"})
        EXPECT_EQ(tovelsshpriv_hostkey_method_find(absent, std::strlen(absent)), nullptr) << absent;
    const TovelSSHCompMethod *none = tovelsshpriv_comp_method_find("none", 4);
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->compresses);
    EXPECT_EQ(tovelsshpriv_comp_method_find("zlib", 4), nullptr);
}

} // namespace
