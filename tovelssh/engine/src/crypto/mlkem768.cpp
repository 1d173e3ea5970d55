// ML-KEM-768 after FIPS 203. Polynomial arithmetic uses signed 16-bit
// coefficients with Montgomery and Barrett reductions, so that no operation on
// secret data branches or divides.
#include "mlkem.h"

#include "crypto_internal.hpp"
#include "crypto_util.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Byte sizes follow from packing 256 coefficients: 12 bits each take 384 bytes, 10 bits take 320
// and 4 bits take 128. A ciphertext is therefore 3 * 320 + 128 = 1088 bytes, and the asserts below
// tie these sums to the public header.
constexpr int N = 256;
constexpr int Q = 3329;
constexpr int K = 3;
constexpr int POLY_BYTES = 384;
constexpr int POLYVEC_BYTES = K * POLY_BYTES;                 // 1152
constexpr int EK_BYTES = POLYVEC_BYTES + 32;                  // 1184
constexpr int DK_PKE_BYTES = POLYVEC_BYTES;                   // 1152
constexpr int DK_BYTES = DK_PKE_BYTES + EK_BYTES + 32 + 32;   // 2400
constexpr int DU_BYTES = 320;                                 // one polynomial at 10 bits
constexpr int CT_BYTES = K * DU_BYTES + 128;                  // 1088
static_assert(EK_BYTES == TOVELSSH_MLKEM768_EK_BYTES);
static_assert(DK_BYTES == TOVELSSH_MLKEM768_DK_BYTES);
static_assert(CT_BYTES == TOVELSSH_MLKEM768_CT_BYTES);

constexpr int QINV = -3327; // q^-1 mod 2^16

// The type does not record whether the coefficients are in the normal or the NTT domain, nor how
// far they are reduced. Values are signed and may lie outside [0, q) between steps, so each caller
// has to track both.
struct Poly {
    int16_t c[N];
};
struct PolyVec {
    Poly v[K];
};

// Returns a * 2^-16 mod q in (-q, q) for |a| < q * 2^15. t is chosen so that t * q has the same
// low 16 bits as a; the difference is then a multiple of 2^16 and the shift loses nothing.
constexpr int16_t montgomery_reduce(int32_t a) {
    int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * QINV);
    return static_cast<int16_t>((a - static_cast<int32_t>(t) * Q) >> 16);
}

// Subtracts the nearest multiple of q, giving a centred result between -1664 and 1664 for any
// 16-bit input. For a = 3000 the quotient t rounds to 1 and the result is -329.
constexpr int16_t barrett_reduce(int16_t a) {
    constexpr int32_t v = ((1 << 26) + Q / 2) / Q;
    int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
    return static_cast<int16_t>(a - t * Q);
}

// The product carries a factor 2^-16. It cancels when one operand is in Montgomery form, as the
// zetas are, so fqmul(zeta, x) is the plain product mod q.
constexpr int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(static_cast<int32_t>(a) * b); }

// zetas[i] = 2^16 * 17^bitrev7(i) mod q, centred: the twiddle factors of the
// NTT in Montgomery form.
constexpr std::array<int16_t, 128> make_zetas() {
    std::array<int16_t, 128> z{};
    for (int i = 0; i < 128; ++i) {
        // r is i with its 7 bits reversed: i = 1 gives r = 64, so zetas[1] is built from 17^64.
        int r = 0;
        for (int b = 0; b < 7; ++b)
            r |= ((i >> b) & 1) << (6 - b);
        int64_t value = 1;
        for (int e = 0; e < r; ++e)
            value = value * 17 % Q;
        value = value * 65536 % Q;
        if (value > Q / 2)
            value -= Q;
        z[static_cast<size_t>(i)] = static_cast<int16_t>(value);
    }
    return z;
}
constexpr std::array<int16_t, 128> zetas = make_zetas();
static_assert(zetas[0] == -1044 && zetas[1] == -758);

// Forward transform in place, using zetas[1] to zetas[127] in order. Nothing is reduced between
// the seven layers: each adds less than q to the magnitude, so input in (-q, q) stays below 8q =
// 26632 and fits in 16 bits. Larger input could overflow.
void ntt(int16_t r[N]) {
    unsigned k = 1;
    for (unsigned len = 128; len >= 2; len >>= 1) {
        for (unsigned start = 0; start < N; start += 2 * len) {
            int16_t zeta = zetas[k++];
            for (unsigned j = start; j < start + len; ++j) {
                int16_t t = fqmul(zeta, r[j + len]);
                r[j + len] = static_cast<int16_t>(r[j] - t);
                r[j] = static_cast<int16_t>(r[j] + t);
            }
        }
    }
}

// Inverse transform that undoes the layers of ntt in reverse order. It also multiplies by 2^16,
// which cancels the 2^-16 left by poly_basemul, so it belongs after a base multiplication and not
// directly after ntt.
void invntt(int16_t r[N]) {
    constexpr int16_t f = 1441; // mont^2 / 128
    unsigned k = 127;
    for (unsigned len = 2; len <= 128; len <<= 1) {
        for (unsigned start = 0; start < N; start += 2 * len) {
            int16_t zeta = zetas[k--];
            for (unsigned j = start; j < start + len; ++j) {
                int16_t t = r[j];
                r[j] = barrett_reduce(static_cast<int16_t>(t + r[j + len]));
                // The difference is taken as upper minus lower, the negative of the usual inverse
                // butterfly. Walking the table backwards supplies the negated inverse of each
                // forward zeta, because 17^128 = -1 mod q, and the two signs cancel.
                r[j + len] = static_cast<int16_t>(r[j + len] - t);
                r[j + len] = fqmul(zeta, r[j + len]);
            }
        }
    }
    // One multiplication does both the division by 128 for the seven layers and the scaling by
    // 2^16.
    for (int j = 0; j < N; ++j)
        r[j] = fqmul(r[j], f);
}

// Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - zeta; both results carry a factor 2^-16 and stay
// below 2q in magnitude. r[0] is written before a[0] and b[0] are read, so r must not overlap a or
// b.
void basemul(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta) {
    r[0] = fqmul(a[1], b[1]);
    r[0] = fqmul(r[0], zeta);
    r[0] = static_cast<int16_t>(r[0] + fqmul(a[0], b[0]));
    r[1] = fqmul(a[0], b[1]);
    r[1] = static_cast<int16_t>(r[1] + fqmul(a[1], b[0]));
}

void poly_reduce(Poly &p) {
    for (auto &x : p.c)
        x = barrett_reduce(x);
}

void poly_ntt(Poly &p) {
    ntt(p.c);
    poly_reduce(p);
}

// The NTT stops at 128 pairs of coefficients instead of 256 single values, so products are taken
// pair by pair. Neighbouring pairs use the moduli X^2 - zeta and X^2 + zeta, hence one table entry
// with both signs for every four coefficients.
void poly_basemul(Poly &r, const Poly &a, const Poly &b) {
    for (int i = 0; i < N / 4; ++i) {
        basemul(&r.c[4 * i], &a.c[4 * i], &b.c[4 * i], zetas[64 + i]);
        basemul(&r.c[4 * i + 2], &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<int16_t>(-zetas[64 + i]));
    }
}

// Multiplies by 2^16: f is 2^32 mod q and the reduction takes 2^16 away again. Key generation
// needs this because its products stay in the NTT domain and never pass through invntt, which
// would otherwise remove the 2^-16.
void poly_tomont(Poly &p) {
    constexpr int16_t f = static_cast<int16_t>((1ULL << 32) % Q);
    for (auto &x : p.c)
        x = montgomery_reduce(static_cast<int32_t>(x) * f);
}

// No reduction takes place here, so the caller must keep the sums within 16 bits and reduce before
// packing or compressing.
void poly_add(Poly &r, const Poly &a) {
    for (int i = 0; i < N; ++i)
        r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

void poly_sub(Poly &r, const Poly &a, const Poly &b) {
    for (int i = 0; i < N; ++i)
        r.c[i] = static_cast<int16_t>(a.c[i] - b.c[i]);
}

// r = sum over i of a[i] * b[i] in the NTT domain (with one factor 2^-16).
void polyvec_basemul_acc(Poly &r, const PolyVec &a, const PolyVec &b) {
    Poly t;
    poly_basemul(r, a.v[0], b.v[0]);
    for (int i = 1; i < K; ++i) {
        poly_basemul(t, a.v[i], b.v[i]);
        poly_add(r, t);
    }
    // Three products below 2q each add up to less than 6q = 19974, so one reduction after the loop
    // is enough.
    poly_reduce(r);
    tovelsshpriv_wipe(&t, sizeof t);
}

// A coefficient in (-q, q) as its representative in [0, q).
inline uint16_t to_unsigned(int16_t x) {
    // The arithmetic shift gives all ones for a negative x and zero otherwise, so q is added
    // without a branch: -5 becomes 3324 and 5 stays 5.
    return static_cast<uint16_t>(x + ((x >> 15) & Q));
}

// round(x * 2^d / q) mod 2^d for x in [0, q), by multiplication: exact for
// every such x (the error of the 2^-36 reciprocal stays below 1/q).
inline uint32_t compress(uint16_t x, int d) {
    // M is 2^36 / q rounded up, and adding Q / 2 turns the truncating division into rounding. With
    // d = 1, x = 832 gives 3328 / 3329 = 0 and x = 833 gives 3330 / 3329 = 1. The final mask wraps
    // values close to q to 0: x = 3328 with d = 10 yields 1024, which becomes 0.
    constexpr uint64_t M = ((uint64_t(1) << 36) + Q - 1) / Q;
    uint64_t v = (uint64_t(x) << d) + Q / 2;
    return static_cast<uint32_t>((v * M) >> 36) & ((1u << d) - 1);
}

// Computes round(y * q / 2^d): y = 8 with d = 4 gives (26632 + 8) >> 4 = 1665. For y below 2^d the
// result is below q, as ntt requires.
inline int16_t decompress(uint32_t y, int d) {
    return static_cast<int16_t>((y * Q + (1u << (d - 1))) >> d);
}

// Packs two 12-bit values into three bytes, low bits first: 0xABC and 0x123 become BC 3A 12.
// Coefficients must lie in (-q, q), since to_unsigned adds q at most once.
void poly_tobytes(unsigned char *r, const Poly &a) {
    for (int i = 0; i < N / 2; ++i) {
        uint16_t t0 = to_unsigned(a.c[2 * i]);
        uint16_t t1 = to_unsigned(a.c[2 * i + 1]);
        r[3 * i] = static_cast<unsigned char>(t0);
        r[3 * i + 1] = static_cast<unsigned char>((t0 >> 8) | (t1 << 4));
        r[3 * i + 2] = static_cast<unsigned char>(t1 >> 4);
    }
}

// Decodes 12-bit values; returns false when one is not below q.
bool poly_frombytes(Poly &r, const unsigned char *a) {
    uint16_t bad = 0;
    for (int i = 0; i < N / 2; ++i) {
        uint16_t t0 = static_cast<uint16_t>((a[3 * i] | (uint16_t(a[3 * i + 1]) << 8)) & 0xFFF);
        uint16_t t1 = static_cast<uint16_t>(((a[3 * i + 1] >> 4) | (uint16_t(a[3 * i + 2]) << 4)) & 0xFFF);
        // (Q - 1) - t is negative exactly when t >= q, which sets bit 15. The flag is collected
        // over the whole polynomial instead of leaving early, and the decoded values are stored in
        // either case.
        bad |= static_cast<uint16_t>(((Q - 1) - t0) | ((Q - 1) - t1)) & 0x8000;
        r.c[2 * i] = static_cast<int16_t>(t0);
        r.c[2 * i + 1] = static_cast<int16_t>(t1);
    }
    return bad == 0;
}

// Four 10-bit values fill five bytes, low bits first, so the 64 groups make up the 320 bytes of
// one polynomial. Input must lie in (-q, q).
void poly_compress_du(unsigned char *r, const Poly &a) {
    for (int j = 0; j < N / 4; ++j) {
        uint32_t t[4];
        for (int k = 0; k < 4; ++k)
            t[k] = compress(to_unsigned(a.c[4 * j + k]), 10);
        r[0] = static_cast<unsigned char>(t[0]);
        r[1] = static_cast<unsigned char>((t[0] >> 8) | (t[1] << 2));
        r[2] = static_cast<unsigned char>((t[1] >> 6) | (t[2] << 4));
        r[3] = static_cast<unsigned char>((t[2] >> 4) | (t[3] << 6));
        r[4] = static_cast<unsigned char>(t[3] >> 2);
        r += 5;
    }
}

void poly_decompress_du(Poly &r, const unsigned char *a) {
    for (int j = 0; j < N / 4; ++j) {
        uint32_t t[4];
        t[0] = a[0] | (uint32_t(a[1]) << 8);
        t[1] = (a[1] >> 2) | (uint32_t(a[2]) << 6);
        t[2] = (a[2] >> 4) | (uint32_t(a[3]) << 4);
        t[3] = (a[3] >> 6) | (uint32_t(a[4]) << 2);
        for (int k = 0; k < 4; ++k)
            r.c[4 * j + k] = decompress(t[k] & 0x3FF, 10);
        a += 5;
    }
}

void poly_compress_dv(unsigned char *r, const Poly &a) {
    for (int i = 0; i < N / 2; ++i) {
        uint32_t t0 = compress(to_unsigned(a.c[2 * i]), 4);
        uint32_t t1 = compress(to_unsigned(a.c[2 * i + 1]), 4);
        r[i] = static_cast<unsigned char>(t0 | (t1 << 4));
    }
}

void poly_decompress_dv(Poly &r, const unsigned char *a) {
    for (int i = 0; i < N / 2; ++i) {
        r.c[2 * i] = decompress(a[i] & 15u, 4);
        r.c[2 * i + 1] = decompress(uint32_t(a[i] >> 4), 4);
    }
}

void poly_frommsg(Poly &r, const unsigned char msg[32]) {
    for (int i = 0; i < N / 8; ++i)
        for (int j = 0; j < 8; ++j) {
            // The mask is 0 or -1, so a message bit selects 0 or 1665, about q / 2, without a
            // branch on the secret bit.
            int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
            r.c[8 * i + j] = static_cast<int16_t>(mask & ((Q + 1) / 2));
        }
}

// Reverses poly_frommsg and tolerates noise: coefficients from 833 to 2496 read as 1 and the rest
// as 0. A value that has drifted somewhat from 0 or 1665 still gives its original bit.
void poly_tomsg(unsigned char msg[32], const Poly &a) {
    for (int i = 0; i < N / 8; ++i) {
        unsigned char byte = 0;
        for (int j = 0; j < 8; ++j)
            byte = static_cast<unsigned char>(byte | (compress(to_unsigned(a.c[8 * i + j]), 1) << j));
        msg[i] = byte;
    }
}

// Centred binomial distribution with eta = 2 from 128 bytes.
void poly_cbd2(Poly &r, const unsigned char buf[128]) {
    for (int i = 0; i < N / 8; ++i) {
        uint32_t t = uint32_t(buf[4 * i]) | (uint32_t(buf[4 * i + 1]) << 8) | (uint32_t(buf[4 * i + 2]) << 16) |
                     (uint32_t(buf[4 * i + 3]) << 24);
        // Adds neighbouring bits, leaving sixteen 2-bit counts in d. Each coefficient is the
        // difference of two counts and so lies in -2 to 2: the bits 0111 give the counts 2 (low
        // pair) and 1 (high pair), hence 1.
        uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
        for (int j = 0; j < 8; ++j) {
            int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
            int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
            r.c[8 * i + j] = static_cast<int16_t>(a - b);
        }
    }
}

// Hash calls on one reusable EVP context; the first failure sticks.
class Hasher {
public:
    Hasher() : ctx_(EVP_MD_CTX_new()), scratch_(EVP_MD_CTX_new()) { ok_ = ctx_ && scratch_; }
    ~Hasher() {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_CTX_free(scratch_);
    }
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;

    // Hash calls report nothing themselves. A sequence of them can run to its end, but its results
    // may be used only if this still returns true afterwards.
    bool ok() const { return ok_; }

    // Hashes a followed by b as one message. out_length counts only for extendable-output
    // functions; a fixed digest writes its full size, so out must have room for that. A null md
    // counts as a failure.
    void hash(const EVP_MD *md, unsigned char *out, size_t out_length, const void *a, size_t a_length,
              const void *b = nullptr, size_t b_length = 0) {
        if (!ok_ || !md) {
            ok_ = false;
            return;
        }
        bool xof = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0;
        ok_ = EVP_DigestInit_ex(ctx_, md, nullptr) == 1 && EVP_DigestUpdate(ctx_, a, a_length) == 1 &&
              (b_length == 0 || EVP_DigestUpdate(ctx_, b, b_length) == 1) &&
              (xof ? EVP_DigestFinalXOF(ctx_, out, out_length) == 1
                   : EVP_DigestFinal_ex(ctx_, out, nullptr) == 1);
    }

    // SampleNTT: rejection sampling of a matrix entry from SHAKE-128(rho || x || y).
    // rho is public, so the variable amount of output is no leak.
    void sample_ntt(Poly &r, const unsigned char rho[32], unsigned char x, unsigned char y) {
        const EVP_MD *md = tovelssh::crypto::shake128();
        unsigned char seed[34];
        std::memcpy(seed, rho, 32);
        seed[32] = x;
        seed[33] = y;
        if (!ok_ || !md || EVP_DigestInit_ex(ctx_, md, nullptr) != 1 || EVP_DigestUpdate(ctx_, seed, 34) != 1) {
            ok_ = false;
            return;
        }
        // Three blocks give the 256 values with overwhelming probability; when
        // they do not, the stream is produced again longer (its prefix is the same).
        unsigned char stream[168 * 8];
        size_t available = 168 * 3;
        size_t position = 0;
        int count = 0;
        while (count < N) {
            // Finalising ends a context, so the absorbed seed stays in ctx_ and each attempt
            // squeezes from a copy.
            if (EVP_MD_CTX_copy_ex(scratch_, ctx_) != 1 || EVP_DigestFinalXOF(scratch_, stream, available) != 1) {
                ok_ = false;
                return;
            }
            // position carries over when the stream is made longer, so bytes already used are not
            // read twice. 168 is a multiple of 3, so a group never straddles the end of the
            // available bytes. The first 504 bytes hold 336 candidates, of which about 81% are
            // below q.
            while (count < N && position + 3 <= available) {
                uint16_t v0 = static_cast<uint16_t>((stream[position] | (uint16_t(stream[position + 1]) << 8)) & 0xFFF);
                uint16_t v1 = static_cast<uint16_t>(((stream[position + 1] >> 4) | (uint16_t(stream[position + 2]) << 4)) & 0xFFF);
                position += 3;
                if (v0 < Q)
                    r.c[count++] = static_cast<int16_t>(v0);
                // count is tested again because v0 may just have filled the last slot; without the
                // test v1 would be written past the array.
                if (count < N && v1 < Q)
                    r.c[count++] = static_cast<int16_t>(v1);
            }
            if (count < N) {
                // After eight blocks, 1344 bytes, sampling gives up and marks the hasher as failed
                // instead of overrunning the buffer.
                if (available + 168 > sizeof stream) {
                    ok_ = false;
                    return;
                }
                available += 168;
            }
        }
    }

    // Noise polynomial from PRF(sigma, nonce) = SHAKE-256(sigma || nonce, 128).
    void sample_noise(Poly &r, const unsigned char sigma[32], unsigned char nonce) {
        unsigned char buf[128];
        hash(tovelssh::crypto::shake256(), buf, sizeof buf, sigma, 32, &nonce, 1);
        poly_cbd2(r, buf);
        tovelsshpriv_wipe(buf, sizeof buf);
    }

private:
    EVP_MD_CTX *ctx_;
    EVP_MD_CTX *scratch_;
    bool ok_ = false;
};

// The matrix A (transposed when asked) of the public seed rho.
void generate_matrix(Hasher &h, PolyVec a[K], const unsigned char rho[32], bool transposed) {
    // The two index bytes swap places for the transposed matrix, so at[i].v[j] during encryption
    // equals a[j].v[i] from key generation. Decryption works only because both sides derive the
    // same matrix.
    for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j)
            h.sample_ntt(a[i].v[j], rho, static_cast<unsigned char>(transposed ? i : j),
                         static_cast<unsigned char>(transposed ? j : i));
}

// Secret-bearing working state, wiped on every exit.
template <typename T>
struct Wiped {
    T value{};
    ~Wiped() { tovelsshpriv_wipe(&value, sizeof value); }
};

// K-PKE.Encrypt. Returns false when ek holds an unreduced coefficient or a
// hash failed.
bool pke_encrypt(Hasher &h, unsigned char ct[CT_BYTES], const unsigned char ek[EK_BYTES],
                 const unsigned char m[32], const unsigned char coins[32]) {
    PolyVec t_hat;
    bool reduced = true;
    for (int i = 0; i < K; ++i)
        reduced &= poly_frombytes(t_hat.v[i], ek + i * POLY_BYTES);
    const unsigned char *rho = ek + POLYVEC_BYTES;
    PolyVec at[K];
    generate_matrix(h, at, rho, true);

    Wiped<PolyVec> y, e1;
    Wiped<Poly> e2, mu, v;
    PolyVec u;
    unsigned char nonce = 0;
    // The draw order fixes the nonces: y takes 0 to 2, e1 takes 3 to 5 and e2 takes 6.
    // Decapsulation repeats this encryption and compares the bytes, so a different order would
    // change the ciphertext.
    for (int i = 0; i < K; ++i)
        h.sample_noise(y.value.v[i], coins, nonce++);
    for (int i = 0; i < K; ++i)
        h.sample_noise(e1.value.v[i], coins, nonce++);
    h.sample_noise(e2.value, coins, nonce++);
    // Only y enters the NTT domain. The errors and the message are added after the inverse
    // transform and so stay in normal form.
    for (int i = 0; i < K; ++i)
        poly_ntt(y.value.v[i]);
    for (int i = 0; i < K; ++i)
        polyvec_basemul_acc(u.v[i], at[i], y.value);
    polyvec_basemul_acc(v.value, t_hat, y.value);
    for (int i = 0; i < K; ++i) {
        invntt(u.v[i].c);
        poly_add(u.v[i], e1.value.v[i]);
        poly_reduce(u.v[i]);
    }
    invntt(v.value.c);
    poly_frommsg(mu.value, m);
    poly_add(v.value, e2.value);
    poly_add(v.value, mu.value);
    // The sum of the transform output, the noise and the message can exceed q. It has to be
    // reduced before compression, which accepts only values in (-q, q).
    poly_reduce(v.value);
    for (int i = 0; i < K; ++i)
        poly_compress_du(ct + i * DU_BYTES, u.v[i]);
    poly_compress_dv(ct + K * DU_BYTES, v.value);
    tovelsshpriv_wipe(&u, sizeof u);
    // ct has been filled even when this returns false, so a caller must check the result or the
    // hasher before using it.
    return reduced && h.ok();
}

// Computes v - s * u, which removes the shared product and leaves the message bits plus small
// noise. The stored key is already in the NTT domain, so only u is transformed.
void pke_decrypt(unsigned char m[32], const unsigned char dk_pke[DK_PKE_BYTES], const unsigned char ct[CT_BYTES]) {
    PolyVec u;
    Poly v;
    Wiped<PolyVec> s_hat;
    Wiped<Poly> w;
    for (int i = 0; i < K; ++i) {
        poly_decompress_du(u.v[i], ct + i * DU_BYTES);
        poly_ntt(u.v[i]);
        poly_frombytes(s_hat.value.v[i], dk_pke + i * POLY_BYTES);
    }
    poly_decompress_dv(v, ct + K * DU_BYTES);
    polyvec_basemul_acc(w.value, s_hat.value, u);
    invntt(w.value.c);
    poly_sub(w.value, v, w.value);
    poly_reduce(w.value);
    poly_tomsg(m, w.value);
}

} // namespace

extern "C" {

bool tovelsshpriv_mlkem_available(void) {
    return tovelsshpriv_crypto_init() && tovelssh::crypto::sha3_256() && tovelssh::crypto::sha3_512() &&
           tovelssh::crypto::shake128() && tovelssh::crypto::shake256();
}

// Deterministic: the same d and z give the same pair. SHA3-512 of d and the parameter byte yields
// rho, the public matrix seed, and sigma, the secret noise seed. Both outputs are valid only when
// 0 is returned.
int tovelsshpriv_mlkem768_keygen_internal(const unsigned char d[32], const unsigned char z[32],
                                          unsigned char *ek, unsigned char *dk) {
    Hasher h;
    Wiped<unsigned char[64]> rho_sigma;
    unsigned char dk_input[33];
    std::memcpy(dk_input, d, 32);
    dk_input[32] = K; // domain separation by the parameter set
    h.hash(tovelssh::crypto::sha3_512(), rho_sigma.value, 64, dk_input, 33);
    tovelsshpriv_wipe(dk_input, sizeof dk_input);
    const unsigned char *rho = rho_sigma.value;
    const unsigned char *sigma = rho_sigma.value + 32;

    PolyVec a[K];
    generate_matrix(h, a, rho, false);
    Wiped<PolyVec> s, e;
    PolyVec t;
    unsigned char nonce = 0;
    for (int i = 0; i < K; ++i)
        h.sample_noise(s.value.v[i], sigma, nonce++);
    for (int i = 0; i < K; ++i)
        h.sample_noise(e.value.v[i], sigma, nonce++);
    for (int i = 0; i < K; ++i) {
        poly_ntt(s.value.v[i]);
        poly_ntt(e.value.v[i]);
    }
    for (int i = 0; i < K; ++i) {
        polyvec_basemul_acc(t.v[i], a[i], s.value);
        // e has no Montgomery factor, so the 2^-16 must be removed from the product before the two
        // are added.
        poly_tomont(t.v[i]);
        poly_add(t.v[i], e.value.v[i]);
        poly_reduce(t.v[i]);
    }
    for (int i = 0; i < K; ++i) {
        poly_tobytes(ek + i * POLY_BYTES, t.v[i]);
        poly_tobytes(dk + i * POLY_BYTES, s.value.v[i]);
    }
    // ek has to be complete, including rho, before it is copied and hashed. dk then holds the
    // secret vector at 0, ek at 1152, the hash of ek at 2336 and z at 2368.
    std::memcpy(ek + POLYVEC_BYTES, rho, 32);
    std::memcpy(dk + DK_PKE_BYTES, ek, EK_BYTES);
    h.hash(tovelssh::crypto::sha3_256(), dk + DK_PKE_BYTES + EK_BYTES, 32, ek, EK_BYTES);
    std::memcpy(dk + DK_PKE_BYTES + EK_BYTES + 32, z, 32);
    if (!h.ok()) {
        tovelsshpriv_wipe(dk, DK_BYTES);
        return -1;
    }
    return 0;
}

// m and the hash of ek together determine the shared secret (first 32 bytes) and the encryption
// coins (last 32), so the result is bound to this key. On failure ct is wiped and ss is left
// untouched.
int tovelsshpriv_mlkem768_encaps_internal(const unsigned char *ek, const unsigned char m[32],
                                          unsigned char *ct, unsigned char *ss) {
    Hasher h;
    unsigned char ek_hash[32];
    unsigned char g_input[64];
    Wiped<unsigned char[64]> k_r;
    std::memcpy(g_input, m, 32);
    h.hash(tovelssh::crypto::sha3_256(), ek_hash, 32, ek, EK_BYTES);
    std::memcpy(g_input + 32, ek_hash, 32);
    h.hash(tovelssh::crypto::sha3_512(), k_r.value, 64, g_input, 64);
    tovelsshpriv_wipe(g_input, sizeof g_input);
    if (!pke_encrypt(h, ct, ek, m, k_r.value + 32)) {
        tovelsshpriv_wipe(ct, CT_BYTES);
        return -1;
    }
    std::memcpy(ss, k_r.value, 32);
    return 0;
}

// Returns -1 only when the key fails its hash check or a hash call fails. An altered ciphertext
// still returns 0, with a secret derived from z and the ciphertext.
int tovelsshpriv_mlkem768_decaps(const unsigned char *dk, const unsigned char *ct, unsigned char *ss) {
    Hasher h;
    const unsigned char *dk_pke = dk;
    const unsigned char *ek = dk + DK_PKE_BYTES;
    const unsigned char *ek_hash = dk + DK_PKE_BYTES + EK_BYTES;
    const unsigned char *z = ek_hash + 32;

    // The decapsulation key must carry the hash of its own encapsulation key.
    unsigned char check[32];
    h.hash(tovelssh::crypto::sha3_256(), check, 32, ek, EK_BYTES);
    if (!h.ok() || CRYPTO_memcmp(check, ek_hash, 32) != 0)
        return -1;

    Wiped<unsigned char[32]> m;
    Wiped<unsigned char[64]> g_input;
    Wiped<unsigned char[64]> k_r;
    Wiped<unsigned char[32]> rejection;
    pke_decrypt(m.value, dk_pke, ct);
    std::memcpy(g_input.value, m.value, 32);
    std::memcpy(g_input.value + 32, ek_hash, 32);
    h.hash(tovelssh::crypto::sha3_512(), k_r.value, 64, g_input.value, 64);
    h.hash(tovelssh::crypto::shake256(), rejection.value, 32, z, 32, ct, CT_BYTES);
    unsigned char reencrypted[CT_BYTES];
    // Encryption is deterministic in m and the coins, so an honest ciphertext is reproduced byte
    // for byte, while an altered one shows up as a difference.
    pke_encrypt(h, reencrypted, ek, m.value, k_r.value + 32);
    if (!h.ok())
        return -1;
    // Implicit rejection, without a branch on the comparison: the secret is
    // K' when the ciphertexts match, else J(z || c).
    unsigned char differ = 0;
    for (int i = 0; i < CT_BYTES; ++i)
        differ = static_cast<unsigned char>(differ | (reencrypted[i] ^ ct[i]));
    // 0xFF when they differ, 0 when equal.
    unsigned char mask = static_cast<unsigned char>(-static_cast<int>((static_cast<unsigned>(differ) + 0xFFu) >> 8));
    // When differ is 0, (0 + 255) >> 8 is 0, the mask is 0 and K' remains. When differ is 1, 256
    // >> 8 is 1, the mask is 0xFF and the XOR turns each byte into the rejection byte.
    for (int i = 0; i < 32; ++i)
        ss[i] = static_cast<unsigned char>(k_r.value[i] ^ (mask & (k_r.value[i] ^ rejection.value[i])));
    tovelsshpriv_wipe(reencrypted, sizeof reencrypted);
    return 0;
}

// On success the caller owns the record and must release it with tovelsshpriv_mlkem_free; on
// failure *key stays null.
int tovelsshpriv_mlkem_keypair(TovelSSHMlkemKey **key, unsigned char *encapsulation_key) {
    *key = nullptr;
    if (!tovelsshpriv_mlkem_available())
        return -1;
    auto *record = static_cast<TovelSSHMlkemKey *>(std::calloc(1, sizeof(TovelSSHMlkemKey)));
    if (!record)
        return -1;
    // The first half becomes d and the second z, so the rejection key is independent of the key
    // pair itself. The seeds are wiped before rc is examined, which covers both outcomes.
    unsigned char seeds[64];
    int rc = tovelsshpriv_random(seeds, sizeof seeds);
    if (rc == 0)
        rc = tovelsshpriv_mlkem768_keygen_internal(seeds, seeds + 32, encapsulation_key, record->decapsulation_key);
    tovelsshpriv_wipe(seeds, sizeof seeds);
    if (rc != 0) {
        tovelsshpriv_mlkem_free(record);
        return -1;
    }
    *key = record;
    return 0;
}

// Null pointers are refused, but lengths cannot be checked here: ciphertext must hold 1088 bytes
// and shared_secret must have room for 32.
int tovelsshpriv_mlkem_decapsulate(const TovelSSHMlkemKey *key, const unsigned char *ciphertext,
                                   unsigned char *shared_secret) {
    if (!key || !ciphertext || !shared_secret)
        return -1;
    return tovelsshpriv_mlkem768_decaps(key->decapsulation_key, ciphertext, shared_secret);
}

void tovelsshpriv_mlkem_free(TovelSSHMlkemKey *key) {
    tovelsshpriv_wipe_free(key, sizeof(TovelSSHMlkemKey));
}

int tovelsshpriv_mlkem_encapsulate(const unsigned char *encapsulation_key, unsigned char *ciphertext,
                                   unsigned char *shared_secret) {
    // m must be fresh for each call, because the same m and key would give the same ciphertext and
    // secret again.
    unsigned char m[32];
    int rc = tovelsshpriv_random(m, sizeof m);
    if (rc == 0)
        rc = tovelsshpriv_mlkem768_encaps_internal(encapsulation_key, m, ciphertext, shared_secret);
    tovelsshpriv_wipe(m, sizeof m);
    return rc;
}

} // extern "C"
