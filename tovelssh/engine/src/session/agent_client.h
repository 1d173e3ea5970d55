/* A client of the ssh-agent protocol on a Unix socket: list the agent's
 * identities and have it sign with one of them (RSA keys under rsa-sha2-256
 * or rsa-sha2-512 when asked). Calls block on the socket, so they run on the
 * blocking pool. Failures return a LIBSSH2_ERROR_* code with the text
 * recorded on the given session. */
#ifndef TOVELSSH_AGENT_CLIENT_H
#define TOVELSSH_AGENT_CLIENT_H

#include "transport/session_record.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest agent message accepted. */
#define TOVELSSH_AGENT_MESSAGE_MAX (256u * 1024u)

typedef struct TovelSSHAgent TovelSSHAgent;

typedef struct TovelSSHAgentIdentity {
    unsigned char *blob;
    size_t blob_length;
    char *comment;
    size_t comment_length;
} TovelSSHAgentIdentity;

/* Connects to the agent at path (path NULL or empty: $SSH_AUTH_SOCK).
 * LIBSSH2_ERROR_BAD_USE without a path, LIBSSH2_ERROR_AGENT_PROTOCOL when the
 * socket cannot be reached, LIBSSH2_ERROR_ALLOC. */
int tovelsshpriv_agent_connect(TovelSSHSession *ssh, const char *path, size_t path_length, TovelSSHAgent **agent);
/* Asks for the identities (replacing a previous list). */
int tovelsshpriv_agent_list_identities(TovelSSHSession *ssh, TovelSSHAgent *agent);
size_t tovelsshpriv_agent_identity_count(const TovelSSHAgent *agent);
const TovelSSHAgentIdentity *tovelsshpriv_agent_identity(const TovelSSHAgent *agent, size_t index);
/* Signs data with an identity under algorithm (a key type, or rsa-sha2-256 or
 * rsa-sha2-512 for an RSA key). *signature is the raw signature from the
 * signature blob (for "sk-" algorithms the whole blob), from the session
 * allocator. LIBSSH2_ERROR_ALGO_UNSUPPORTED
 * when the agent signed under another algorithm. */
int tovelsshpriv_agent_sign(TovelSSHSession *ssh, TovelSSHAgent *agent, size_t identity, const char *algorithm,
                            const unsigned char *data, size_t length, unsigned char **signature,
                            size_t *signature_length);
/* Closes the connection and frees the record (NULL does nothing). */
void tovelsshpriv_agent_free(TovelSSHAgent *agent);

#ifdef __cplusplus
}
#endif

#endif
