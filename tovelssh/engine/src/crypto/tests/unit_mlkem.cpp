#include "crypto/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::vector<unsigned char> shake128(const void *data, size_t length, size_t out_length) {
    std::vector<unsigned char> out(out_length);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, data, length), 1);
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    EVP_MD_CTX_free(ctx);
    return out;
}

// The accumulated vectors of the community test suite: a deterministic RNG
// (SHAKE-128 of the empty string) feeds 10 000 key generations, encapsulations
// and decapsulations of random ciphertexts; everything produced is absorbed into
// one SHAKE-128 whose first 32 output bytes are known.
TEST(MlKem768, AccumulatedVectorsMatch) {
    constexpr int tests = 10000;
    constexpr size_t per_test = 32 + 32 + 32 + TOVELSSH_MLKEM768_CT_BYTES;
    std::vector<unsigned char> rng = shake128("", 0, tests * per_test);
    ASSERT_EQ(hex(rng.data(), 16), "7f9c2ba4e88f827d616045507605853e");

    EVP_MD_CTX *acc = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(acc, EVP_shake128(), nullptr), 1);
    std::vector<unsigned char> ek(TOVELSSH_MLKEM768_EK_BYTES), dk(TOVELSSH_MLKEM768_DK_BYTES),
        ct(TOVELSSH_MLKEM768_CT_BYTES);
    unsigned char k[32], k_decaps[32], k_rejected[32];
    const unsigned char *cursor = rng.data();
    for (int i = 0; i < tests; ++i) {
        const unsigned char *d = cursor;
        const unsigned char *z = cursor + 32;
        const unsigned char *m = cursor + 64;
        const unsigned char *random_ct = cursor + 96;
        cursor += per_test;
        ASSERT_EQ(tovelsshpriv_mlkem768_keygen_internal(d, z, ek.data(), dk.data()), 0);
        ASSERT_EQ(tovelsshpriv_mlkem768_encaps_internal(ek.data(), m, ct.data(), k), 0);
        ASSERT_EQ(tovelsshpriv_mlkem768_decaps(dk.data(), ct.data(), k_decaps), 0);
        ASSERT_EQ(std::memcmp(k, k_decaps, 32), 0) << "test " << i;
        ASSERT_EQ(tovelsshpriv_mlkem768_decaps(dk.data(), random_ct, k_rejected), 0);
        EVP_DigestUpdate(acc, ek.data(), ek.size());
        EVP_DigestUpdate(acc, dk.data(), dk.size());
        EVP_DigestUpdate(acc, ct.data(), ct.size());
        EVP_DigestUpdate(acc, k, 32);
        EVP_DigestUpdate(acc, k_rejected, 32);
    }
    unsigned char result[32];
    ASSERT_EQ(EVP_DigestFinalXOF(acc, result, sizeof result), 1);
    EVP_MD_CTX_free(acc);
    EXPECT_EQ(hex(result, 32), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

TEST(MlKem768, RandomKeyPairAgreesAndRejectsTampering) {
    ASSERT_TRUE(tovelsshpriv_mlkem_available());
    TovelSSHMlkemKey *key = nullptr;
    unsigned char ek[TOVELSSH_MLKEM768_EK_BYTES];
    ASSERT_EQ(tovelsshpriv_mlkem_keypair(&key, ek), 0);
    unsigned char ct[TOVELSSH_MLKEM768_CT_BYTES], sent[32], received[32];
    ASSERT_EQ(tovelsshpriv_mlkem_encapsulate(ek, ct, sent), 0);
    ASSERT_EQ(tovelsshpriv_mlkem_decapsulate(key, ct, received), 0);
    EXPECT_EQ(std::memcmp(sent, received, 32), 0);

    // A changed ciphertext decapsulates (implicit rejection) to another secret.
    ct[500] ^= 1;
    ASSERT_EQ(tovelsshpriv_mlkem_decapsulate(key, ct, received), 0);
    EXPECT_NE(std::memcmp(sent, received, 32), 0);
    tovelsshpriv_mlkem_free(key);
}

// Sets the 12-bit coefficient at index (0..767) of an encoded key.
void set_coefficient(std::vector<unsigned char> &ek, size_t index, unsigned value) {
    size_t at = index / 2 * 3;
    if (index % 2 == 0) {
        ek[at] = static_cast<unsigned char>(value);
        ek[at + 1] = static_cast<unsigned char>((ek[at + 1] & 0xF0) | (value >> 8));
    } else {
        ek[at + 1] = static_cast<unsigned char>((ek[at + 1] & 0x0F) | ((value & 0xF) << 4));
        ek[at + 2] = static_cast<unsigned char>(value >> 4);
    }
}

// Encapsulation keys must hold coefficients reduced modulo q = 3329.
TEST(MlKem768, EncapsulationRefusesUnreducedKey) {
    unsigned char d[32] = {1}, z[32] = {2}, m[32] = {3};
    std::vector<unsigned char> ek(TOVELSSH_MLKEM768_EK_BYTES), dk(TOVELSSH_MLKEM768_DK_BYTES);
    ASSERT_EQ(tovelsshpriv_mlkem768_keygen_internal(d, z, ek.data(), dk.data()), 0);
    unsigned char ct[TOVELSSH_MLKEM768_CT_BYTES], ss[32];

    struct Case { size_t index; unsigned value; int expected; };
    const Case cases[] = {
        {0, 3328, 0}, {0, 3329, -1}, {1, 4095, -1}, {256, 3329, -1}, {767, 3330, -1}, {767, 3328, 0},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> key = ek;
        set_coefficient(key, c.index, c.value);
        EXPECT_EQ(tovelsshpriv_mlkem768_encaps_internal(key.data(), m, ct, ss), c.expected)
            << "coefficient " << c.index << " = " << c.value;
        EXPECT_EQ(tovelsshpriv_mlkem_encapsulate(key.data(), ct, ss), c.expected);
    }
}

TEST(MlKem768, DecapsulationChecksItsKeyHash) {
    unsigned char d[32] = {9}, z[32] = {8};
    std::vector<unsigned char> ek(TOVELSSH_MLKEM768_EK_BYTES), dk(TOVELSSH_MLKEM768_DK_BYTES);
    ASSERT_EQ(tovelsshpriv_mlkem768_keygen_internal(d, z, ek.data(), dk.data()), 0);
    unsigned char ct[TOVELSSH_MLKEM768_CT_BYTES] = {}, ss[32];
    dk[1152 + 10] ^= 1; // inside the embedded encapsulation key
    EXPECT_EQ(tovelsshpriv_mlkem768_decaps(dk.data(), ct, ss), -1);
}

} // namespace
