/* Small cryptographic helpers of the SSH engine on OpenSSL libcrypto: process
 * start-up, random bytes, hashes, HMAC, base64, constant-time comparison and
 * wiping. Every secret-bearing buffer that the engine releases goes through
 * tovelsshpriv_wipe first. */
#ifndef TOVELSSH_CRYPTO_UTIL_H
#define TOVELSSH_CRYPTO_UTIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hash algorithms, numbered as the key-exchange methods name them. */
enum {
    TOVELSSH_HASH_SHA1 = 1,
    TOVELSSH_HASH_SHA256 = 256,
    TOVELSSH_HASH_SHA384 = 384,
    TOVELSSH_HASH_SHA512 = 512
};
#define TOVELSSH_HASH_MAX_SIZE 64

/* Loads libcrypto's algorithms once per process; false when that failed. */
bool tovelsshpriv_crypto_init(void);

/* Frees what libcrypto keeps for the calling thread (its error queue and
 * random generators); made again if the thread uses libcrypto later. */
void tovelsshpriv_crypto_thread_release(void);

/* Fills buffer with cryptographically strong random bytes: 0, or -1. */
int tovelsshpriv_random(void *buffer, size_t length);

/* Digest size in bytes of a TOVELSSH_HASH_* value, 0 for an unknown one. */
size_t tovelsshpriv_hash_size(int algorithm);

/* One-shot digest into out (tovelsshpriv_hash_size bytes): 0, or -1. */
int tovelsshpriv_hash(int algorithm, const void *data, size_t length, unsigned char *out);

/* Incremental digest. Contexts are released with tovelsshpriv_hash_free. */
typedef struct TovelSSHHashContext {
    void *md_ctx; /* EVP_MD_CTX */
    int algorithm;
} TovelSSHHashContext;

int tovelsshpriv_hash_init(TovelSSHHashContext *context, int algorithm);
int tovelsshpriv_hash_update(TovelSSHHashContext *context, const void *data, size_t length);
/* Writes the digest and releases the context; 0 or -1. */
int tovelsshpriv_hash_final(TovelSSHHashContext *context, unsigned char *out);
void tovelsshpriv_hash_free(TovelSSHHashContext *context);

/* HMAC of the concatenation of up to three parts (NULL parts are skipped).
 * out receives tovelsshpriv_hash_size bytes. 0 or -1. */
int tovelsshpriv_hmac(int algorithm, const void *key, size_t key_length, const void *part1,
                      size_t length1, const void *part2, size_t length2, const void *part3,
                      size_t length3, unsigned char *out);

/* Decodes standard base64 (RFC 4648, "=" padding required for incomplete
 * groups). Spaces, tabs, CR and LF are skipped; any other character outside
 * the alphabet, misplaced padding or non-zero trailing bits fail. The result is
 * malloc'd; the caller wipes and frees it. 0, -1 (malformed) or -6 (memory). */
int tovelsshpriv_base64_decode(const char *text, size_t length, unsigned char **out,
                               size_t *out_length);

/* Encodes standard base64 into out (capacity at least 4 * ceil(length / 3) + 1),
 * NUL-terminated, with or without "=" padding. Returns the text length. */
size_t tovelsshpriv_base64_encode(const void *data, size_t length, bool pad, char *out);

/* Constant-time equality of two byte ranges of the same length. */
bool tovelsshpriv_ct_equal(const void *a, const void *b, size_t length);

/* Overwrites memory with zeros in a way the compiler cannot drop. */
void tovelsshpriv_wipe(void *buffer, size_t length);

/* Wipes length bytes and frees the allocation (NULL is accepted). */
void tovelsshpriv_wipe_free(void *buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif
