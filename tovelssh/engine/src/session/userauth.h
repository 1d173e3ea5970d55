/* User authentication of a new connection on its reactor (phase 2): the
 * server's host key is checked against the pool's pinned fingerprint (or the
 * application is asked), then the user logs in with a password (and
 * keyboard-interactive), agent identities, or a key file. Steps that touch the
 * connection run on the reactor queue, the trust decision on the pool's
 * control queue, and the steps that may block (the agent, key parsing,
 * signing) once on the blocking pool; nothing blocks the reactor's queue. */
#ifndef TOVELSSH_USERAUTH_H
#define TOVELSSH_USERAUTH_H

#include "agent_client.h"
#include "reactor_record.h"

#include <tovelssh/session_pool.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of authentication, as the pool's configuration numbers them: a key
 * (agent identities first, then the key file), a password (then
 * keyboard-interactive), or agent identities alone. */
#define TOVELSSH_AUTH_KEY TOVELSSH_AUTH_PRIVATE_KEY
#define TOVELSSH_AUTH_AGENT TOVELSSH_AUTH_IDENTITY

/* The strings are borrowed from the session pool, which outlives the
 * operation. */
typedef struct TovelSSHAuthConfig {
    const char *user;
    size_t user_length;
    int32_t kind;
    const char *public_key; /* one OpenSSH public-key line, or empty */
    size_t public_key_length;
    const char *private_key; /* key file text */
    size_t private_key_length;
    const char *passphrase;
    size_t passphrase_length;
    const char *password;
    size_t password_length;
    const char *agent_path; /* empty: the agent of SSH_AUTH_SOCK */
    size_t agent_path_length;
    TovelSSHSessionPool *pool;
    uint64_t timeout_ms;
} TovelSSHAuthConfig;

/* Where public keys and signatures come from: an agent's identities, or the
 * configured key. Touched only by the step that owns it (one at a time). */
typedef struct TovelSSHAuthKey {
    TovelSSHSession *ssh; /* for key work only: errors are recorded here */
    TovelSSHAgent *agent;
    size_t identity;
    const unsigned char *public_key;
    size_t public_key_length;
    unsigned char *parsed_public_key;
    size_t parsed_public_key_length;
    char *passphrase_copy;
    size_t passphrase_copy_length;
    TovelSSHAuthConfig config;
} TovelSSHAuthKey;

typedef struct TovelSSHUserAuth TovelSSHUserAuth;
typedef void (*TovelSSHAuthCompletion)(void *user, const TovelSSHError *error);
typedef void (*TovelSSHAuthReply)(TovelSSHUserAuth *auth, uint8_t type, const unsigned char *payload,
                                  size_t length);

struct TovelSSHUserAuth {
    SSHReactor *reactor;
    TovelSSHAuthConfig config;
    TovelSSHAuthCompletion completion;
    void *user_data;
    TovelSSHAuthReply reply_handler;
    TovelSSHSource *timer;
    unsigned char *request; /* wiped before it is freed */
    size_t request_length;
    bool output_pending;
    bool awaiting_reply;
    bool worker_busy;
    bool verifying;
    bool finished;
    bool keyboard_interactive_offered;
    bool plain_algorithm;
    bool completion_queued;
    TovelSSHError error;
    unsigned char *host_key;
    size_t host_key_length;
    char fingerprint[64];
    size_t fingerprint_length;
    TovelSSHError trust_error;
    TovelSSHAuthKey key;
    int32_t worker_result;
    char *worker_error_text;
    char *algorithm;
    size_t algorithm_length;
    unsigned char *signed_data;
    size_t signed_data_length;
    size_t request_offset;
    unsigned char *signature;
    size_t signature_length;
    /* What was offered, for the sentence of a refusal: the agent's keys, and
     * the fingerprint of the key file's key once it was loaded. */
    uint32_t agent_keys_offered;
    char key_fingerprint[64];
    size_t key_fingerprint_length;
    char *refusal_text; /* the message of a refusal; freed after the completion */
    /* The sign-in password of a pool that asks for it, once the host is
     * trusted (config.password points here then); wiped when done. */
    char *login_password;
    size_t login_password_length;
};

/* Starts the operation (once per connection, after the handshake);
 * completion(user, error) runs on the reactor queue, the error all zero on
 * success; its texts live only during the call. */
void tovelsshpriv_userauth_start(SSHReactor *reactor, const TovelSSHAuthConfig *config,
                                 TovelSSHAuthCompletion completion, void *user);
/* The session failed: the operation fails with that code. */
void tovelsshpriv_userauth_abort(SSHReactor *reactor, int32_t code);

/* Key operations (blocking pool). 0 or a LIBSSH2_ERROR_* code, with the
 * error text recorded on key->ssh. */
int tovelsshpriv_auth_key_agent_open(TovelSSHAuthKey *key, const char *path, size_t length);
int tovelsshpriv_auth_key_agent_next(TovelSSHAuthKey *key);
int tovelsshpriv_auth_key_load(TovelSSHAuthKey *key, const TovelSSHAuthConfig *config);
/* The raw signature (inside the signature blob's second string), from the
 * allocator of key->ssh. */
int tovelsshpriv_auth_key_sign(TovelSSHAuthKey *key, const char *algorithm, const unsigned char *data,
                               size_t length, unsigned char **signature, size_t *signature_length);
void tovelsshpriv_auth_key_clear(TovelSSHAuthKey *key);

/* The public-key algorithm for a key blob against the connection's session
 * (its server-sig-algs and our preference): a new NUL-terminated name in
 * *algorithm (malloc'd), or LIBSSH2_ERROR_PROTO (malformed blob),
 * LIBSSH2_ERROR_METHOD_NONE (nothing in common) or LIBSSH2_ERROR_ALLOC. */
int tovelsshpriv_auth_key_algorithm(const TovelSSHSession *session, const unsigned char *blob, size_t length,
                                    bool plain, char **algorithm, size_t *algorithm_length);
/* The name that goes inside the signature blob (a static string or name itself). */
const char *tovelsshpriv_signature_algorithm_base(const char *name, size_t *length);

/* "SHA256:" and the unpadded base64 of the blob's SHA-256 digest (50
 * characters, NUL-terminated in out of at least 64 bytes); 0 when it could not
 * be computed. */
size_t tovelsshpriv_host_key_fingerprint(const unsigned char *blob, size_t length, char *out);

#ifdef __cplusplus
}
#endif

#endif
