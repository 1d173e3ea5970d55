#include "crypto/crypto_kex.h"
#include "test_hex.hpp"
#include "tovelssh/ssh_errors.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace {

struct SessionDeleter {
    void operator()(TovelSSHSession *s) const { tovelsshpriv_session_free(s); }
};
using Session = std::unique_ptr<TovelSSHSession, SessionDeleter>;

struct BnDeleter {
    void operator()(TovelSSHBignum *b) const { tovelsshpriv_bn_free(b); }
};
using Bn = std::unique_ptr<TovelSSHBignum, BnDeleter>;

std::vector<unsigned char> bn_bytes(const TovelSSHBignum *bn) {
    std::vector<unsigned char> out(tovelsshpriv_bn_bytes(bn));
    tovelsshpriv_bn_to_bin(bn, out.data());
    return out;
}

// RFC 7748 section 6.1.
TEST(X25519, AgreesWithTheRfcExample) {
    auto alice_private = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob_public = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    Bn secret(tovelsshpriv_bn_new());
    ASSERT_EQ(tovelsshpriv_x25519_shared_secret(secret.get(), alice_private.data(), bob_public.data()), 0);
    EXPECT_EQ(to_hex(bn_bytes(secret.get())), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(X25519, FreshKeyPairsAgree) {
    Session session(tovelsshpriv_session_new_for_keys());
    unsigned char *pub_a, *priv_a, *pub_b, *priv_b;
    ASSERT_EQ(tovelsshpriv_x25519_keypair(session.get(), &pub_a, &priv_a), 0);
    ASSERT_EQ(tovelsshpriv_x25519_keypair(session.get(), &pub_b, &priv_b), 0);
    unsigned char ab[32], ba[32];
    ASSERT_EQ(tovelsshpriv_x25519_shared_bytes(ab, priv_a, pub_b), 0);
    ASSERT_EQ(tovelsshpriv_x25519_shared_bytes(ba, priv_b, pub_a), 0);
    EXPECT_EQ(std::memcmp(ab, ba, 32), 0);
    for (unsigned char *p : {pub_a, pub_b})
        tovelsshpriv_session_release(session.get(), p);
    for (unsigned char *p : {priv_a, priv_b})
        tovelsshpriv_session_release_secret(session.get(), p, 32);
}

// Peer values of small order make every shared secret zero; such an exchange
// must fail instead of producing a key anyone can compute.
TEST(X25519, RefusesAllZeroSharedSecret) {
    auto priv = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const char *low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", // p, reduces to 0
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", // order 8
    };
    for (const char *peer : low_order) {
        auto point = from_hex(peer);
        Bn secret(tovelsshpriv_bn_new());
        EXPECT_EQ(tovelsshpriv_x25519_shared_secret(secret.get(), priv.data(), point.data()), -1) << peer;
    }
}

TEST(DiffieHellman, FixedGroupsAgreeAndPeerValuesAreChecked) {
    for (int group : {1, 14}) {
        Bn p(tovelsshpriv_bn_new()), g(tovelsshpriv_bn_new());
        ASSERT_EQ(tovelsshpriv_dh_group(group, p.get(), g.get()), 0);
        EXPECT_EQ(tovelsshpriv_bn_bits(p.get()), group == 1 ? 1024u : 2048u);
        TovelSSHDhContext a, b;
        tovelsshpriv_dh_init(&a);
        tovelsshpriv_dh_init(&b);
        Bn e(tovelsshpriv_bn_new()), f(tovelsshpriv_bn_new()), ka(tovelsshpriv_bn_new()), kb(tovelsshpriv_bn_new());
        ASSERT_EQ(tovelsshpriv_dh_key_pair(&a, e.get(), g.get(), p.get()), 0);
        ASSERT_EQ(tovelsshpriv_dh_key_pair(&b, f.get(), g.get(), p.get()), 0);
        ASSERT_EQ(tovelsshpriv_dh_secret(&a, ka.get(), f.get(), p.get()), 0);
        ASSERT_EQ(tovelsshpriv_dh_secret(&b, kb.get(), e.get(), p.get()), 0);
        EXPECT_EQ(BN_cmp(ka.get(), kb.get()), 0);

        // 0, 1, p - 1 and p are refused as peer values.
        Bn bad(tovelsshpriv_bn_new());
        for (int which = 0; which < 4; ++which) {
            if (which < 2)
                BN_set_word(bad.get(), static_cast<unsigned long>(which));
            else {
                BN_copy(bad.get(), p.get());
                if (which == 2)
                    BN_sub_word(bad.get(), 1);
            }
            EXPECT_EQ(tovelsshpriv_dh_secret(&a, ka.get(), bad.get(), p.get()), -1) << "case " << which;
        }
        tovelsshpriv_dh_dtor(&a);
        tovelsshpriv_dh_dtor(&b);
    }
    Bn p(tovelsshpriv_bn_new()), g(tovelsshpriv_bn_new());
    EXPECT_EQ(tovelsshpriv_dh_group(2, p.get(), g.get()), -1);
}

TEST(Ecdh, CurvesAgreeAndRefuseBadPoints) {
    Session session(tovelsshpriv_session_new_for_keys());
    const size_t point_sizes[] = {65, 97, 133};
    for (int curve = 0; curve < 3; ++curve) {
        TovelSSHEcdhKey *a, *b;
        unsigned char *qa, *qb;
        size_t la, lb;
        ASSERT_EQ(tovelsshpriv_ecdh_keypair(session.get(), curve, &a, &qa, &la), 0);
        ASSERT_EQ(tovelsshpriv_ecdh_keypair(session.get(), curve, &b, &qb, &lb), 0);
        EXPECT_EQ(la, point_sizes[curve]);
        Bn ka(tovelsshpriv_bn_new()), kb(tovelsshpriv_bn_new());
        ASSERT_EQ(tovelsshpriv_ecdh_shared_secret(session.get(), ka.get(), a, qb, lb), 0);
        ASSERT_EQ(tovelsshpriv_ecdh_shared_secret(session.get(), kb.get(), b, qa, la), 0);
        EXPECT_EQ(BN_cmp(ka.get(), kb.get()), 0);

        std::vector<unsigned char> off_curve(qb, qb + lb);
        off_curve.back() ^= 1;
        EXPECT_EQ(tovelsshpriv_ecdh_shared_secret(session.get(), ka.get(), a, off_curve.data(), lb), -1);
        std::vector<unsigned char> compressed(qb, qb + 1 + (lb - 1) / 2);
        compressed[0] = 0x02;
        EXPECT_EQ(tovelsshpriv_ecdh_shared_secret(session.get(), ka.get(), a, compressed.data(), compressed.size()), -1);
        EXPECT_EQ(tovelsshpriv_ecdh_shared_secret(session.get(), ka.get(), a, qb, lb - 1), -1);

        tovelsshpriv_ecdh_free(a);
        tovelsshpriv_ecdh_free(b);
        tovelsshpriv_session_release(session.get(), qa);
        tovelsshpriv_session_release(session.get(), qb);
    }
}

TEST(Bignum, MpintRoundTrip) {
    struct Case { const char *magnitude; const char *wire; };
    const Case cases[] = {
        {"", "00000000"},
        {"7f", "000000017f"},
        {"80", "000000020080"},
        {"0000ff01", "0000000300ff01"},
    };
    for (const Case &c : cases) {
        auto magnitude = from_hex(c.magnitude);
        Bn bn(tovelsshpriv_bn_new());
        ASSERT_EQ(tovelsshpriv_bn_from_bin(bn.get(), magnitude.data(), magnitude.size()), 0);
        TovelSSHWireWriter w;
        tovelsshpriv_wire_writer_init(&w, 64);
        ASSERT_EQ(tovelsshpriv_wire_put_mpint_bn(&w, bn.get()), 0);
        EXPECT_EQ(to_hex(w.data, w.length), c.wire);
        TovelSSHWireReader r;
        tovelsshpriv_wire_reader_init(&r, w.data, w.length);
        TovelSSHBignum *back = nullptr;
        ASSERT_EQ(tovelsshpriv_wire_get_mpint_bn(&r, &back), 0);
        EXPECT_EQ(BN_cmp(back, bn.get()), 0);
        tovelsshpriv_bn_free(back);
        tovelsshpriv_wire_writer_free(&w);
    }
}

// AES-GCM as SSH uses it: the 4-byte packet length is clear and authenticated,
// and the nonce's last 8 bytes count packets.
class AesGcm : public ::testing::Test {
protected:
    std::vector<unsigned char> key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::vector<unsigned char> iv = from_hex("a0a1a2a3b0b1b2b3b4b5b6b7");

    static std::vector<unsigned char> packet(size_t body, unsigned char fill) {
        std::vector<unsigned char> p(4 + body + 16, fill);
        p[0] = 0;
        p[1] = 0;
        p[2] = static_cast<unsigned char>(body >> 8);
        p[3] = static_cast<unsigned char>(body);
        return p;
    }

    // The same packet protected by OpenSSL directly with the given nonce.
    std::vector<unsigned char> reference(const std::vector<unsigned char> &plain, const std::vector<unsigned char> &nonce) {
        std::vector<unsigned char> out = plain;
        size_t body = plain.size() - 4 - 16;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, out.data(), 4), 1);
        EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + 4, &n, plain.data() + 4, static_cast<int>(body)), 1);
        EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + 4 + body, &n), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 4 + body), 1);
        EVP_CIPHER_CTX_free(ctx);
        return out;
    }
};

TEST_F(AesGcm, PacketsRoundTripWithCountingNonces) {
    TovelSSHGcmKey enc, dec;
    ASSERT_EQ(tovelsshpriv_gcm_init(&enc, iv.data(), key.data(), key.size()), 0);
    ASSERT_EQ(tovelsshpriv_gcm_init(&dec, iv.data(), key.data(), key.size()), 0);
    std::vector<unsigned char> nonce = iv;
    for (size_t body : {16u, 32u, 1024u, 32768u}) {
        std::vector<unsigned char> plain = packet(body, static_cast<unsigned char>(body));
        std::vector<unsigned char> buffer = plain;
        ASSERT_EQ(tovelsshpriv_gcm_crypt(&enc, buffer.data(), 4 + body, true), 0);
        EXPECT_EQ(buffer, reference(plain, nonce)) << "packet of " << body;
        ASSERT_EQ(tovelsshpriv_gcm_crypt(&dec, buffer.data(), body, false), 0);
        EXPECT_EQ(std::memcmp(buffer.data() + 4, plain.data() + 4, body), 0);
        nonce[11]++;
    }
    tovelsshpriv_gcm_free(&enc);
    tovelsshpriv_gcm_free(&dec);
}

TEST_F(AesGcm, TamperedTagFailsAndTheKeyStaysUnusable) {
    TovelSSHGcmKey enc, dec;
    ASSERT_EQ(tovelsshpriv_gcm_init(&enc, iv.data(), key.data(), key.size()), 0);
    ASSERT_EQ(tovelsshpriv_gcm_init(&dec, iv.data(), key.data(), key.size()), 0);
    std::vector<unsigned char> first = packet(64, 0x41), second = packet(64, 0x42);
    ASSERT_EQ(tovelsshpriv_gcm_crypt(&enc, first.data(), 68, true), 0);
    ASSERT_EQ(tovelsshpriv_gcm_crypt(&enc, second.data(), 68, true), 0);
    first[4 + 64 + 15] ^= 0x01;
    EXPECT_EQ(tovelsshpriv_gcm_crypt(&dec, first.data(), 64, false), LIBSSH2_ERROR_DECRYPT);
    EXPECT_EQ(std::vector<unsigned char>(first.begin() + 4, first.begin() + 68), std::vector<unsigned char>(64, 0));
    EXPECT_EQ(tovelsshpriv_gcm_crypt(&dec, second.data(), 64, false), -1);
    tovelsshpriv_gcm_free(&enc);
    tovelsshpriv_gcm_free(&dec);
}

TEST_F(AesGcm, CounterCarriesAndRetiresTheKeyWhenItWraps) {
    std::vector<unsigned char> carry_iv = from_hex("a0a1a2a3000000ffffffffff");
    TovelSSHGcmKey k;
    ASSERT_EQ(tovelsshpriv_gcm_init(&k, carry_iv.data(), key.data(), key.size()), 0);
    std::vector<unsigned char> p1 = packet(16, 1), p2 = packet(16, 2);
    std::vector<unsigned char> b1 = p1, b2 = p2;
    ASSERT_EQ(tovelsshpriv_gcm_crypt(&k, b1.data(), 20, true), 0);
    ASSERT_EQ(tovelsshpriv_gcm_crypt(&k, b2.data(), 20, true), 0);
    EXPECT_EQ(b1, reference(p1, carry_iv));
    EXPECT_EQ(b2, reference(p2, from_hex("a0a1a2a30000010000000000")));
    tovelsshpriv_gcm_free(&k);

    // The last counter value is used once; the key refuses everything after it.
    std::vector<unsigned char> last_iv = from_hex("a0a1a2a3ffffffffffffffff");
    ASSERT_EQ(tovelsshpriv_gcm_init(&k, last_iv.data(), key.data(), key.size()), 0);
    std::vector<unsigned char> b3 = packet(16, 3);
    EXPECT_EQ(tovelsshpriv_gcm_crypt(&k, b3.data(), 20, true), 0);
    EXPECT_EQ(k.failed, 1);
    EXPECT_EQ(tovelsshpriv_gcm_crypt(&k, b3.data(), 20, true), -1);
    tovelsshpriv_gcm_free(&k);
}

TEST_F(AesGcm, RefusesShortPacketsAndBadKeys) {
    TovelSSHGcmKey k;
    EXPECT_EQ(tovelsshpriv_gcm_init(&k, iv.data(), key.data(), 24), -1);
    ASSERT_EQ(tovelsshpriv_gcm_init(&k, iv.data(), key.data(), 16), 0);
    unsigned char small[3 + 16] = {};
    EXPECT_EQ(tovelsshpriv_gcm_crypt(&k, small, 3, true), -1);
    EXPECT_EQ(k.failed, 0);
    tovelsshpriv_gcm_free(&k);
}

} // namespace
