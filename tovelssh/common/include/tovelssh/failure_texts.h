/*
 * What the user reads when a request for a web app of a server fails before
 * the app answered: one title and one sentence per failure. The engine's
 * HTTP proxy puts them on its own error page and names the failure in the
 * field "TovelSSH-Proxy-Failure"; the client's page reads that field and
 * shows the same texts in its own error page and status line, so both say
 * the same thing. Portable C11, no state, no allocation.
 */
#ifndef TOVELSSH_FAILURE_TEXTS_H
#define TOVELSSH_FAILURE_TEXTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_FAILURE_FIELD "TovelSSH-Proxy-Failure"

typedef enum TovelSSHFailureKind {
  TOVELSSH_FAILURE_NONE = 0,
  TOVELSSH_FAILURE_NOTHING_LISTENING = 1,  /* nothing answers at the port or socket */
  TOVELSSH_FAILURE_SERVER_UNREACHABLE = 2, /* no SSH session to the server could be had */
  TOVELSSH_FAILURE_TIMED_OUT = 3,          /* the server did not open the channel in time */
  TOVELSSH_FAILURE_NOT_ALLOWLISTED = 4,    /* the helper refuses a socket off its allowlists */
  TOVELSSH_FAILURE_FORWARDING_DENIED = 5,  /* the SSH server's policy refuses the forwarding */
  TOVELSSH_FAILURE_CONNECTION_FAILED = 6,  /* any other reason the server could not connect */
  TOVELSSH_FAILURE_BLOCKED = 7,            /* the proxy's access check refused the request */
  TOVELSSH_FAILURE_SYMBOLIC_LINK = 8,      /* the helper follows no link another account could change */
  TOVELSSH_FAILURE_SYSTEM_FOLDER_LINK = 9, /* a link leads into the system run folder, off the allowlist */
  TOVELSSH_FAILURE_ACCESS_NOT_GRANTED = 10, /* the sudo password for root's rights was not given */
  TOVELSSH_FAILURE_SYSTEM_ALLOWLIST = 11    /* a system socket on the account's allowlist alone */
} TovelSSHFailureKind;

/* The field, beside TOVELSSH_FAILURE_FIELD, that names the socket's path
 * without links for the two link failures, percent-encoded
 * (tovelssh_failure_path_encode). */
#define TOVELSSH_FAILURE_PATH_FIELD "TovelSSH-Proxy-Failure-Path"

/* The field, beside TOVELSSH_FAILURE_FIELD, of a proxy that words its
 * failures itself (This PC's, whose sentences name this computer's files):
 * the sentence, encoded as the path field is. */
#define TOVELSSH_FAILURE_TEXT_FIELD "TovelSSH-Proxy-Failure-Text"

/* Where the failed request went, as the server sees it. */
typedef struct TovelSSHFailurePlace {
  bool socket;      /* a Unix socket or named pipe: name is its path */
  const char *name; /* the path, or the TCP host (may be NULL when loopback) */
  size_t length;
  bool loopback;    /* a TCP port of the server itself */
  uint16_t port;
  /* The server's name as the user knows it (NULL: it is called "the
   * server"); names longer than 120 bytes are cut with "…". */
  const char *server;
  size_t server_length;
  const char *real_path; /* a socket's path without links, as the server named it; may be NULL */
  size_t real_path_length;
} TovelSSHFailurePlace;

/* The field's value for a kind ("nothing-listening"...), "" for NONE. */
const char *tovelssh_failure_field(TovelSSHFailureKind kind);
/* The kind a field's value names (letter case ignored), NONE for others. */
TovelSSHFailureKind tovelssh_failure_from_field(const char *value, size_t length);

/* A path as the path field carries it: bytes other than printable ASCII,
 * and "%", as "%XX". False (out empty) when it does not fit in out_size. */
bool tovelssh_failure_path_encode(const char *path, size_t length, char *out, size_t out_size);
/* The path back from the field's value; false for a malformed value. out
 * receives at most length bytes. */
bool tovelssh_failure_path_decode(const char *value, size_t length, char *out, size_t *out_length);

/*
 * Writes the title and the sentence, each NUL-terminated, into the two
 * buffers. In every name shown (path, host, server, path without links),
 * bytes that are not UTF-8, controls, bidirectional controls, line and paragraph
 * separators and default-ignorable characters are percent-escaped (a path
 * of another account's choosing must not break or reorder the sentence);
 * callers that can judge more (the client, with Unicode's data) escape more
 * before. Names that so shown are longer than 300 bytes are cut with "…"
 * (the server's at 120). False (both empty) for NONE or when a buffer is too small; 96 bytes of title and 1024
 * of text always suffice.
 */
bool tovelssh_failure_texts(TovelSSHFailureKind kind, const TovelSSHFailurePlace *place, char *title,
                            size_t title_size, char *text, size_t text_size);

#ifdef __cplusplus
}
#endif

#endif /* TOVELSSH_FAILURE_TEXTS_H */
