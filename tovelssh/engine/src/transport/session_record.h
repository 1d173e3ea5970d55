/* The SSH session record: the one structure that the transport, the key
 * exchange and user authentication of a connection share. It carries the
 * socket and its callbacks, the state bits, the last error (code and text),
 * the client's method preferences, the transport state of both directions
 * (methods, key states, sequence numbers, receive and output buffers), the
 * key-exchange results (KEXINIT copies, session identifier, server host key
 * and its digests) and the strict key-exchange flags.
 *
 * A session is also used alone, without a socket, for key work: parsing,
 * signing and verifying report their errors on it.
 *
 * Every field is owned by the session unless said otherwise; everything that
 * is freed here is wiped first. */
#ifndef TOVELSSH_SESSION_RECORD_H
#define TOVELSSH_SESSION_RECORD_H

#include "crypto/crypto_util.h"
#include "crypto/method_tables.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol limits of the transport. */
#define TOVELSSH_PACKET_BUFFER 35000u   /* output buffer (plus the tag or MAC) */
#define TOVELSSH_RECEIVE_BUFFER 262144u /* receive buffer: many packets per receive call */
#define TOVELSSH_PACKET_MAX 40000u      /* largest packet length accepted after its length field */
#define TOVELSSH_PAYLOAD_MAX 34743u     /* largest payload the transport sends */
#define TOVELSSH_MAC_MAX 64u

/* State bits. */
#define TOVELSSH_STATE_EXCHANGING_KEYS 0x1 /* set from creation until the first exchange completes */
#define TOVELSSH_STATE_KEX_ACTIVE 0x2
#define TOVELSSH_STATE_NEWKEYS 0x4         /* encrypted: new keys in use */
#define TOVELSSH_STATE_AUTHENTICATED 0x8

/* Where an EXT_INFO from the server is in order: only as the first packet after
 * its first NEWKEYS, or right before USERAUTH_SUCCESS. */
#define TOVELSSH_EXT_INFO_NOT_YET 0      /* before the server's first NEWKEYS */
#define TOVELSSH_EXT_INFO_NEXT 1         /* the next packet may be one */
#define TOVELSSH_EXT_INFO_BEFORE_AUTH 2  /* one may come right before USERAUTH_SUCCESS */
#define TOVELSSH_EXT_INFO_WANT_SUCCESS 3 /* one came: USERAUTH_SUCCESS must follow */
#define TOVELSSH_EXT_INFO_CLOSED 4

/* Socket states. */
#define TOVELSSH_SOCKET_CONNECTED 0
#define TOVELSSH_SOCKET_DISCONNECTED (-1)

#define TOVELSSH_METHOD_TYPES 11 /* LIBSSH2_METHOD_KEX .. LIBSSH2_METHOD_SIGN_ALGO */

/* Socket callbacks: the byte count, or a negative errno (-EAGAIN when the
 * socket would block). */
typedef ssize_t (*TovelSSHSendFunction)(int socket, const void *buffer, size_t length, int flags, void **abstract);
typedef ssize_t (*TovelSSHRecvFunction)(int socket, void *buffer, size_t length, int flags, void **abstract);

typedef void (*TovelSSHIgnoreFunction)(TovelSSHSession *session, const char *message, size_t length, void **abstract);
typedef void (*TovelSSHDebugFunction)(TovelSSHSession *session, bool always_display, const char *message,
                                      size_t message_length, const char *language, size_t language_length,
                                      void **abstract);
typedef void (*TovelSSHDisconnectFunction)(TovelSSHSession *session, uint32_t reason, const char *message,
                                           size_t message_length, const char *language,
                                           size_t language_length, void **abstract);
/* Returns 0 to accept a packet whose MAC did not match. */
typedef int (*TovelSSHMacErrorFunction)(TovelSSHSession *session, const char *packet, size_t length, void **abstract);

/* One direction of the transport: its negotiated methods and key states. */
typedef struct TovelSSHTransportDirection {
    const TovelSSHCipherMethod *crypt;
    void *crypt_abstract;
    const TovelSSHMacMethod *mac; /* NULL with an integrated-MAC cipher */
    void *mac_abstract;
    const TovelSSHCompMethod *comp;
    void *comp_abstract;
    uint32_t sequence;
} TovelSSHTransportDirection;

/* The packet the reader is assembling (kept between calls while it streams in). */
typedef struct TovelSSHPacketProgress {
    unsigned char first[5];  /* packet length and padding length, decrypted */
    uint32_t packet_length;
    uint8_t padding_length;
    size_t total;            /* bytes expected after the first bytes */
    size_t collected;
    unsigned char *payload;  /* total bytes */
    unsigned char *write;    /* next write position inside payload */
} TovelSSHPacketProgress;

struct TovelSSHSession {
    void *abstract; /* handed to the callbacks */

    /* Socket and its callbacks (defaults: send(2) and recv(2) with MSG_NOSIGNAL). */
    int socket;
    int socket_state;
    TovelSSHSendFunction send;
    TovelSSHRecvFunction recv;
    TovelSSHIgnoreFunction ignore_callback;
    TovelSSHDebugFunction debug_callback;
    TovelSSHDisconnectFunction disconnect_callback;
    TovelSSHMacErrorFunction mac_error_callback;

    int state; /* TOVELSSH_STATE_* */
    bool compression_enabled; /* never set by the engine */

    /* Last error: code and NUL-terminated text (empty when none). */
    int last_error_code;
    char last_error[256];

    /* Client preference lists per method type (NUL-terminated, owned), or NULL. */
    char *method_prefs[TOVELSSH_METHOD_TYPES];

    /* Transport. local is client to server, remote server to client. */
    TovelSSHTransportDirection local;
    TovelSSHTransportDirection remote;
    unsigned char *receive_buffer; /* TOVELSSH_RECEIVE_BUFFER bytes */
    size_t receive_read;
    size_t receive_write;
    size_t receive_lent; /* payloads lent out of the receive buffer: it is not compacted meanwhile */
    /* Set by the reactor for one pass over a readable socket: a receive that
     * came up short ends the pass (set receive_drained) instead of a further
     * receive meeting EAGAIN. */
    bool receive_pass;
    bool receive_drained;
    /* The socket is TCP: a window adjustment sent re-arms quick
     * acknowledgments (see transport_output.cpp). */
    bool tcp_quickack;
    /* The socket is TCP: packets that follow each other at once may share
     * segments (see transport_output.cpp). */
    bool tcp_socket;
    /* Set by the sender while another packet follows at once. */
    bool output_more;
    /* A packet went out held back for the next and nothing pushed it yet. */
    bool output_held;
    TovelSSHPacketProgress packet;
    unsigned char *output_buffer;  /* TOVELSSH_PACKET_BUFFER + TOVELSSH_MAC_MAX bytes */
    bool output_is_window_adjust;  /* the pending packet is SSH_MSG_CHANNEL_WINDOW_ADJUST */
    /* Random bytes drawn ahead for packet padding, used from the back and
     * never twice: one draw serves many packets. */
    unsigned char padding_reserve[512];
    size_t padding_left;
    uint64_t output_total;
    uint64_t output_sent;
    bool kex_strict;
    uint8_t reader_expected_type; /* 0 when no strict check applies */
    uint8_t ext_info_place;       /* TOVELSSH_EXT_INFO_*: where the server may send EXT_INFO now */
    bool burn_guess;

    /* Identification lines without CR LF (V_C as sent, V_S as received). */
    char *local_banner;
    size_t local_banner_length;
    char *remote_banner;
    size_t remote_banner_length;

    /* Key exchange. */
    const void *kex;                          /* the chosen key-exchange method */
    const TovelSSHHostKeyMethod *hostkey;     /* the chosen host-key method */
    void *server_hostkey_abstract;            /* its key state for the server's K_S */
    unsigned char *client_kexinit;
    size_t client_kexinit_length;
    unsigned char *server_kexinit;
    size_t server_kexinit_length;
    unsigned char *session_id;
    size_t session_id_length;
    unsigned char *server_hostkey;            /* K_S as received */
    size_t server_hostkey_length;
    unsigned char server_hostkey_sha1[20];
    bool server_hostkey_sha1_valid;
    unsigned char server_hostkey_sha256[32];
    bool server_hostkey_sha256_valid;
    char *server_sig_algs;                    /* the server-sig-algs extension, NUL-terminated */
};

/* A new session with default callbacks, no socket (-1) and the exchanging-keys
 * bit set; the transport buffers are allocated. NULL when out of memory. */
TovelSSHSession *tovelsshpriv_session_new(void);

/* A session for key work only (no transport buffers). */
TovelSSHSession *tovelsshpriv_session_new_for_keys(void);

/* Releases every key state and owned field (wiped) and the record; the socket
 * is not closed. NULL is accepted. */
void tovelsshpriv_session_free(TovelSSHSession *session);

/* Releases a direction's cipher, MAC and compression states (before new keys). */
void tovelsshpriv_session_clear_direction(TovelSSHSession *session, TovelSSHTransportDirection *direction,
                                          bool local);

/* Records the last error (text may be NULL) and returns code. */
int tovelsshpriv_session_error(TovelSSHSession *session, int code, const char *text);
/* The same with a printf format. */
int tovelsshpriv_session_errorf(TovelSSHSession *session, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Last error code, and its text through text (never NULL). */
int tovelsshpriv_session_last_error(const TovelSSHSession *session, const char **text);
void tovelsshpriv_session_clear_error(TovelSSHSession *session);

/* The session allocator: allocations handed between the engine's layers
 * (public key blobs, signatures, key records) come from here. */
void *tovelsshpriv_session_alloc(TovelSSHSession *session, size_t length);
void tovelsshpriv_session_release(TovelSSHSession *session, void *memory);
/* Wipes length bytes, then releases. */
void tovelsshpriv_session_release_secret(TovelSSHSession *session, void *memory, size_t length);

#ifdef __cplusplus
}
#endif

#endif
