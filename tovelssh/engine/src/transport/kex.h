/* The key exchange of a session as a small state machine that never waits:
 * each step either hands output to send or names the message it waits for,
 * and the caller (the reactor's key-exchange operation, or a test driver)
 * moves it on when that output has gone out or that message has arrived.
 * Every exchange starts with KEXINIT and the negotiation (RFC 4253 section
 * 7.1), runs the chosen method's steps (kex_methods.cpp) and ends with
 * NEWKEYS and the key derivation of RFC 4253 section 7.2. Strict key exchange
 * (kex-strict-c/s-v00@openssh.com) is always offered. */
#ifndef TOVELSSH_KEX_H
#define TOVELSSH_KEX_H

#include "crypto/crypto_kex.h"
#include "crypto/mlkem.h"
#include "session_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_KEX_IDLE 0
#define TOVELSSH_KEX_READ 1   /* waiting for a packet: read */
#define TOVELSSH_KEX_WRITE 2  /* output ready: write */
#define TOVELSSH_KEX_DONE 3
#define TOVELSSH_KEX_FAILED 4

typedef struct TovelSSHKexWork TovelSSHKexWork;

/* A step: 0 or a LIBSSH2_ERROR_* code (with the session's last error set). */
typedef int (*TovelSSHKexStep)(TovelSSHSession *session, TovelSSHKexWork *work);

typedef struct TovelSSHKex {
    TovelSSHKexWork *work;
    int32_t step;
    const unsigned char *output; /* borrowed from the working state or the session's client KEXINIT */
    size_t output_length;
    unsigned char *packet;       /* one received packet not yet taken by a step (owned) */
    size_t packet_length;
    int32_t error;
    int32_t output_half_sent;
} TovelSSHKex;

/* A key-exchange method: a row of the method table. */
#define TOVELSSH_KEX_NEEDS_SIGNATURE 0x1

typedef struct TovelSSHKexMethod {
    const char *name;
    TovelSSHKexStep start;  /* NULL for the markers ext-info-c and kex-strict-c */
    void (*cleanup)(TovelSSHSession *session, TovelSSHKexWork *work);
    int flags;
    int hash;               /* TOVELSSH_HASH_* of H and of the key derivation */
    int parameter;          /* curve, or Diffie-Hellman group (0 for group exchange) */
    bool hybrid;            /* mlkem768x25519-sha256 */
} TovelSSHKexMethod;

/* The fields of the running method (only those of its family are used). */
typedef struct TovelSSHKexMethodState {
    /* X25519 and ML-KEM-768 */
    unsigned char *client_public;   /* 32 bytes, or the ECDH point (client_public_length) */
    size_t client_public_length;
    unsigned char *client_private;  /* 32 bytes */
    TovelSSHMlkemKey *mlkem_key;
    /* ECDH */
    TovelSSHEcdhKey *ec_key;
    /* Diffie-Hellman */
    TovelSSHBignum *p;
    TovelSSHBignum *g;
    TovelSSHDhContext dh;
    TovelSSHBignum *e;
    uint8_t init_type;
    uint8_t reply_type;
    unsigned char group_request[13];
    unsigned char *group_message;   /* mpint p and mpint g as received */
    size_t group_message_length;
    unsigned char *group_packet;    /* the GEX_GROUP packet as received */
    size_t group_packet_length;
    /* Common */
    unsigned char *init_message;    /* the method's first message as sent */
    size_t init_message_length;
    unsigned char *reply;
    size_t reply_length;
    unsigned char *k_encoded;       /* K as it enters the exchange hash */
    size_t k_encoded_length;
    unsigned char exchange_hash[TOVELSSH_HASH_MAX_SIZE];
    size_t exchange_hash_length;
    unsigned char newkeys_message[1];
    unsigned char *server_newkeys;
    size_t server_newkeys_length;
} TovelSSHKexMethodState;

struct TovelSSHKexWork {
    TovelSSHKexMethodState method_state;
    TovelSSHKex *kex;
    TovelSSHKexStep next_step;
    TovelSSHKexStep after_output;
    TovelSSHKexStep on_packet;
    void (*cleanup)(TovelSSHSession *session, TovelSSHKexWork *work);
    uint8_t expected_type;
    unsigned char **packet_slot;
    size_t *packet_length_slot;
    /* Method parameters. */
    const TovelSSHKexMethod *method;
    int hash;
    /* Negotiated for the new keys; installed at NEWKEYS. */
    const TovelSSHCipherMethod *crypt_cs;
    const TovelSSHCipherMethod *crypt_sc;
    const TovelSSHMacMethod *mac_cs;
    const TovelSSHMacMethod *mac_sc;
    const TovelSSHCompMethod *comp_cs;
    const TovelSSHCompMethod *comp_sc;
};

/* Runs every step that is ready and returns the new step: READ (turn reading
 * on, writing off), WRITE (writing on, reading off), DONE (end the exchange
 * with tovelsshpriv_kex_end), FAILED (fail the session with kex->error). */
int tovelsshpriv_kex_step(TovelSSHSession *session, TovelSSHKex *kex);

/* Takes a received KEXINIT (20), NEWKEYS (21) or message 30..49; ownership of
 * packet (malloc'd, wiped and freed with packet_length) passes here. 0, or
 * LIBSSH2_ERROR_PROTO with the exchange failed. A KEXINIT that arrives while
 * idle is held for the exchange that the caller then starts. */
int tovelsshpriv_kex_receive(TovelSSHSession *session, TovelSSHKex *kex, unsigned char *packet, size_t packet_length);

/* Sends or continues the exchange's output (step WRITE): 0, then step READ and
 * the next step ready for tovelsshpriv_kex_step; LIBSSH2_ERROR_EAGAIN; or an
 * error with the exchange failed. */
int tovelsshpriv_kex_flush(TovelSSHSession *session, TovelSSHKex *kex);

/* Ends the exchange (after DONE or FAILED, or at teardown): runs the method's
 * cleanup, frees the working state and a held packet, zeroes the record and
 * clears the session's key-exchange-active bit. */
void tovelsshpriv_kex_end(TovelSSHSession *session, TovelSSHKex *kex);

/* True while an exchange has started and not ended. */
bool tovelsshpriv_kex_running(const TovelSSHKex *kex);

/* Sets the client's preference list for one method type (LIBSSH2_METHOD_*):
 * 0, LIBSSH2_ERROR_INVAL (type), LIBSSH2_ERROR_ALLOC, or
 * LIBSSH2_ERROR_METHOD_NOT_SUPPORTED when no name of the list is known. */
int tovelsshpriv_method_pref(TovelSSHSession *session, int method_type, const char *prefs);

/* The list offered in KEXINIT for a method type (the preference list when one
 * is set): a new NUL-terminated string (malloc'd), or NULL without memory. */
char *tovelsshpriv_kex_offered_list(const TovelSSHSession *session, int method_type);

/* ML-KEM-768 availability, determined once per process. */
bool tovelsshpriv_kex_mlkem_available(void);

/* The key-exchange method table (NULL-terminated, preference order; the
 * hybrid row only when ML-KEM-768 is available) and look-up by name. */
const TovelSSHKexMethod *const *tovelsshpriv_kex_methods(void);
const TovelSSHKexMethod *tovelsshpriv_kex_method_find(const char *name, size_t length);

/* For the method steps (kex_methods.cpp). */
int tovelsshpriv_kex_set_output(TovelSSHKexWork *work, const unsigned char *output, size_t length,
                                TovelSSHKexStep after_output);
int tovelsshpriv_kex_expect(TovelSSHKexWork *work, uint8_t type, unsigned char **slot, size_t *length_slot,
                            TovelSSHKexStep on_packet);
/* Queues NEWKEYS; once the server's arrives, derives and installs the new keys. */
int tovelsshpriv_kex_send_newkeys(TovelSSHSession *session, TovelSSHKexWork *work);
/* Derives key material by RFC 4253 section 7.2: HASH(K || H || letter ||
 * session_id), extended until out_length bytes. 0 or -1. */
int tovelsshpriv_kex_derive(int hash, const unsigned char *k_encoded, size_t k_length, const unsigned char *h,
                            size_t h_length, char letter, const unsigned char *session_id, size_t session_id_length,
                            unsigned char *out, size_t out_length);

/* Method first steps and cleanups. */
int tovelsshpriv_kex_x25519_start(TovelSSHSession *session, TovelSSHKexWork *work);
int tovelsshpriv_kex_ecdh_start(TovelSSHSession *session, TovelSSHKexWork *work);
int tovelsshpriv_kex_dh_gex_start(TovelSSHSession *session, TovelSSHKexWork *work);
int tovelsshpriv_kex_dh_group_start(TovelSSHSession *session, TovelSSHKexWork *work);
int tovelsshpriv_kex_dh_exchange(TovelSSHSession *session, TovelSSHKexWork *work);
void tovelsshpriv_kex_method_cleanup(TovelSSHSession *session, TovelSSHKexWork *work);

#ifdef __cplusplus
}
#endif

#endif
