/*
 * Computes Diffie-Hellman, NIST-curve ECDH and X25519 key agreements with OpenSSL, and encrypts
 * and decrypts AES-GCM packets in place. An agreement takes two steps: a key-pair call yields the
 * public value and the private one, then a secret call combines the private value with the peer's
 * public value. The mpint helpers move big numbers between OpenSSL and the wire buffers. The GCM
 * part carries state from packet to packet: init stores the key schedule and the first nonce, and
 * each successful call advances the nonce, so both ends must handle packets in the same order.
 */
#include "crypto_kex.h"

#include "crypto_internal.hpp"
#include "tovelssh/ssh_errors.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

using namespace tovelssh::crypto;

// Opaque to callers of the header. The record owns pkey, and curve is one of the three supported
// numbers, because the key-pair function refuses others before it makes a record.
struct TovelSSHEcdhKey {
    EVP_PKEY *pkey;
    int curve;
};

namespace {

// A null result doubles as the check for an unsupported curve number.
const char *curve_group(int curve) {
    switch (curve) {
    case TOVELSSH_CURVE_P256: return "P-256";
    case TOVELSSH_CURVE_P384: return "P-384";
    case TOVELSSH_CURVE_P521: return "P-521";
    default: return nullptr;
    }
}

} // namespace

extern "C" {

TovelSSHBignum *tovelsshpriv_bn_new(void) { return BN_new(); }

// The Diffie-Hellman exponent is released through here; a plain BN_free would leave its digits in
// freed memory.
void tovelsshpriv_bn_free(TovelSSHBignum *bn) { BN_clear_free(bn); }

int tovelsshpriv_bn_from_bin(TovelSSHBignum *bn, const unsigned char *data, size_t length) {
    // BN_bin2bn takes an int, so a larger length would turn negative or be cut short in the cast.
    if (length > INT_MAX)
        return -1;
    return BN_bin2bn(data, static_cast<int>(length), bn) ? 0 : -1;
}

int tovelsshpriv_bn_set_word(TovelSSHBignum *bn, unsigned long value) {
    return BN_set_word(bn, value) == 1 ? 0 : -1;
}

size_t tovelsshpriv_bn_bits(const TovelSSHBignum *bn) { return static_cast<size_t>(BN_num_bits(bn)); }

size_t tovelsshpriv_bn_bytes(const TovelSSHBignum *bn) { return static_cast<size_t>(BN_num_bytes(bn)); }

// BN_bn2bin writes no leading zero bytes: a 32-byte secret whose top byte is zero comes out as 31
// bytes, so a fixed-width field needs padding by the caller.
void tovelsshpriv_bn_to_bin(const TovelSSHBignum *bn, unsigned char *out) { BN_bn2bin(bn, out); }

int tovelsshpriv_wire_get_mpint_bn(TovelSSHWireReader *reader, TovelSSHBignum **bn) {
    *bn = nullptr;
    // Kept so that a failure after the mpint was read can put the reader back in front of it.
    TovelSSHWireReader saved = *reader;
    const unsigned char *magnitude;
    size_t length;
    int rc = tovelsshpriv_wire_get_mpint(reader, &magnitude, &length);
    if (rc != 0)
        return rc;
    BIGNUM *value = BN_new();
    if (!value || tovelsshpriv_bn_from_bin(value, magnitude, length) != 0) {
        // The number never reached the caller, so it is freed here; BN_free accepts the null left
        // by a failed BN_new.
        BN_free(value);
        *reader = saved;
        return LIBSSH2_ERROR_ALLOC;
    }
    *bn = value;
    return 0;
}

int tovelsshpriv_wire_put_mpint_bn(TovelSSHWireWriter *writer, const TovelSSHBignum *bn) {
    size_t length = tovelsshpriv_bn_bytes(bn);
    // Zero has a length of 0 bytes, and malloc(0) may return null, which would look like exhausted
    // memory; hence at least one byte.
    unsigned char *bytes = static_cast<unsigned char *>(std::malloc(length ? length : 1));
    if (!bytes) {
        // The writer keeps its first error, so an earlier failure is not overwritten by this one.
        if (!writer->error)
            writer->error = LIBSSH2_ERROR_ALLOC;
        return writer->error;
    }
    BN_bn2bin(bn, bytes);
    int rc = tovelsshpriv_wire_put_mpint(writer, bytes, length);
    // The number may be a secret, so its temporary copy is cleared as well as freed.
    tovelsshpriv_wipe_free(bytes, length ? length : 1);
    return rc;
}

// Must run before the other calls on a context: the key-pair function and the destructor both free
// whatever x points to.
void tovelsshpriv_dh_init(TovelSSHDhContext *dh) { dh->x = nullptr; }

// The new exponent replaces the old one only after e has been computed, so a failure leaves the
// context's x as it was. Worked range: with p = 65521, range is 65518, the draw gives 0 to 65517,
// and adding 2 gives 2 to 65519, which is p - 2.
int tovelsshpriv_dh_key_pair(TovelSSHDhContext *dh, TovelSSHBignum *e, const TovelSSHBignum *g,
                             const TovelSSHBignum *p) {
    BnCtx ctx(BN_CTX_new());
    Bn range(BN_new());
    Bn x(BN_secure_new());
    if (!ctx || !range || !x || BN_num_bits(p) < 16)
        return -1;
    // x uniform in [2, p - 2]: a random value below p - 3, plus 2.
    if (BN_sub(range.get(), p, BN_value_one()) != 1 || BN_sub_word(range.get(), 2) != 1 ||
        BN_priv_rand_range(x.get(), range.get()) != 1 || BN_add_word(x.get(), 2) != 1)
        return -1;
    // Makes BN_mod_exp take its constant-time path, so that timing does not reveal the bits of x.
    // The flag stays on the number and so also covers the later exponentiation in
    // tovelsshpriv_dh_secret.
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp(e, g, x.get(), p, ctx.get()) != 1)
        return -1;
    tovelsshpriv_bn_free(dh->x);
    dh->x = x.release();
    return 0;
}

// Needs a successful tovelsshpriv_dh_key_pair first, with the same p. The exponent stays in the
// context until the destructor runs or a new pair replaces it. With p = 23, the peer values
// accepted are 2 to 21.
int tovelsshpriv_dh_secret(TovelSSHDhContext *dh, TovelSSHBignum *secret, const TovelSSHBignum *f,
                           const TovelSSHBignum *p) {
    if (!dh->x)
        return -1;
    BnCtx ctx(BN_CTX_new());
    Bn p_minus_one(BN_dup(p));
    if (!ctx || !p_minus_one || BN_sub_word(p_minus_one.get(), 1) != 1)
        return -1;
    // A peer value of 0, 1, p - 1 or beyond would pin the secret to a known value.
    if (BN_is_negative(f) || BN_cmp(f, BN_value_one()) <= 0 || BN_cmp(f, p_minus_one.get()) >= 0)
        return -1;
    return BN_mod_exp(secret, f, dh->x, p, ctx.get()) == 1 ? 0 : -1;
}

// Leaves x null, so a second call is harmless and a later secret call is refused.
void tovelsshpriv_dh_dtor(TovelSSHDhContext *dh) {
    tovelsshpriv_bn_free(dh->x);
    dh->x = nullptr;
}

int tovelsshpriv_dh_group(int group, TovelSSHBignum *p, TovelSSHBignum *g) {
    // The OpenSSL getters fill the caller's p and return that same pointer, so result only signals
    // success and is not another object to free.
    BIGNUM *result = nullptr;
    switch (group) {
    case 1: result = BN_get_rfc2409_prime_1024(p); break;
    case 14: result = BN_get_rfc3526_prime_2048(p); break;
    case 16: result = BN_get_rfc3526_prime_4096(p); break;
    case 18: result = BN_get_rfc3526_prime_8192(p); break;
    default: return -1;
    }
    if (!result)
        return -1;
    return BN_set_word(g, 2) == 1 ? 0 : -1;
}

// On success the caller owns two things with different releases: the point belongs to the session
// allocator, the key record to tovelsshpriv_ecdh_free. On failure all three outputs stay null or
// zero.
int tovelsshpriv_ecdh_keypair(TovelSSHSession *session, int curve, TovelSSHEcdhKey **key,
                              unsigned char **public_point, size_t *public_length) {
    *key = nullptr;
    *public_point = nullptr;
    *public_length = 0;
    const char *group = curve_group(curve);
    if (!group)
        return -1;
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
    if (!pkey)
        return -1;
    size_t length = 0;
    // The first call, without a buffer, only reports the size: 65 bytes for P-256, a format byte
    // plus two 32-byte coordinates.
    if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1)
        return -1;
    auto *point = static_cast<unsigned char *>(tovelsshpriv_session_alloc(session, length));
    auto *record = static_cast<TovelSSHEcdhKey *>(std::calloc(1, sizeof(TovelSSHEcdhKey)));
    // The leading 0x04 marks the uncompressed form; another encoding is refused here because the
    // peer is to receive full coordinates.
    if (!point || !record ||
        EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, length, &length) != 1 ||
        point[0] != 0x04) {
        tovelsshpriv_session_release(session, point);
        std::free(record);
        return -1;
    }
    // Ownership moves to the record only after the last check, so until then the wrapper frees the
    // key on each early return.
    record->pkey = pkey.release();
    record->curve = curve;
    *key = record;
    *public_point = point;
    *public_length = length;
    return 0;
}

int tovelsshpriv_ecdh_shared_secret(TovelSSHSession *, TovelSSHBignum *secret, const TovelSSHEcdhKey *key,
                                    const unsigned char *peer_point, size_t peer_length) {
    // Compressed points and the one-byte encoding of the point at infinity do not start with 0x04
    // and stop here.
    if (!key || !peer_point || peer_length < 1 || peer_point[0] != 0x04)
        return -1;
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_group(key->curve), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer_point, peer_length) != 1)
        return -1;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *raw_peer = nullptr;
    // Decoding the point checks that it lies on the curve.
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw_peer, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return -1;
    Pkey peer(raw_peer);
    PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr));
    size_t length = 0;
    // The final argument 1 of the set-peer call asks OpenSSL to validate the peer key. The size
    // query must fit the buffer below: the longest x coordinate, that of P-521, takes 521 bits,
    // rounded up to 66 bytes.
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(derive.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(derive.get(), nullptr, &length) != 1 || length == 0 || length > 66)
        return -1;
    unsigned char shared[66];
    int rc = EVP_PKEY_derive(derive.get(), shared, &length) == 1 ? tovelsshpriv_bn_from_bin(secret, shared, length) : -1;
    // Runs after success and failure alike, so the raw coordinate does not stay on the stack.
    tovelsshpriv_wipe(shared, sizeof shared);
    return rc;
}

void tovelsshpriv_ecdh_free(TovelSSHEcdhKey *key) {
    if (!key)
        return;
    EVP_PKEY_free(key->pkey);
    std::free(key);
}

// The OpenSSL key object is dropped at the end; only the two raw strings survive, and
// tovelsshpriv_x25519_shared_bytes rebuilds a key from the private one.
int tovelsshpriv_x25519_keypair(TovelSSHSession *session, unsigned char **public_key, unsigned char **private_key) {
    *public_key = nullptr;
    *private_key = nullptr;
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!pkey)
        return -1;
    auto *pub = static_cast<unsigned char *>(tovelsshpriv_session_alloc(session, 32));
    auto *priv = static_cast<unsigned char *>(tovelsshpriv_session_alloc(session, 32));
    size_t pub_length = 32;
    size_t priv_length = 32;
    if (!pub || !priv || EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_length) != 1 ||
        EVP_PKEY_get_raw_private_key(pkey.get(), priv, &priv_length) != 1 || pub_length != 32 ||
        priv_length != 32) {
        tovelsshpriv_session_release(session, pub);
        // The allocation itself may have failed, in which case there are no bytes to clear and the
        // length is 0.
        tovelsshpriv_session_release_secret(session, priv, priv ? 32 : 0);
        return -1;
    }
    *public_key = pub;
    *private_key = priv;
    return 0;
}

int tovelsshpriv_x25519_shared_bytes(unsigned char *out, const unsigned char *private_key,
                                     const unsigned char *peer_public) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, 32));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, 32));
    if (!own || !peer)
        return -1;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    size_t length = 32;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), out, &length) != 1 || length != 32) {
        tovelsshpriv_wipe(out, 32);
        return -1;
    }
    // A low-order peer point gives the all-zero output, which would make the
    // shared secret known to anyone.
    unsigned char any = 0;
    // ORs all 32 bytes without stopping early, so the running time does not tell where the first
    // nonzero byte of the secret lies.
    for (int i = 0; i < 32; ++i)
        any = static_cast<unsigned char>(any | out[i]);
    return any ? 0 : -1;
}

int tovelsshpriv_x25519_shared_secret(TovelSSHBignum *secret, const unsigned char *private_key,
                                      const unsigned char *peer_public) {
    unsigned char shared[32];
    int rc = tovelsshpriv_x25519_shared_bytes(shared, private_key, peer_public);
    if (rc == 0)
        rc = tovelsshpriv_bn_from_bin(secret, shared, 32);
    tovelsshpriv_wipe(shared, sizeof shared);
    return rc;
}

// Sets up the key once; the nonce is supplied anew for each packet by tovelsshpriv_gcm_crypt.
// cipher_ctx is cleared first, so after a failed init the crypt call refuses and the free call is
// still valid.
int tovelsshpriv_gcm_init(TovelSSHGcmKey *key, const unsigned char *iv, const unsigned char *key_bytes,
                          size_t key_length) {
    key->cipher_ctx = nullptr;
    key->failed = 0;
    const EVP_CIPHER *cipher = key_length == 16 ? EVP_aes_128_gcm() : key_length == 32 ? EVP_aes_256_gcm() : nullptr;
    if (!cipher || !iv || !key_bytes)
        return -1;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return -1;
    // The order matters: the cipher is chosen first, then the nonce length, then the key. The -1
    // keeps the direction unchanged; it is set per packet.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key_bytes, nullptr, -1) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return -1;
    }
    std::memcpy(key->nonce, iv, 12);
    key->cipher_ctx = ctx;
    return 0;
}

// Both directions use one layout but count length differently. For a 32-byte body, encrypting
// takes length 36 and decrypting takes 32; either way the body starts at offset 4 and the tag at
// offset 36. The buffer must therefore have room for 16 bytes after the body. A refusal with -1
// leaves the key and its nonce untouched.
int tovelsshpriv_gcm_crypt(TovelSSHGcmKey *key, unsigned char *buffer, size_t length, bool encrypt) {
    auto *ctx = static_cast<EVP_CIPHER_CTX *>(key->cipher_ctx);
    if (!ctx || key->failed || !buffer || (encrypt && length < 4))
        return -1;
    size_t body = encrypt ? length - 4 : length;
    if (body > INT_MAX - 16 || length > UINT32_MAX)
        return -1;
    unsigned char *data = buffer + 4;
    unsigned char *tag = buffer + 4 + body;
    int written = 0;
    int final_written = 0;
    // Giving a nonce but no key restarts the cipher with the stored key schedule. The update with
    // a null output feeds the 4-byte length field in as authenticated data only, which must come
    // before the body.
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, key->nonce, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &written, buffer, 4) == 1 &&
              (body == 0 || EVP_CipherUpdate(ctx, data, &written, data, static_cast<int>(body)) == 1) &&
              (body == 0 || static_cast<size_t>(written) == body);
    // When decrypting, the expected tag must be in place before the final call, since that is
    // where it is compared; when encrypting, the tag exists only after it.
    if (ok && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, data + body, &final_written) == 1 && final_written == 0;
    if (ok && encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    if (!ok) {
        // The body was decrypted in place before the tag was compared, so on a mismatch the
        // unauthenticated plaintext is erased.
        key->failed = 1;
        if (!encrypt)
            tovelsshpriv_wipe(data, body);
        return LIBSSH2_ERROR_DECRYPT;
    }
    // Next invocation: the counter field counts up big-endian; once it wraps the
    // key is spent, so that no nonce is ever used twice.
    for (int i = 11; i >= 4; --i)
        if (++key->nonce[i] != 0)
            return 0;
    // Reached only when all eight counter bytes rolled over to zero. The packet just handled still
    // counts as a success; the next call is refused. Normally the loop ends early: a counter
    // ending in 00 FF becomes 01 00.
    key->failed = 1;
    return 0;
}

void tovelsshpriv_gcm_free(TovelSSHGcmKey *key) {
    if (key->cipher_ctx)
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(key->cipher_ctx));
    // Clears the nonce and also nulls cipher_ctx, so freeing again does nothing.
    tovelsshpriv_wipe(key, sizeof *key);
}

} // extern "C"
