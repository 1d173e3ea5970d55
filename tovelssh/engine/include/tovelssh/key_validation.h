/* The check of a private-key file that one device shares with another: which
 * key kinds this engine can import, and why a given file cannot be shared or
 * imported. */
#ifndef TOVELSSH_KEY_VALIDATION_H
#define TOVELSSH_KEY_VALIDATION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key-kind bits. */
#define TOVELSSH_KEY_KIND_RSA 1u
#define TOVELSSH_KEY_KIND_ECDSA 2u      /* nistp256, nistp384 or nistp521 */
#define TOVELSSH_KEY_KIND_ED25519 4u
#define TOVELSSH_KEY_KIND_OPENSSH 8u    /* OpenSSH private-key file format */
#define TOVELSSH_KEY_KIND_PEM_RSA 16u   /* PEM label RSA PRIVATE KEY */
#define TOVELSSH_KEY_KIND_PEM_EC 32u    /* PEM label EC PRIVATE KEY */
#define TOVELSSH_KEY_KIND_PKCS8 64u     /* PEM label PRIVATE KEY */

/* The kinds this engine imports: RSA, ECDSA, OpenSSH files and PEM RSA files (27). */
uint32_t tovelssh_supported_key_kinds(void);

/* NULL when the key text can be shared (without import_check: the sending
 * side's check of the file) or imported (with import_check: the key is also
 * read, matched with its public identity and used once to sign and verify).
 * Otherwise one user-facing sentence (static). */
const char *tovelssh_validate_shared_private_key(const char *text, size_t length, uint32_t accepted_kinds,
                                                 bool import_check);

#ifdef __cplusplus
}
#endif

#endif
