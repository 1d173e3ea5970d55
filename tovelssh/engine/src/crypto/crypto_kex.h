/* Key-exchange primitives: big numbers, finite-field Diffie-Hellman, ECDH on
 * the NIST curves, X25519, and AES-GCM packet protection. Private values are
 * wiped when they are released. */
#ifndef TOVELSSH_CRYPTO_KEX_H
#define TOVELSSH_CRYPTO_KEX_H

#include "transport/session_record.h"
#include "transport/wire_buffer.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Big numbers are OpenSSL's BIGNUM. */
typedef struct bignum_st TovelSSHBignum;

TovelSSHBignum *tovelsshpriv_bn_new(void);
/* Clears and frees (NULL is accepted). */
void tovelsshpriv_bn_free(TovelSSHBignum *bn);
/* Sets bn to the unsigned big-endian number: 0 or -1. */
int tovelsshpriv_bn_from_bin(TovelSSHBignum *bn, const unsigned char *data, size_t length);
int tovelsshpriv_bn_set_word(TovelSSHBignum *bn, unsigned long value);
size_t tovelsshpriv_bn_bits(const TovelSSHBignum *bn);
size_t tovelsshpriv_bn_bytes(const TovelSSHBignum *bn);
/* Writes the unsigned big-endian form, exactly tovelsshpriv_bn_bytes long. */
void tovelsshpriv_bn_to_bin(const TovelSSHBignum *bn, unsigned char *out);
/* Reads an mpint into a new big number (*bn is NULL on failure): 0 or LIBSSH2_ERROR_*. */
int tovelsshpriv_wire_get_mpint_bn(TovelSSHWireReader *reader, TovelSSHBignum **bn);
/* Writes bn as an mpint. */
int tovelsshpriv_wire_put_mpint_bn(TovelSSHWireWriter *writer, const TovelSSHBignum *bn);

/* Diffie-Hellman over a prime field: the private exponent x of one exchange. */
typedef struct TovelSSHDhContext {
    TovelSSHBignum *x;
} TovelSSHDhContext;

void tovelsshpriv_dh_init(TovelSSHDhContext *dh);
/* Chooses x uniformly in [2, p - 2] and sets e = g^x mod p: 0 or -1. */
int tovelsshpriv_dh_key_pair(TovelSSHDhContext *dh, TovelSSHBignum *e, const TovelSSHBignum *g,
                             const TovelSSHBignum *p);
/* secret = f^x mod p, after checking 1 < f < p - 1: 0 or -1. */
int tovelsshpriv_dh_secret(TovelSSHDhContext *dh, TovelSSHBignum *secret, const TovelSSHBignum *f,
                           const TovelSSHBignum *p);
void tovelsshpriv_dh_dtor(TovelSSHDhContext *dh);
/* The published groups of the fixed-group methods: 1 (RFC 2409 Oakley group 2),
 * 14, 16, 18 (RFC 3526). Sets p and g = 2: 0 or -1. */
int tovelsshpriv_dh_group(int group, TovelSSHBignum *p, TovelSSHBignum *g);

/* ECDH on NIST P-256 (0), P-384 (1), P-521 (2). */
#define TOVELSSH_CURVE_P256 0
#define TOVELSSH_CURVE_P384 1
#define TOVELSSH_CURVE_P521 2

typedef struct TovelSSHEcdhKey TovelSSHEcdhKey;

/* A fresh key pair and its public point in uncompressed form (session
 * allocator). 0 or -1. */
int tovelsshpriv_ecdh_keypair(TovelSSHSession *session, int curve, TovelSSHEcdhKey **key,
                              unsigned char **public_point, size_t *public_length);
/* The shared secret (the x coordinate) with the peer's uncompressed point, which
 * must lie on the curve. 0 or -1. */
int tovelsshpriv_ecdh_shared_secret(TovelSSHSession *session, TovelSSHBignum *secret,
                                    const TovelSSHEcdhKey *key, const unsigned char *peer_point,
                                    size_t peer_length);
void tovelsshpriv_ecdh_free(TovelSSHEcdhKey *key);

/* X25519 (RFC 7748). Both keys are 32-byte strings in RFC 7748 byte order,
 * each in its own allocation of the session allocator; the private one is wiped
 * by whoever releases it. 0, or -1 with nothing allocated. */
int tovelsshpriv_x25519_keypair(TovelSSHSession *session, unsigned char **public_key, unsigned char **private_key);
/* The shared secret as the unsigned big-endian number of the 32-byte RFC 7748
 * output (its 32-byte big-endian form is the output itself). An all-zero output
 * fails. 0 or -1. */
int tovelsshpriv_x25519_shared_secret(TovelSSHBignum *secret, const unsigned char *private_key,
                                      const unsigned char *peer_public);
/* The same into a 32-byte buffer (wiped by the caller). */
int tovelsshpriv_x25519_shared_bytes(unsigned char *out, const unsigned char *private_key,
                                     const unsigned char *peer_public);

/* AES-GCM packet protection (RFC 5647 as SSH uses it). */
typedef struct TovelSSHGcmKey {
    void *cipher_ctx;         /* EVP_CIPHER_CTX with the key schedule */
    unsigned char nonce[12];  /* 4-byte fixed field, 8-byte invocation counter (big-endian) */
    int failed;               /* set after a failure or once the counter wrapped; nothing succeeds afterwards */
} TovelSSHGcmKey;

/* Key of 16 or 32 bytes; the nonce is the first 12 bytes of iv. 0 or -1. */
int tovelsshpriv_gcm_init(TovelSSHGcmKey *key, const unsigned char *iv, const unsigned char *key_bytes,
                          size_t key_length);
/* Encrypt: length counts the 4-byte length field, which is authenticated in
 * clear; bytes 4..length are encrypted in place and the 16-byte tag is written
 * at offset length. Decrypt: length counts the ciphertext after the length
 * field; the tag follows it; on success the plaintext is where the
 * ciphertext was, after the length field. 0, -1 (refused) or LIBSSH2_ERROR_DECRYPT (failed; the key is
 * unusable afterwards and a failed decryption zeroes the ciphertext). */
int tovelsshpriv_gcm_crypt(TovelSSHGcmKey *key, unsigned char *buffer, size_t length, bool encrypt);
void tovelsshpriv_gcm_free(TovelSSHGcmKey *key);

#ifdef __cplusplus
}
#endif

#endif
