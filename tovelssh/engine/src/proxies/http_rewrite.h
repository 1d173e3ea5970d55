/* Rebuilding HTTP message heads for the proxy: hop-by-hop fields removed, the
 * Host field taken from the request target, and (when the proxy rewrites
 * authorities) translation between the loopback aliases the browser sees
 * (localhost.tcp.tovelssh.localhost, ...) and the loopback authorities the
 * server's application expects (localhost, [::1], 127.a.b.c), in header fields
 * and inside HTML bodies.
 *
 * The inputs are plain lists of header fields, so the proxy connection can
 * feed them from its parser's callbacks. Output goes through a caller-supplied
 * append function, so the caller keeps its own buffers and limits. */
#ifndef TOVELSSH_HTTP_REWRITE_H
#define TOVELSSH_HTTP_REWRITE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "proxy_target.h"
#include "tovelssh/http_message.h" /* TovelSSHHTTPField, TovelSSHHTTPAppend */

#ifdef __cplusplus
extern "C" {
#endif

/* The field of the proxy's own answers that says its connection failed. */
#define TOVELSSH_ERROR_FIELD "TovelSSH-Proxy-Error"

#define TOVELSSH_REWRITE_BODY_MAX 2097152u   /* HTML collected for rewriting */
#define TOVELSSH_REWRITE_RESULT_MAX 8388608u /* rewritten HTML emitted as one chunk */

/* A message head to forward. */
typedef struct TovelSSHHTTPHead {
    bool request;                   /* a request head (else a response head) */
    const TovelSSHHTTPField *fields; /* in the order received */
    size_t field_count;
    TovelSSHHostPort target; /* host (lower case) and port of the request target */
    /* The app is addressed as "localhost" (a socket or pipe app): Host is
     * localhost and the fields that name the target's host are translated
     * (tovelssh_socket_app_field). */
    bool socket_app;
    bool no_length; /* a response head whose Content-Length is not passed on */
} TovelSSHHTTPHead;

/* One exchange's authority rewriting; made when the request head is forwarded
 * and freed after the response. */
typedef struct TovelSSHAuthorityRewriter {
    /* "host:port" of the destination (host in brackets when it holds ':'),
     * NUL-terminated; NULL when the request host is not a loopback alias. */
    char *upstream_authority;
    size_t upstream_authority_length;
    bool under_engine_suffix; /* the request host lies under ".tovelssh.localhost" */
    bool accepts_html;        /* the request asked for HTML */
    bool html;                /* the response is HTML */
    bool encoded;             /* the response carries a content encoding */
    bool rewrite_body;        /* the response body is HTML that will be rewritten */
    bool passing;             /* collecting gave up: pieces pass unchanged */
    bool finished;            /* the body has been emitted */
    char *body;               /* HTML collected so far */
    size_t body_length;
    size_t body_capacity;
} TovelSSHAuthorityRewriter;

/* Whether any Connection field lists name (comma-separated tokens, spaces and
 * tabs around them skipped, compared case-insensitively). */
bool tovelsshpriv_connection_lists_token(const TovelSSHHTTPField *fields, size_t count,
                                         const char *name, size_t name_length);

/* Whether a request host names a Unix socket or named pipe of the server. */
bool tovelsshpriv_host_names_socket(const TovelSSHHostPort *target);

/* Writes the forwarded header lines ("Name: value\r\n") of a head: for a
 * request the Host line first ("localhost" for a socket app, whose fields
 * are translated by tovelssh_socket_app_field); never the hop-by-hop fields
 * or the fields that a Connection field lists; never a request's own Host
 * field; never the proxy's own failure fields in a response; no
 * Content-Length in a response whose body is re-chunked (chunk_response) or
 * that has none (no_length).
 * With a rewriter the lines go through its request or response rewrite. False
 * when a field cannot be forwarded safely (a name that is not a token, a
 * value with CR, LF or NUL, an unusable request host), when memory runs out
 * or when append fails. */
bool tovelsshpriv_forward_headers(const TovelSSHHTTPHead *head, TovelSSHHTTPAppend append,
                                  void *context, TovelSSHAuthorityRewriter *rewriter,
                                  bool chunk_response);

/* The head writers of tovelssh/http_message.h with the target as the proxy
 * holds it and the exchange's rewriter (NULL: none). */
bool tovelsshpriv_http_request_head(const TovelSSHHTTPHeadInfo *request, const char *path,
                                    size_t path_length, const TovelSSHHostPort *target,
                                    bool socket_app, TovelSSHAuthorityRewriter *rewriter,
                                    TovelSSHHTTPAppend append, void *context);
bool tovelsshpriv_http_answer_head(const TovelSSHHTTPHeadInfo *answer,
                                   const TovelSSHHTTPExchange *exchange,
                                   const TovelSSHHostPort *target, bool socket_app,
                                   TovelSSHAuthorityRewriter *rewriter, TovelSSHHTTPAppend append,
                                   void *context, bool *chunked_body);

/* Makes the rewriter of an exchange to target; rewrite false gives one that
 * changes nothing. NULL when the target is refused, its request host is 256
 * bytes or longer or holds a control byte, or memory runs out: the request
 * then fails. */
TovelSSHAuthorityRewriter *tovelsshpriv_rewriter_create(const TovelSSHProxyTarget *target,
                                                        bool rewrite);
void tovelsshpriv_rewriter_free(TovelSSHAuthorityRewriter *rewriter);

enum {
    TOVELSSH_REWRITE_TO_UPSTREAM = 0, /* aliases to the server's authorities */
    TOVELSSH_REWRITE_TO_BROWSER = 1   /* the server's loopback authorities to aliases */
};

/* A new NUL-terminated copy of url with its host translated in direction;
 * unchanged when its scheme or host does not qualify. NULL only when memory
 * runs out. */
char *tovelsshpriv_rewrite_url_authority(const char *url, size_t length, int direction,
                                         size_t *out_length);

/* Where the parts of an absolute URL lie: the scheme is the text before the
 * first "://"; the host starts after it and ends after its ']' (a host in
 * brackets) or at the first ':' of the authority, which ends at the first
 * '/', '?' or '#'. False when there is no "://" or a '[' is not closed. */
typedef struct TovelSSHURLParts {
    size_t scheme_end;
    size_t host_start;
    size_t host_end;
    size_t authority_end;
} TovelSSHURLParts;
bool tovelsshpriv_url_parts(const char *url, size_t length, TovelSSHURLParts *parts);

/* A new NUL-terminated copy of text with the bytes from start to end
 * replaced; NULL only when memory runs out. */
char *tovelsshpriv_text_replace(const char *text, size_t length, size_t start, size_t end,
                                const char *replacement, size_t replacement_length,
                                size_t *out_length);

/* The HTML body filter: one piece of the response body, and the end of it.
 * emit writes one non-empty chunk to the client; false from emit is returned. */
bool tovelsshpriv_rewriter_body(TovelSSHAuthorityRewriter *rewriter, const char *bytes,
                                size_t length, TovelSSHHTTPAppend emit, void *context);
bool tovelsshpriv_rewriter_finish(TovelSSHAuthorityRewriter *rewriter, TovelSSHHTTPAppend emit,
                                  void *context);

#ifdef __cplusplus
}
#endif

#endif
