/* The cipher, MAC, compression and host-key methods of the SSH engine. Each
 * method is a constant record with its sizes, flags and functions; the tables
 * list them in the order the engine prefers them. The key state that a method
 * creates lives behind the void* "abstract" slot that the caller keeps (one per
 * direction for ciphers, MACs and compressors; one per key for host keys). */
#ifndef TOVELSSH_METHOD_TABLES_H
#define TOVELSSH_METHOD_TABLES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHSession TovelSSHSession;

/* Cipher flags. */
#define TOVELSSH_CIPHER_INTEGRATED_MAC 0x1 /* brings its own authentication; no MAC is negotiated */
#define TOVELSSH_CIPHER_FULL_PACKET 0x2    /* needs the whole packet in one call */
#define TOVELSSH_CIPHER_LENGTH_AAD 0x4     /* the packet length stays clear and is authenticated */

/* Block markers of crypt calls for block ciphers. */
#define TOVELSSH_CRYPT_MIDDLE 0
#define TOVELSSH_CRYPT_FIRST 1
#define TOVELSSH_CRYPT_LAST 2

typedef struct TovelSSHCipherMethod {
    const char *name;
    int block_size;
    int iv_length;
    int key_length;
    int flags;
    int tag_length; /* 16 for AES-GCM, 0 otherwise */
    /* Creates the direction's key state: 0 or -1. */
    int (*init)(TovelSSHSession *session, const struct TovelSSHCipherMethod *method,
                const unsigned char *iv, const unsigned char *key, bool encrypt, void **abstract);
    /* Block ciphers: transforms length bytes (a multiple of the block size) in
     * place. Full-packet ciphers (AES-GCM): encrypt takes the whole packet with
     * its 4-byte length field in length and writes the tag after it; decrypt
     * takes the ciphertext length after the length field, checks the tag that
     * follows it and moves the plaintext to the start of the buffer. 0 on
     * success, -1 when refused (the key is unusable), LIBSSH2_ERROR_DECRYPT when
     * the operation failed. */
    int (*crypt)(TovelSSHSession *session, uint32_t sequence, unsigned char *buffer, size_t length,
                 void **abstract, int marker);
    /* Full-packet ciphers: the packet length from the first bytes received
     * (at least 4). 0 or LIBSSH2_ERROR_*; NULL for block ciphers. */
    int (*packet_length)(TovelSSHSession *session, uint32_t sequence, const unsigned char *data,
                         size_t available, uint32_t *length, void **abstract);
    void (*dtor)(TovelSSHSession *session, void **abstract);
} TovelSSHCipherMethod;

typedef struct TovelSSHMacMethod {
    const char *name;
    int mac_length;  /* bytes on the wire (12 for hmac-sha1-96) */
    int key_length;
    bool encrypt_then_mac;
    int (*init)(TovelSSHSession *session, const unsigned char *key, void **abstract);
    /* out receives mac_length bytes of HMAC(key, sequence || packet || extra). */
    int (*hash)(TovelSSHSession *session, unsigned char *out, uint32_t sequence,
                const unsigned char *packet, size_t packet_length, const unsigned char *extra,
                size_t extra_length, void **abstract);
    void (*dtor)(TovelSSHSession *session, void **abstract);
} TovelSSHMacMethod;

typedef struct TovelSSHCompMethod {
    const char *name;
    bool compresses;
    bool during_authentication;
    int (*init)(TovelSSHSession *session, bool compress, void **abstract);
    /* Both return 0 or LIBSSH2_ERROR_*; unused by the "none" method. */
    int (*compress)(TovelSSHSession *session, unsigned char *dest, size_t *dest_length,
                    const unsigned char *src, size_t src_length, void **abstract);
    int (*decompress)(TovelSSHSession *session, unsigned char **dest, size_t *dest_length,
                      size_t limit, const unsigned char *src, size_t src_length, void **abstract);
    void (*dtor)(TovelSSHSession *session, bool compress, void **abstract);
} TovelSSHCompMethod;

typedef struct TovelSSHHostKeyMethod {
    const char *name;
    const char *signature_name; /* name inside signature blobs */
    const char *key_type;       /* key type at the head of the public key blob */
    int hash;                   /* TOVELSSH_HASH_* of the signature */
    /* Public key from a host-key blob (the server's K_S or a user key). */
    int (*init)(TovelSSHSession *session, const unsigned char *blob, size_t blob_length, void **abstract);
    /* Private key from key-file text; the passphrase is ignored (encrypted keys are refused). */
    int (*init_private_memory)(TovelSSHSession *session, const char *text, size_t length,
                               const char *passphrase, void **abstract);
    int (*init_private_file)(TovelSSHSession *session, const char *path, const char *passphrase,
                             void **abstract);
    /* Verifies a signature blob (string name, string signature) over data. 0 or -1. */
    int (*sig_verify)(TovelSSHSession *session, const unsigned char *signature, size_t signature_length,
                      const unsigned char *data, size_t data_length, void **abstract);
    /* Signs data in one piece; *signature (session allocator) is the raw
     * signature that goes inside the signature blob's second string. 0 or -1. */
    int (*sign)(TovelSSHSession *session, unsigned char **signature, size_t *signature_length,
                const unsigned char *data, size_t data_length, void **abstract);
    void (*dtor)(TovelSSHSession *session, void **abstract);
} TovelSSHHostKeyMethod;

/* NULL-terminated tables in preference order. */
const TovelSSHCipherMethod *const *tovelsshpriv_cipher_methods(void);
const TovelSSHMacMethod *const *tovelsshpriv_mac_methods(void);
const TovelSSHCompMethod *const *tovelsshpriv_comp_methods(void);
const TovelSSHHostKeyMethod *const *tovelsshpriv_hostkey_methods(void);

/* Look-ups by exact name; NULL when unknown. */
const TovelSSHCipherMethod *tovelsshpriv_cipher_method_find(const char *name, size_t length);
const TovelSSHMacMethod *tovelsshpriv_mac_method_find(const char *name, size_t length);
const TovelSSHCompMethod *tovelsshpriv_comp_method_find(const char *name, size_t length);
const TovelSSHHostKeyMethod *tovelsshpriv_hostkey_method_find(const char *name, size_t length);

#ifdef __cplusplus
}
#endif

#endif
