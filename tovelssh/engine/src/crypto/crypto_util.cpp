/*
 * Wraps OpenSSL's digests, HMAC and random source behind plain C calls, and adds Base64,
 * constant-time comparison and memory clearing. Hashing and HMAC rest on one table of algorithm
 * objects, which is filled on first use and then shared, read-only, by the whole process. One-shot
 * hashing needs no state, while incremental hashing goes through init, updates and final, with the
 * OpenSSL context held in the caller's structure. Failures are reported through return values, and
 * the size and name lookups answer an unknown algorithm number with 0 or null.
 */
#include "crypto_util.h"
#include "crypto_internal.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace tovelssh::crypto {

namespace {

// A member stays null when OpenSSL cannot supply that algorithm; tovelsshpriv_crypto_init turns
// this into a failed start.
struct DigestCache {
    EVP_MD *sha1 = nullptr;
    EVP_MD *sha256 = nullptr;
    EVP_MD *sha384 = nullptr;
    EVP_MD *sha512 = nullptr;
    EVP_MD *sha3_256 = nullptr;
    EVP_MD *sha3_512 = nullptr;
    EVP_MD *shake128 = nullptr;
    EVP_MD *shake256 = nullptr;
    EVP_MAC *hmac = nullptr;
};

// Fetched once: implicit fetches on every call cost a lock and a lookup each,
// which shows in per-packet MACs and in ML-KEM's many SHAKE calls. The objects
// live for the whole process.
const DigestCache &digests() {
    // C++ runs the initializer of a local static exactly once, even when several threads arrive
    // together, so no lock is needed here. A failed fetch is remembered too: it is not tried again
    // later.
    static const DigestCache cache = [] {
        DigestCache c;
        c.sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        c.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        c.sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
        c.sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
        c.sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
        c.sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
        c.shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
        c.shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
        c.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        return c;
    }();
    return cache;
}

} // namespace

// The result is borrowed from the process-wide table and must not be freed. Null means either an
// unknown number or an algorithm that could not be fetched.
const EVP_MD *digest(int algorithm) {
    const DigestCache &c = digests();
    switch (algorithm) {
    case TOVELSSH_HASH_SHA1: return c.sha1;
    case TOVELSSH_HASH_SHA256: return c.sha256;
    case TOVELSSH_HASH_SHA384: return c.sha384;
    case TOVELSSH_HASH_SHA512: return c.sha512;
    default: return nullptr;
    }
}

// The name is for interfaces that select a digest by string, such as the HMAC parameters below; it
// does not show whether the digest was fetched.
const char *digest_name(int algorithm) {
    switch (algorithm) {
    case TOVELSSH_HASH_SHA1: return "SHA1";
    case TOVELSSH_HASH_SHA256: return "SHA256";
    case TOVELSSH_HASH_SHA384: return "SHA384";
    case TOVELSSH_HASH_SHA512: return "SHA512";
    default: return nullptr;
    }
}

const EVP_MD *sha3_256() { return digests().sha3_256; }
const EVP_MD *sha3_512() { return digests().sha3_512; }
const EVP_MD *shake128() { return digests().shake128; }
const EVP_MD *shake256() { return digests().shake256; }
EVP_MAC *hmac() { return digests().hmac; }

} // namespace tovelssh::crypto

using namespace tovelssh::crypto;

extern "C" {

// The outcome is computed once and repeated on later calls, so calling it again is cheap but
// cannot recover from a first failure. One missing algorithm is enough for false.
bool tovelsshpriv_crypto_init(void) {
    static bool ok = [] {
        if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1)
            return false;
        const DigestCache &c = digests();
        return c.sha1 && c.sha256 && c.sha384 && c.sha512 && c.sha3_256 && c.sha3_512 &&
               c.shake128 && c.shake256 && c.hmac;
    }();
    return ok;
}

// Acts on the calling thread only, so it has to run on the thread that is finished with OpenSSL,
// not on another one on its behalf.
void tovelsshpriv_crypto_thread_release(void) { OPENSSL_thread_stop(); }

int tovelsshpriv_random(void *buffer, size_t length) {
    if (length == 0)
        return 0;
    // RAND_bytes takes an int count, so a request above 2147483647 bytes is refused rather than
    // cut short.
    if (length > INT32_MAX)
        return -1;
    return RAND_bytes(static_cast<unsigned char *>(buffer), static_cast<int>(length)) == 1 ? 0 : -1;
}

// Also the number of bytes that the hash and HMAC calls write to out, so callers can size buffers
// with it.
size_t tovelsshpriv_hash_size(int algorithm) {
    switch (algorithm) {
    case TOVELSSH_HASH_SHA1: return 20;
    case TOVELSSH_HASH_SHA256: return 32;
    case TOVELSSH_HASH_SHA384: return 48;
    case TOVELSSH_HASH_SHA512: return 64;
    default: return 0;
    }
}

int tovelsshpriv_hash(int algorithm, const void *data, size_t length, unsigned char *out) {
    const EVP_MD *md = digest(algorithm);
    if (!md)
        return -1;
    return EVP_Digest(data, length, out, nullptr, md, nullptr) == 1 ? 0 : -1;
}

// Overwrites md_ctx without looking at it, which lets an uninitialized structure be passed; a
// context still in use must be finished or freed first. After a failure md_ctx is null, so update
// and final return -1.
int tovelsshpriv_hash_init(TovelSSHHashContext *context, int algorithm) {
    context->md_ctx = nullptr;
    context->algorithm = algorithm;
    const EVP_MD *md = digest(algorithm);
    if (!md)
        return -1;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return -1;
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    context->md_ctx = ctx;
    return 0;
}

int tovelsshpriv_hash_update(TovelSSHHashContext *context, const void *data, size_t length) {
    if (!context->md_ctx)
        return -1;
    // Empty input succeeds without reaching OpenSSL, so data may be null then.
    if (length == 0)
        return 0;
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context->md_ctx), data, length) == 1 ? 0 : -1;
}

int tovelsshpriv_hash_final(TovelSSHHashContext *context, unsigned char *out) {
    if (!context->md_ctx)
        return -1;
    int rc = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context->md_ctx), out, nullptr) == 1 ? 0 : -1;
    // The context is released whether or not the digest was produced; further updates return -1
    // until the next init.
    tovelsshpriv_hash_free(context);
    return rc;
}

void tovelsshpriv_hash_free(TovelSSHHashContext *context) {
    if (context->md_ctx)
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context->md_ctx));
    context->md_ctx = nullptr;
}

// Authenticates up to three parts as if they were joined, so a caller need not copy them together
// first. No separator is added: "ab" and "c" give the same result as "a" and "bc".
int tovelsshpriv_hmac(int algorithm, const void *key, size_t key_length, const void *part1,
                      size_t length1, const void *part2, size_t length2, const void *part3,
                      size_t length3, unsigned char *out) {
    const char *name = digest_name(algorithm);
    if (!name || !hmac())
        return -1;
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(hmac());
    if (!ctx)
        return -1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(name), 0),
        OSSL_PARAM_construct_end()};
    size_t written = 0;
    // OpenSSL treats a null key pointer as no key given, not as an empty key, so a zero-length key
    // is passed as a valid pointer with length 0.
    static const unsigned char empty_key = 0;
    bool ok = EVP_MAC_init(ctx, key_length ? static_cast<const unsigned char *>(key) : &empty_key,
                           key_length, params) == 1;
    const void *parts[3] = {part1, part2, part3};
    size_t lengths[3] = {length1, length2, length3};
    for (int i = 0; ok && i < 3; ++i)
        if (parts[i] && lengths[i])
            ok = EVP_MAC_update(ctx, static_cast<const unsigned char *>(parts[i]), lengths[i]) == 1;
    // The limit given to the final call is the largest digest size, so out must be able to take
    // the digest chosen. The length check catches a result of unexpected size.
    ok = ok && EVP_MAC_final(ctx, out, &written, TOVELSSH_HASH_MAX_SIZE) == 1 &&
         written == tovelsshpriv_hash_size(algorithm);
    EVP_MAC_CTX_free(ctx);
    return ok ? 0 : -1;
}

// Maps a character to its 6-bit value: 'A' is 0, 'a' is 26, '0' is 52. The -1 also covers '=' and
// whitespace, which the decoder handles before it calls this.
static int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict decoder that skips blanks and line breaks but demands complete groups of four. On success
// the caller owns a malloc buffer, which is non-null even for empty text. Running out of memory
// gives -6, bad text -1.
int tovelsshpriv_base64_decode(const char *text, size_t length, unsigned char **out,
                               size_t *out_length) {
    *out = nullptr;
    *out_length = 0;
    // Four characters yield at most three bytes; the extra 3 cover the rounded-down division and
    // keep the size above zero.
    unsigned char *result = static_cast<unsigned char *>(std::malloc(length / 4 * 3 + 3));
    if (!result)
        return -6;
    size_t produced = 0;
    uint32_t group = 0;
    int count = 0;   // characters in the current group
    int padding = 0; // "=" seen
    bool ok = true;
    for (size_t i = 0; i < length && ok; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            // Padding only completes a group of two or three characters.
            if (count < 2) { ok = false; break; }
            ++padding;
            ++count;
            if (count == 4) {
                // Bits left over after the last whole byte must be zero, so that each byte string
                // has a single final group. "TQ==" holds 1232, whose low four bits are 0, and 1232
                // >> 4 is 77, 'M'; "TR==" holds 1233 and is rejected.
                if (padding == 2 && (group & 0xF) != 0) ok = false;
                if (padding == 1 && (group & 0x3) != 0) ok = false;
                if (padding == 2) result[produced++] = static_cast<unsigned char>(group >> 4);
                // Three characters hold 18 bits, two bytes plus two spare bits: "TWE=" gives
                // 79236, and shifting by 10 and by 2 yields 'M' and 'a'.
                if (padding == 1) {
                    result[produced++] = static_cast<unsigned char>(group >> 10);
                    result[produced++] = static_cast<unsigned char>(group >> 2);
                }
                count = 0;
                group = 0;
            }
            continue;
        }
        int v = base64_value(c);
        // padding is never reset, so data after a '=' fails, both within the group ("TQ=x") and
        // after it.
        if (v < 0 || padding) { ok = false; break; }
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            result[produced++] = static_cast<unsigned char>(group >> 16);
            result[produced++] = static_cast<unsigned char>(group >> 8);
            result[produced++] = static_cast<unsigned char>(group);
            count = 0;
            group = 0;
        }
    }
    // A group left open at the end is an error, so unpadded text such as "TWE" is refused.
    if (count != 0)
        ok = false;
    if (!ok) {
        // The bytes decoded so far may belong to a secret, so the whole buffer is cleared, by the
        // same size formula as its allocation.
        tovelsshpriv_wipe_free(result, length / 4 * 3 + 3);
        return -1;
    }
    *out = result;
    *out_length = produced;
    return 0;
}

// out needs four characters for each started group of three bytes, plus the terminator: 5 bytes
// become 8 characters with padding, or 7 without, and need a buffer of 9 or 8. The returned length
// leaves out the terminator.
size_t tovelsshpriv_base64_encode(const void *data, size_t length, bool pad, char *out) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *in = static_cast<const unsigned char *>(data);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = alphabet[v >> 18];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    // The one or two bytes left over are placed at the top of the 24-bit value, so the unused low
    // bits come out as zero, as the decoder demands.
    if (length - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        out[o++] = alphabet[v >> 18];
        out[o++] = alphabet[(v >> 12) & 63];
        if (pad) { out[o++] = '='; out[o++] = '='; }
    } else if (length - i == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out[o++] = alphabet[v >> 18];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        if (pad) out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}

// CRYPTO_memcmp takes time that depends on the length, not on where the bytes differ, so a wrong
// MAC cannot be guessed byte by byte from timing.
bool tovelsshpriv_ct_equal(const void *a, const void *b, size_t length) {
    return length == 0 || CRYPTO_memcmp(a, b, length) == 0;
}

// OPENSSL_cleanse is used because a compiler may drop a memset on memory that is not read again.
void tovelsshpriv_wipe(void *buffer, size_t length) {
    if (buffer && length)
        OPENSSL_cleanse(buffer, length);
}

// Only for memory from malloc, since it ends in free; length must not exceed the allocation.
void tovelsshpriv_wipe_free(void *buffer, size_t length) {
    if (!buffer)
        return;
    OPENSSL_cleanse(buffer, length);
    std::free(buffer);
}

} // extern "C"
