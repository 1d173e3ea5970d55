/* Engine side of events, errors and application requests.
 *
 * Every public operation allocates its completion event before it queues any
 * work, so an accepted operation can always report. Posting copies the
 * error's texts and the payload into the event; when that copy fails the
 * event still goes out, carrying "Could not allocate an TovelSSH event.". */
#ifndef TOVELSSH_EVENT_H
#define TOVELSSH_EVENT_H

#include <tovelssh/events.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHEventNode TovelSSHEventNode;
typedef struct TovelSSHPackagedBinary TovelSSHPackagedBinary;

/* Error codes of the engine domain. */
enum {
  TOVELSSH_ENGINE_ALLOCATION = 0,
  TOVELSSH_ENGINE_SOCKS_LISTENER = 1,
  TOVELSSH_ENGINE_SOCKET_PATH = 5,
  TOVELSSH_ENGINE_BRIDGE_PRIVILEGE = 6,
  TOVELSSH_ENGINE_CLOSING = 8,
  TOVELSSH_ENGINE_HELPER_INSTALL = 9,
  TOVELSSH_ENGINE_SOCKET_SERVICE = 10,
  TOVELSSH_ENGINE_SUDO_PASSWORD = 11,
  TOVELSSH_ENGINE_PROXY = 12
};

/* Error codes of the SSH domain. */
enum {
  TOVELSSH_SSH_SETUP = 0,
  TOVELSSH_SSH_CIPHERS = 1,
  TOVELSSH_SSH_HANDSHAKE = 2,
  TOVELSSH_SSH_HOST_KEY = 3,
  TOVELSSH_SSH_AUTHENTICATION = 4,
  TOVELSSH_SSH_SOCKET = 5,
  TOVELSSH_SSH_NO_SESSION = 6,
  TOVELSSH_SSH_NOT_STARTED = 7,
  TOVELSSH_SSH_TIMEOUT = 8,
  TOVELSSH_SSH_CHANNEL_REJECTED = 9,
  TOVELSSH_SSH_PRIVATE_KEY = 10,
  TOVELSSH_SSH_COMMAND_REFUSED = 11,
  TOVELSSH_SSH_OUTPUT_LIMIT = 12,
  TOVELSSH_SSH_OUTPUT_MEMORY = 13,
  TOVELSSH_SSH_COMMAND_TIMEOUT = 14,
  TOVELSSH_SSH_CANCELLED = 15,
  TOVELSSH_SSH_CLOSING = 16,
  TOVELSSH_SSH_NOTHING_LISTENING = 17
};

/* Outcomes of application requests. */
enum {
  TOVELSSH_REQUEST_ANSWERED = 0, /* trusted, password given, binary provided */
  TOVELSSH_REQUEST_DECLINED = 1, /* not trusted, password declined, helper failed */
  TOVELSSH_REQUEST_WITHDRAWN = 2
};

/* Error constructors: every numeric field they do not name is 0, the detail
 * empty. Messages passed to them are static texts. */
TovelSSHError* tovelsshpriv_error_engine(TovelSSHError* out, int32_t code, const char* message,
                                         size_t length, int32_t errno_value);
TovelSSHError* tovelsshpriv_error_ssh(TovelSSHError* out, int32_t code, const char* message,
                                      size_t length);
TovelSSHError* tovelsshpriv_error_closing(TovelSSHError* out);
/* Deep copy; *storage receives the one allocation that holds the texts (or
 * NULL when there are none), to be released with free(). On allocation
 * failure the copy carries "Error diagnostic text could not be allocated.". */
TovelSSHError* tovelsshpriv_error_copy(TovelSSHError* out, const TovelSSHError* in,
                                       void** storage);
/* The base's domain and codes and detail with a formatted message; *storage
 * as for the copy. */
TovelSSHError* tovelsshpriv_error_format(TovelSSHError* out, void** storage,
                                         const TovelSSHError* base, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
TovelSSHError* tovelsshpriv_error_ssh_format(TovelSSHError* out, void** storage, int32_t code,
                                             const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* Shorthands for static messages given as string literals. */
#define TOVELSSH_ERROR_ENGINE(out, code, literal, errno_value) \
  tovelsshpriv_error_engine((out), (code), (literal), sizeof(literal) - 1, (errno_value))
#define TOVELSSH_ERROR_SSH(out, code, literal) \
  tovelsshpriv_error_ssh((out), (code), (literal), sizeof(literal) - 1)

/* Words of the system or of a peer ("Connection refused") as the end of one
 * of the engine's sentences: the first letter in lower case unless it begins
 * an initialism, a final period dropped, cut to fit out (NUL-terminated).
 * An empty or missing text becomes "an unknown error". */
void tovelsshpriv_sentence_tail(const char* text, char* out, size_t size);
/* Why an SSH server refused to open a channel (RFC 4254 reason codes), as
 * the end of a sentence: "its policy does not allow it"... */
const char* tovelsshpriv_channel_refusal_words(uint32_t reason);

/* A zero-filled event of the kind bound to the pool's event queue, or NULL. */
TovelSSHEventNode* tovelsshpriv_event_new(TovelSSHSessionPool* pool, int32_t kind, uint64_t tag);
TovelSSHEventNode* tovelsshpriv_event_new_for_queue(TovelSSHEventQueue* queue,
                                                    TovelSSHSessionPool* pool, int32_t kind,
                                                    uint64_t tag);
/* Frees an event that will not be posted. NULL does nothing. */
void tovelsshpriv_event_discard(TovelSSHEventNode* event);

/* Posting: callable on any queue. A payload is copied only when the error's
 * domain is 0 (a NULL error means success). */
void tovelsshpriv_event_post(TovelSSHEventNode* event, const TovelSSHError* error);
void tovelsshpriv_event_post_command_result(TovelSSHEventNode* event,
                                            const TovelSSHCommandResult* result,
                                            const TovelSSHError* error);
void tovelsshpriv_event_post_homepage(TovelSSHEventNode* event, bool found, const char* url,
                                      size_t url_length, const char* path, size_t path_length,
                                      const TovelSSHError* error);
void tovelsshpriv_event_post_socket_bridges(TovelSSHEventNode* event,
                                            const TovelSSHSocketBridgeInfo* entries,
                                            uint64_t count, const TovelSSHError* error);
void tovelsshpriv_event_post_proxy_started(TovelSSHEventNode* event, uint16_t port,
                                           const char* user, size_t user_length,
                                           const char* password, size_t password_length,
                                           const TovelSSHError* error);
void tovelsshpriv_event_post_optional_data(TovelSSHEventNode* event, bool found,
                                           const uint8_t* data, size_t length,
                                           const TovelSSHError* error);
void tovelsshpriv_event_post_data(TovelSSHEventNode* event, const uint8_t* data, size_t length,
                                  const TovelSSHError* error);

/* Notifications (tag 0), dropped silently when memory runs out. */
void tovelsshpriv_session_pool_post_endpoints(TovelSSHSessionPool* pool, bool available,
                                              const struct TovelSSHEndpointRecord* records,
                                              size_t count);
void tovelsshpriv_session_pool_post_socket_state(TovelSSHSessionPool* pool, const char* path,
                                                 size_t length, int32_t present);
void tovelsshpriv_session_pool_post_connect_failure(TovelSSHSessionPool* pool, void* context,
                                                    const char* host, size_t host_length,
                                                    int32_t port, const char* socket_path,
                                                    size_t path_length,
                                                    const TovelSSHError* error);
void tovelsshpriv_session_pool_post_session_lost(TovelSSHSessionPool* pool, const TovelSSHError* error);

/* Application requests, registered and answered on the pool's control queue.
 * Each completion runs exactly once there: answered, declined or withdrawn.
 * A password passed to a completion is owned by it (tovelsshpriv_wipe_free). */
typedef void (*TovelSSHHostKeyCompletion)(void* user, int32_t result);
typedef void (*TovelSSHPasswordCompletion)(void* user, int32_t result, char* password,
                                           size_t length);
typedef void (*TovelSSHHelperBinaryCompletion)(void* user, int32_t result,
                                               TovelSSHPackagedBinary* binary,
                                               const TovelSSHError* error);

void tovelsshpriv_session_pool_request_host_key(TovelSSHSessionPool* pool, const uint8_t* key,
                                                size_t key_length, const char* fingerprint,
                                                size_t fingerprint_length,
                                                TovelSSHHostKeyCompletion completion,
                                                void* user);
void tovelsshpriv_session_pool_request_sudo_password(
    TovelSSHSessionPool* pool, void* context, void* event_context, const uint8_t* text,
    size_t length, int32_t attempt, const TovelSSHError* previous_error,
    TovelSSHPasswordCompletion completion, void* user);
/* The sign-in password of a pool that asks for it (TOVELSSH_EVENT_LOGIN_PASSWORD). */
void tovelsshpriv_session_pool_request_login_password(TovelSSHSessionPool* pool,
                                                      TovelSSHPasswordCompletion completion, void* user);
void tovelsshpriv_session_pool_request_helper_binary(TovelSSHSessionPool* pool,
                                                     const char* platform, size_t length,
                                                     TovelSSHHelperBinaryCompletion completion,
                                                     void* user);
/* Withdraws the pending requests of that context, or all for NULL. */
void tovelsshpriv_session_pool_withdraw_requests(TovelSSHSessionPool* pool, void* context);
/* Frees the request records at pool destruction (none should remain). */
void tovelsshpriv_session_pool_free_requests(TovelSSHSessionPool* pool);

#ifdef __cplusplus
}
#endif

#endif
