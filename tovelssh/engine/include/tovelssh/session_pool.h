/* Session pools: the engine's object for one SSH destination, and the public
 * entry points that act on it.
 *
 * Every entry point may be called from any thread. Texts are pointer and
 * length. A tag is the caller's non-zero value that comes back in the
 * completion event. An entry point that returns false has queued nothing and
 * will post nothing; one that returns true posts exactly one completion. */
#ifndef TOVELSSH_SESSION_POOL_H
#define TOVELSSH_SESSION_POOL_H

#include <tovelssh/events.h>
/* tovelssh_unix_socket_host_name: the host name of a Unix socket path. */
#include <tovelssh/socket_hosts.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TOVELSSH_AUTH_PRIVATE_KEY = 0, /* private key required; public key and passphrase optional */
  TOVELSSH_AUTH_PASSWORD = 1,    /* password required */
  TOVELSSH_AUTH_IDENTITY = 2     /* identity text required */
};

typedef struct TovelSSHAllowlistPath {
  const char* path;
  size_t length;
  bool system; /* false for a user allowlist */
} TovelSSHAllowlistPath;

/* Everything is copied by the pool; secrets are wiped from its copies. */
typedef struct TovelSSHSessionConfig {
  TovelSSHSessionPool* parent; /* the gateway's pool, or NULL for a direct connection */
  const char* host;            /* 1 to 2^31-1 bytes, no NUL */
  size_t host_length;
  const char* user; /* 1 to 2^31-1 bytes, no NUL */
  size_t user_length;
  uint16_t port; /* 0 means 22 */
  int32_t auth_kind;
  const uint8_t* public_key;
  size_t public_key_length;
  const uint8_t* private_key;
  size_t private_key_length;
  const char* passphrase;
  size_t passphrase_length;
  const uint8_t* password;
  size_t password_length;
  const char* identity;
  size_t identity_length;
  const char* host_key_pin; /* empty, or 8 to 63 bytes beginning with "SHA256:" */
  size_t host_key_pin_length;
  const TovelSSHAllowlistPath* allowlist_paths;
  size_t allowlist_count;
  /* TOVELSSH_AUTH_PASSWORD with no password given (password_length 0): the
   * pool asks the application with TOVELSSH_EVENT_LOGIN_PASSWORD once the
   * server's host key is trusted, so that no password is asked for a server
   * not trusted yet, and keeps the answer for its later sessions (until the
   * server refuses it). */
  bool password_on_request;
} TovelSSHSessionConfig;

/* Hands the engine a connected socket to the user's SSH agent, for a process
 * that may not open one itself; the engine owns the descriptor from then on
 * (-1 drops it). Key sign-in, which asks the agent first, then uses this one
 * connection for every pool (gateways included) instead of $SSH_AUTH_SOCK,
 * one request at a time. A connection that broke mid-request is dropped. */
void tovelssh_use_agent_connection(int fd);

/* NULL with the error filled when the configuration is refused or resources
 * run out. The pool lives until the TOVELSSH_EVENT_CLOSED of its close. */
TovelSSHSessionPool* tovelssh_session_pool_create(TovelSSHEventQueue* events,
                                                  const TovelSSHSessionConfig* config,
                                                  TovelSSHError* error);

/* TOVELSSH_EVENT_CLOSED once the pool is destroyed. A gateway pool closes
 * only after every pool that names it as parent. */
bool tovelssh_session_pool_close(TovelSSHSessionPool* pool, uint64_t tag);

/* TOVELSSH_EVENT_DONE when a session is ready or could not be made. */
bool tovelssh_session_pool_connect(TovelSSHSessionPool* pool, uint64_t tag);

/* 0 not known yet, 1 a server that is not Windows, 2 Windows. */
int32_t tovelssh_session_pool_remote_platform(TovelSSHSessionPool* pool);

/* Asks every live session to prove that it is still alive. */
void tovelssh_session_pool_poke(TovelSSHSessionPool* pool);

/* Answers to TOVELSSH_EVENT_HOST_KEY, _SUDO_PASSWORD, _LOGIN_PASSWORD and
 * _HELPER_BINARY (the password answers serve both password questions).
 * Answers to unknown or withdrawn ids are ignored. */
void tovelssh_answer_host_key(TovelSSHSessionPool* pool, uint64_t request_id, bool trust);
void tovelssh_answer_password(TovelSSHSessionPool* pool, uint64_t request_id,
                              const uint8_t* password, size_t length);
void tovelssh_decline_password(TovelSSHSessionPool* pool, uint64_t request_id);
/* The packaged remote helper is the gzip region [offset, offset + length) of
 * the file; the descriptor is always closed by the call. */
void tovelssh_provide_helper_binary(TovelSSHSessionPool* pool, uint64_t request_id, int file,
                                    uint64_t offset, uint64_t length);
/* An error of domain 0 (or NULL) stands for "the application did not provide it". */
void tovelssh_fail_helper_binary(TovelSSHSessionPool* pool, uint64_t request_id,
                                 const TovelSSHError* error);
/* Answers a TOVELSSH_EVENT_HELPER_BINARY request from a folder of packaged
 * helpers, "tovelcove-helper-" + platform + ".tar.gz" (the whole file). Every
 * request gets an answer: a platform name that is not 1 to 24 lower-case
 * letters, digits, '_' and '-' fails with "Invalid helper platform: " and the
 * name (domain 4, code 0); a file that cannot be opened fails with domain 4,
 * code 2. */
void tovelssh_answer_helper_binary(TovelSSHSessionPool* pool, uint64_t request_id,
                                   const char* platform, size_t platform_length,
                                   const char* folder);

/* TOVELSSH_EVENT_COMMAND_RESULT. The input is sent as the command's standard
 * input, followed by end of file. */
bool tovelssh_run_command(TovelSSHSessionPool* pool, const char* command, size_t command_length,
                          const uint8_t* input, size_t input_length, uint64_t tag);

/* TOVELSSH_EVENT_HOMEPAGE. */
bool tovelssh_read_homepage(TovelSSHSessionPool* pool, uint64_t tag);

/* Remote socket bridges: tovelssh-helper processes on the server, one per
 * remote socket path, that carry proxy connections to Unix sockets and named
 * pipes the server does not let SSH reach directly (or only root reaches).
 * They start on demand when a proxy connection needs one.
 *
 * TOVELSSH_EVENT_SOCKET_BRIDGES: the bridges that run and serve, in the
 * order they were started; a bridge id stays the same for the pool's life. */
bool tovelssh_list_socket_bridges(TovelSSHSessionPool* pool, uint64_t tag);
/* Stops the bridge (its streams end); TOVELSSH_EVENT_DONE, never with an
 * error (unknown ids are ignored). A later connection to its path starts a
 * new bridge. */
bool tovelssh_stop_socket_bridge(TovelSSHSessionPool* pool, uint64_t bridge_id, uint64_t tag);

/* The remote socket service: one tovelssh-helper in service mode per pool,
 * started on demand and again (after 5 seconds) when it failed while work
 * waits. Requests it could not answer within 30 seconds, or all of them when
 * it was silent for 45 seconds, fail with "The remote socket service
 * stopped." (engine domain, code 10); so do requests of a service that
 * ended. */

/* Turns on endpoint reporting: a TOVELSSH_EVENT_ENDPOINTS notice at once
 * (the snapshot held, possibly not available yet), then one for every
 * snapshot the server sends (after every change of its endpoints.d
 * registrations). At most one such notice is pending at a time: a newer
 * snapshot replaces an unpolled one. A second call does nothing. */
void tovelssh_watch_endpoints(TovelSSHSessionPool* pool);
/* Watches a socket path ("/..." or "\\.\pipe\name"): TOVELSSH_EVENT_DONE
 * once the helper accepted (or refused) it, then TOVELSSH_EVENT_SOCKET_STATE
 * whenever the socket comes or goes (also once at first, and again after a
 * service restart). Watching a path again replaces its watch. */
bool tovelssh_watch_socket(TovelSSHSessionPool* pool, const char* path, size_t path_length,
                           uint64_t tag);
/* Ends the watch of the path (no state notice follows);
 * TOVELSSH_EVENT_DONE, never with an error. */
bool tovelssh_unwatch_socket(TovelSSHSessionPool* pool, const char* path, size_t path_length,
                             uint64_t tag);
/* Endpoint icons kept on the server, named by the endpoint ("tcp", "unix" or
 * "pipe", address, port). Storing refuses (false) an icon that is not a PNG
 * of at most 64 KiB and 512x512 pixels; TOVELSSH_EVENT_DONE. Reading:
 * TOVELSSH_EVENT_ENDPOINT_ICON with found false when none is cached. */
bool tovelssh_store_endpoint_icon(TovelSSHSessionPool* pool, const char* kind,
                                  const char* address, size_t address_length, uint16_t port,
                                  const uint8_t* png, size_t png_length, uint64_t tag);
bool tovelssh_read_endpoint_icon(TovelSSHSessionPool* pool, const char* kind,
                                 const char* address, size_t address_length, uint16_t port,
                                 uint64_t tag);
/* An application request to the helper (1 byte to 1 MiB; the 16 bytes
 * "tovel-dunes-home" ask where the home application listens):
 * TOVELSSH_EVENT_HELPER_REPLY with the reply bytes, or the helper's error
 * text (engine domain, code 10). */
bool tovelssh_send_helper_request(TovelSSHSessionPool* pool, const uint8_t* payload,
                                  size_t payload_length, uint64_t tag);

#ifdef __cplusplus
}
#endif

#endif
