/* ML-KEM-768 (FIPS 203) on OpenSSL's SHA3-256, SHA3-512, SHAKE-128 and
 * SHAKE-256. Operations on secret data (noise sampling, decryption, the
 * re-encryption check and the choice of the implicit-rejection key) run in
 * constant time. */
#ifndef TOVELSSH_MLKEM_H
#define TOVELSSH_MLKEM_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_MLKEM768_EK_BYTES 1184
#define TOVELSSH_MLKEM768_DK_BYTES 2400
#define TOVELSSH_MLKEM768_CT_BYTES 1088
#define TOVELSSH_MLKEM_SS_BYTES 32
#define TOVELSSH_MLKEM_SEED_BYTES 32

/* A key pair of one key exchange; the decapsulation key is wiped on release. */
typedef struct TovelSSHMlkemKey {
    unsigned char decapsulation_key[TOVELSSH_MLKEM768_DK_BYTES];
} TovelSSHMlkemKey;

/* True when ML-KEM-768 can be used (its hash functions are present). */
bool tovelsshpriv_mlkem_available(void);

/* A fresh key pair: the key record and the 1184-byte encapsulation key. 0 or -1. */
int tovelsshpriv_mlkem_keypair(TovelSSHMlkemKey **key, unsigned char *encapsulation_key);

/* The 32-byte shared secret of a 1088-byte ciphertext (implicit rejection: a
 * bad ciphertext yields a pseudo-random secret, not an error). 0 or -1. */
int tovelsshpriv_mlkem_decapsulate(const TovelSSHMlkemKey *key, const unsigned char *ciphertext,
                                   unsigned char *shared_secret);

/* Wipes and releases the record; NULL is accepted. */
void tovelsshpriv_mlkem_free(TovelSSHMlkemKey *key);

/* Encapsulation to a peer's key: the ciphertext and shared secret. -1 for a key
 * whose coefficients are not reduced modulo q, or on failure. */
int tovelsshpriv_mlkem_encapsulate(const unsigned char *encapsulation_key, unsigned char *ciphertext,
                                   unsigned char *shared_secret);

/* The deterministic algorithms behind the above (FIPS 203 ML-KEM.KeyGen_internal,
 * Encaps_internal and Decaps with its input checks), for known-answer tests. */
int tovelsshpriv_mlkem768_keygen_internal(const unsigned char d[32], const unsigned char z[32],
                                          unsigned char *encapsulation_key, unsigned char *decapsulation_key);
int tovelsshpriv_mlkem768_encaps_internal(const unsigned char *encapsulation_key, const unsigned char m[32],
                                          unsigned char *ciphertext, unsigned char *shared_secret);
int tovelsshpriv_mlkem768_decaps(const unsigned char *decapsulation_key, const unsigned char *ciphertext,
                                 unsigned char *shared_secret);

#ifdef __cplusplus
}
#endif

#endif
