/* Private keys of the SSH engine: the readers that turn key text into keys for
 * signing (unencrypted OpenSSH-format RSA and ECDSA P-256/384/521 keys and PEM
 * PKCS#1 RSA keys), public key blobs, and SSH signatures. Errors are recorded on
 * the given session (its last error) with the texts users see. */
#ifndef TOVELSSH_KEY_PRIVATE_H
#define TOVELSSH_KEY_PRIVATE_H

#include "transport/session_record.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kind of a key: RSA, or the ECDSA curve index. */
#define TOVELSSH_KEY_RSA (-1)
#define TOVELSSH_KEY_ECDSA_P256 0
#define TOVELSSH_KEY_ECDSA_P384 1
#define TOVELSSH_KEY_ECDSA_P521 2

/* Largest key text or file the readers take. */
#define TOVELSSH_KEY_TEXT_MAX 1048576u

/* A key: private (from a key file) or public only (from a blob). */
typedef struct TovelSSHKey {
    void *pkey; /* EVP_PKEY */
    int kind;
    bool has_private;
} TovelSSHKey;

void tovelsshpriv_key_free(TovelSSHKey *key);

/* Reads an "openssh-key-v1" text. On success: the key, its kind and a copy of
 * its public key blob (session allocator; the caller frees it). 0, or
 * LIBSSH2_ERROR_FILE / LIBSSH2_ERROR_METHOD_NOT_SUPPORTED / LIBSSH2_ERROR_ALLOC. */
int tovelsshpriv_openssh_key_read(TovelSSHSession *session, const char *text, size_t length, TovelSSHKey **key,
                                  int *kind, unsigned char **public_blob, size_t *public_blob_length);

/* RSA key from text: PEM PKCS#1 when the text begins with its BEGIN line, else
 * the OpenSSH reader. 0, -1 (PEM unreadable), LIBSSH2_ERROR_FILE (not an RSA
 * key) or the reader's error. */
int tovelsshpriv_rsa_from_memory(TovelSSHKey **key, TovelSSHSession *session, const char *text, size_t length);
/* ECDSA key from OpenSSH text: 0, LIBSSH2_ERROR_FILE (not an ECDSA key) or the reader's error. */
int tovelsshpriv_ecdsa_from_memory(TovelSSHKey **key, TovelSSHSession *session, const char *text, size_t length);

/* Reads a key file of less than 1 MiB into *buffer (malloc'd; the caller wipes
 * and frees it). 0, LIBSSH2_ERROR_FILE or LIBSSH2_ERROR_ALLOC. */
int tovelsshpriv_key_file_read(TovelSSHSession *session, const char *path, char **buffer, size_t *length);
/* The memory readers applied to a file; the passphrase is ignored. */
int tovelsshpriv_rsa_from_file(TovelSSHKey **key, TovelSSHSession *session, const char *path, const char *passphrase);
int tovelsshpriv_ecdsa_from_file(TovelSSHKey **key, TovelSSHSession *session, const char *path, const char *passphrase);

/* The public key of a private-key text: its key type name (NUL-terminated) and
 * public key blob, both from the session allocator. 0, -1, LIBSSH2_ERROR_ALLOC
 * or the reader's error. */
int tovelsshpriv_public_key_from_private(TovelSSHSession *session, char **method, size_t *method_length,
                                         unsigned char **public_blob, size_t *public_blob_length,
                                         const char *text, size_t length);

/* A public key from a blob: "ssh-rsa", "ecdsa-sha2-nistp256/384/521", or their
 * "-cert-v01@openssh.com" forms (the key inside the certificate). expected_type,
 * when not NULL, is the type the blob must carry. 0 or -1. */
int tovelsshpriv_key_from_blob(const unsigned char *blob, size_t length, const char *expected_type,
                               TovelSSHKey **key);

/* The public key blob of a key ("ssh-rsa" or "ecdsa-sha2-nistp*"), malloc'd. 0 or -1. */
int tovelsshpriv_key_public_blob(const TovelSSHKey *key, unsigned char **blob, size_t *length);

/* Signs data with hash (TOVELSSH_HASH_*). RSA gives the PKCS#1 v1.5 signature
 * (modulus length); ECDSA gives mpint r || mpint s. Session allocator. 0 or -1. */
int tovelsshpriv_key_sign(TovelSSHSession *session, const TovelSSHKey *key, int hash, const unsigned char *data,
                          size_t data_length, unsigned char **signature, size_t *signature_length);
/* Verifies a raw signature in the form tovelsshpriv_key_sign produces. 0 or -1. */
int tovelsshpriv_key_verify(const TovelSSHKey *key, int hash, const unsigned char *signature,
                            size_t signature_length, const unsigned char *data, size_t data_length);

#ifdef __cplusplus
}
#endif

#endif
