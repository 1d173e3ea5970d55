/* The engine's only way to talk to the application: error records and the
 * event queue that carries completions, notifications and questions.
 *
 * The engine never calls into the application. Every operation that was
 * accepted posts exactly one completion event carrying the caller's tag;
 * notifications carry tag 0. The application watches the queue's descriptor
 * (readable exactly while events are pending) and polls in batches. */
#ifndef TOVELSSH_EVENTS_H
#define TOVELSSH_EVENTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHEventQueue TovelSSHEventQueue;
typedef struct TovelSSHSessionPool TovelSSHSessionPool;
struct TovelSSHEndpointRecord;

/* Error domains. */
enum {
  TOVELSSH_ERROR_DOMAIN_NONE = 0,
  TOVELSSH_ERROR_DOMAIN_ENGINE = 1,      /* the engine's own services */
  TOVELSSH_ERROR_DOMAIN_SSH = 2,         /* sessions, transport, channels, commands */
  TOVELSSH_ERROR_DOMAIN_HOST_KEY = 3,    /* the user's (or the pin's) trust decision */
  TOVELSSH_ERROR_DOMAIN_APPLICATION = 4  /* what the application had to supply */
};

/* A plain value record; its texts are borrowed (inside an event they live in
 * the event's storage until the next poll). Domain 0 means success. */
typedef struct TovelSSHError {
  int32_t domain;
  int32_t code;
  int32_t errno_value;     /* engine domain: errno of the failing call, else 0 */
  int32_t underlying_code; /* SSH domain: the LIBSSH2_ERROR_* or socket error behind it */
  uint32_t channel_reason; /* SSH domain: reason code of a refused channel open */
  const char* message;
  size_t message_length;
  const char* detail;
  size_t detail_length;
} TovelSSHError;

typedef enum TovelSSHEventKind {
  TOVELSSH_EVENT_ENDPOINTS = 1,
  TOVELSSH_EVENT_SOCKET_STATE = 2,
  TOVELSSH_EVENT_CONNECT_FAILED = 3,
  TOVELSSH_EVENT_HOST_KEY = 4,
  TOVELSSH_EVENT_SUDO_PASSWORD = 5,
  TOVELSSH_EVENT_HELPER_BINARY = 6,
  TOVELSSH_EVENT_REQUEST_WITHDRAWN = 7,
  TOVELSSH_EVENT_DONE = 8,
  TOVELSSH_EVENT_COMMAND_RESULT = 9,
  TOVELSSH_EVENT_HOMEPAGE = 10,
  TOVELSSH_EVENT_SOCKET_BRIDGES = 11,
  TOVELSSH_EVENT_PROXY_STARTED = 12,
  TOVELSSH_EVENT_CLOSED = 14,
  TOVELSSH_EVENT_ENDPOINT_ICON = 15,
  TOVELSSH_EVENT_HELPER_REPLY = 16,
  TOVELSSH_EVENT_SESSION_LOST = 17,
  TOVELSSH_EVENT_LOGIN_PASSWORD = 18
} TovelSSHEventKind;

/* Notifications (tag 0). */
typedef struct TovelSSHEndpointsNotice {
  bool available;
  const struct TovelSSHEndpointRecord* records; /* packed block, see endpoint_records.h */
  uint64_t count;
} TovelSSHEndpointsNotice;

typedef struct TovelSSHSocketStateNotice {
  const char* path;
  size_t path_length;
  int32_t present; /* 1 the watched socket or pipe exists, 0 it is gone */
} TovelSSHSocketStateNotice;

typedef struct TovelSSHConnectFailedNotice {
  void* context; /* the proxy that made the connection */
  const char* host;
  size_t host_length;
  int32_t port;
  const char* socket_path;
  size_t socket_path_length;
  TovelSSHError error;
} TovelSSHConnectFailedNotice;

typedef struct TovelSSHHostKeyRequest {
  uint64_t request_id;
  const uint8_t* key;
  size_t key_length;
  const char* key_type; /* empty when the blob is shorter than its length prefix says */
  size_t key_type_length;
  const char* fingerprint; /* "SHA256:" form */
  size_t fingerprint_length;
} TovelSSHHostKeyRequest;

typedef struct TovelSSHSudoPasswordRequest {
  uint64_t request_id;
  void* context;
  const uint8_t* text;
  size_t text_length;
  int32_t attempt;
  TovelSSHError previous_error; /* domain 0 on the first attempt */
} TovelSSHSudoPasswordRequest;

/* The password to sign in with, for a pool whose configuration leaves it to
 * be asked (password_on_request), once the server's host key is trusted.
 * Answered with tovelssh_answer_password or tovelssh_decline_password; a
 * declined question ends the sign-in with "SSH authentication cancelled.". */
typedef struct TovelSSHLoginPasswordRequest {
  uint64_t request_id;
} TovelSSHLoginPasswordRequest;

typedef struct TovelSSHHelperBinaryRequest {
  uint64_t request_id;
  const char* platform;
  size_t platform_length;
} TovelSSHHelperBinaryRequest;

typedef struct TovelSSHWithdrawnNotice {
  uint64_t request_id;
} TovelSSHWithdrawnNotice;

/* The pool's last live SSH session failed while the pool was open: the
 * server closed the connection, the connection broke, or the server stopped
 * answering its keepalive. Requests in flight on it have ended; the pool
 * makes a new session for the next request (or a connect) as before. The
 * error's message says what happened, as a sentence for the user. */
typedef struct TovelSSHSessionLostNotice {
  TovelSSHError error;
} TovelSSHSessionLostNotice;

/* Completion results (all empty when the error's domain is not 0). */
typedef struct TovelSSHCommandResult {
  const uint8_t* output;
  size_t output_length;
  const uint8_t* error_output;
  size_t error_output_length;
  int32_t exit_status; /* -1 when the server sent none */
} TovelSSHCommandResult;

typedef struct TovelSSHHomepageResult {
  bool found;
  const char* url;
  size_t url_length;
  const char* source_path;
  size_t source_path_length;
} TovelSSHHomepageResult;

typedef struct TovelSSHSocketBridgeInfo {
  uint64_t bridge_id; /* from 1 */
  const char* path;
  size_t path_length;
  bool privileged;
} TovelSSHSocketBridgeInfo;

typedef struct TovelSSHSocketBridgesResult {
  const TovelSSHSocketBridgeInfo* entries;
  uint64_t count;
} TovelSSHSocketBridgesResult;

typedef struct TovelSSHProxyStartedResult {
  uint16_t port;
  const char* user;
  size_t user_length;
  const char* password;
  size_t password_length;
} TovelSSHProxyStartedResult;

typedef struct TovelSSHDataResult {
  bool found; /* endpoint icons only */
  const uint8_t* data;
  size_t length;
} TovelSSHDataResult;

typedef struct TovelSSHCompletion {
  TovelSSHError error;
  union {
    TovelSSHCommandResult command;            /* TOVELSSH_EVENT_COMMAND_RESULT */
    TovelSSHHomepageResult homepage;          /* TOVELSSH_EVENT_HOMEPAGE */
    TovelSSHSocketBridgesResult socket_bridges; /* TOVELSSH_EVENT_SOCKET_BRIDGES */
    TovelSSHProxyStartedResult proxy_started; /* TOVELSSH_EVENT_PROXY_STARTED */
    TovelSSHDataResult data;                  /* TOVELSSH_EVENT_ENDPOINT_ICON, _HELPER_REPLY */
  } result;
} TovelSSHCompletion;

/* One event as polled. Every pointer points into storage owned by the event,
 * valid until the next poll of the same queue (or until the queue is freed);
 * every text is also NUL-terminated there. */
typedef struct TovelSSHEvent {
  int32_t kind; /* TovelSSHEventKind */
  TovelSSHSessionPool* pool;
  uint64_t tag;
  union {
    TovelSSHEndpointsNotice endpoints;
    TovelSSHSocketStateNotice socket_state;
    TovelSSHConnectFailedNotice connect_failed;
    TovelSSHHostKeyRequest host_key;
    TovelSSHSudoPasswordRequest sudo_password;
    TovelSSHLoginPasswordRequest login_password;
    TovelSSHHelperBinaryRequest helper_binary;
    TovelSSHWithdrawnNotice withdrawn;
    TovelSSHSessionLostNotice session_lost;
    TovelSSHCompletion completion; /* kinds 8 and above */
  } data;
} TovelSSHEvent;

/* NULL when memory or the descriptor cannot be had. */
TovelSSHEventQueue* tovelssh_event_queue_create(void);

/* A descriptor that is readable exactly while events are pending, for poll or
 * epoll beside the application's other descriptors; -1 if it cannot be made.
 * Only watch it; the queue reads and writes it itself. */
int tovelssh_event_queue_handle(TovelSSHEventQueue* queue);

/* Copies up to capacity pending events, oldest first, and frees the events of
 * the previous poll. One consumer at a time. */
size_t tovelssh_event_queue_poll(TovelSSHEventQueue* queue, TovelSSHEvent* events,
                                 size_t capacity);

/* Frees pending and handed-out events and the queue. Pools posting to the
 * queue must have been closed (their TOVELSSH_EVENT_CLOSED polled) first. */
void tovelssh_event_queue_free(TovelSSHEventQueue* queue);

#ifdef __cplusplus
}
#endif

#endif
