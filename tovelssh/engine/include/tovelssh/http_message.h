/* The one reader and writer of HTTP/1.1 messages for every proxy of the
 * project: the engine's HTTP proxy (its CONNECT tunnels and SOCKS front end
 * included) and This PC's proxy read the browser's requests and the apps'
 * answers with it and rebuild every head they pass on with it. A stream is
 * thus read by one set of rules, llhttp's in strict mode and ours on top of
 * them, and what reaches either side is a head the proxy wrote from what it
 * read, never bytes another reader might take apart otherwise.
 *
 * Reading. A reader takes a stream of requests or of answers in pieces of
 * any size and calls its handler for each head, each piece of body (chunk
 * framing removed) and each end (with the trailer fields). It refuses (and
 * cannot read on):
 *   - a head line not ended by CR LF, a CR not followed by LF, a NUL, white
 *     space before a field's colon, a field name that is no token;
 *   - more than TOVELSSH_HTTP_HEAD_MAX bytes of start line text, names and
 *     values in one head, or more than TOVELSSH_HTTP_FIELDS_MAX fields;
 *   - framing that two readers could take apart: Transfer-Encoding other than
 *     one field "chunked", Transfer-Encoding with Content-Length, more than
 *     one Content-Length field or one that is not decimal, a Connection field that lists
 *     Content-Length, Transfer-Encoding or Host;
 *   - requests other than HTTP/1.1 (CONNECT: 1.0 or 1.1), answers other than
 *     HTTP/1.x, a status below 100, a reason phrase with a control byte;
 *   - trailer fields that frame, route or authorise a message. (Trailer lines
 *     are read by llhttp's rules alone, which take a lone LF as a line end
 *     there; trailers are never passed on as they came, so no other reader
 *     sees those bytes.)
 * Answers with status 1xx, 204 or 304 never have a body, whatever their
 * fields say (as browsers read them); interim answers (1xx but 101) are
 * passed to the handler and reading goes on with the next answer.
 *
 * Writing. Heads are written from what a reader read: hop-by-hop fields, the
 * fields a Connection field names and the proxy's own fields are never
 * passed on; the framing and upgrade fields are the writer's own. */
#ifndef TOVELSSH_HTTP_MESSAGE_H
#define TOVELSSH_HTTP_MESSAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_HTTP_HEAD_MAX 65536u /* start line text, names and values of one head */
#define TOVELSSH_HTTP_FIELDS_MAX 256u

/* One header field: name and value (without the blanks around it). Neither
 * is NUL-terminated. */
typedef struct TovelSSHHTTPField {
    const char *name;
    size_t name_length;
    const char *value;
    size_t value_length;
} TovelSSHHTTPField;

/* Appends bytes to the caller's output; false stops the work (a limit or
 * memory), and the function that called it returns false. */
typedef bool (*TovelSSHHTTPAppend)(void *context, const char *bytes, size_t length);

/* One head as a reader read it; valid until the reader reads on past the
 * message's end. */
typedef struct TovelSSHHTTPHeadInfo {
    bool request;
    const char *method; /* requests: "GET", "POST", ... (NUL-terminated) */
    const char *target; /* a request's target, or an answer's reason phrase */
    size_t target_length;
    unsigned status;        /* answers */
    unsigned version_minor; /* HTTP/1.x */
    const TovelSSHHTTPField *fields;
    size_t field_count;
    bool chunked;        /* the body is chunked */
    bool has_length;     /* the body has a Content-Length */
    uint64_t length;     /* its value */
    bool keep_alive;     /* the sender keeps the connection after the message */
    bool upgrade;        /* a request that asks to switch protocols (Upgrade, and a
                            Connection field that lists "upgrade"); not CONNECT */
    bool connect;        /* a CONNECT request */
} TovelSSHHTTPHeadInfo;

/* What a handler answers. */
enum {
    TOVELSSH_HTTP_GO_ON = 0,
    TOVELSSH_HTTP_NO_BODY = 1, /* from head, for an answer: the answer to a HEAD request */
    TOVELSSH_HTTP_STOP = 2,    /* stop here; a later read goes on from here */
    TOVELSSH_HTTP_REFUSE = -1  /* the stream is refused */
};

typedef struct TovelSSHHTTPReadHandler {
    int (*head)(void *context, const TovelSSHHTTPHeadInfo *head);
    /* One piece of the body. */
    int (*body)(void *context, const char *bytes, size_t length);
    /* The message's end, with its trailer fields (a chunked body's). */
    int (*end)(void *context, const TovelSSHHTTPField *trailers, size_t trailer_count);
} TovelSSHHTTPReadHandler;

typedef struct TovelSSHHTTPReader TovelSSHHTTPReader;

/* A reader of requests (requests true) or of answers; the handler's
 * functions may be NULL. NULL when memory runs out. */
TovelSSHHTTPReader *tovelssh_http_reader_create(bool requests, const TovelSSHHTTPReadHandler *handler,
                                                void *context);
void tovelssh_http_reader_free(TovelSSHHTTPReader *reader);
/* Forgets everything read: the next byte starts a message. */
void tovelssh_http_reader_reset(TovelSSHHTTPReader *reader);

/* What a read did. *taken says how many bytes it took; the rest are the
 * caller's (the next message's, or the switched stream's). */
enum {
    TOVELSSH_HTTP_READ_MORE = 0,     /* took everything; a message is under way or none began */
    TOVELSSH_HTTP_READ_END = 1,      /* a message ended (interim answers do not count) */
    TOVELSSH_HTTP_READ_SWITCHED = 2, /* a CONNECT, an upgrade request or a 101 answer ended:
                                        what follows is not HTTP */
    TOVELSSH_HTTP_READ_STOPPED = 3,  /* a handler said STOP */
    TOVELSSH_HTTP_READ_FAILED = -1   /* refused: see tovelssh_http_reader_failure */
};
int tovelssh_http_read(TovelSSHHTTPReader *reader, const char *bytes, size_t length, size_t *taken);

/* The stream ended: END when that ends an answer whose body runs to the end
 * of its stream, MORE when no message had begun, else FAILED (cut short). */
int tovelssh_http_read_eof(TovelSSHHTTPReader *reader);

/* After SWITCHED of an upgrade request whose answer did not switch: the
 * stream is read as HTTP again. */
void tovelssh_http_reader_keep_reading(TovelSSHHTTPReader *reader);

enum {
    TOVELSSH_HTTP_FAILED_NONE = 0,
    TOVELSSH_HTTP_FAILED_MALFORMED = 1, /* what llhttp refuses, or a line end */
    TOVELSSH_HTTP_FAILED_TOO_LARGE = 2, /* a head over the limits */
    TOVELSSH_HTTP_FAILED_VERSION = 3,   /* a request that is not HTTP/1.1 (see above) */
    TOVELSSH_HTTP_FAILED_FRAMING = 4,   /* framing refused */
    TOVELSSH_HTTP_FAILED_CUT = 5,       /* the stream ended within a message */
    TOVELSSH_HTTP_FAILED_HANDLER = 6    /* a handler refused */
};
int tovelssh_http_reader_failure(const TovelSSHHTTPReader *reader);

/* Whether a Connection field of these lists token (comma-separated, blanks
 * around the elements skipped, letters without case). */
bool tovelssh_http_connection_lists(const TovelSSHHTTPField *fields, size_t count, const char *token,
                                    size_t token_length);

/* The first field of this name (letters without case) among the fields, and
 * how many there are; NULL when none. */
const TovelSSHHTTPField *tovelssh_http_field(const TovelSSHHTTPField *fields, size_t count, const char *name,
                                             size_t *found);

/* Where a request goes, for the heads written to it and back from it. */
typedef struct TovelSSHHTTPDestination {
    const char *host; /* as the request named it, lower case, an IPv6 literal without brackets */
    size_t host_length;
    uint16_t port;
    /* The app is addressed as "localhost" (an app on a socket or pipe): its
     * request heads name localhost where they name the host, and its answer
     * heads the host where they name localhost. */
    bool socket_app;
} TovelSSHHTTPDestination;

/* The head the app gets for a request: "<method> <path> HTTP/1.1", the Host
 * of the destination, the fields passed on, "Transfer-Encoding: chunked" when
 * the body is chunked (it goes on re-chunked), "Connection: Upgrade" and the
 * Upgrade field when the request asks to switch, and the empty line. A path
 * that does not start with '/' gets one. False when the head cannot be
 * passed on safely (a field or path with a control byte) or append fails. */
bool tovelssh_http_write_request_head(const TovelSSHHTTPHeadInfo *request, const char *path, size_t path_length,
                                      const TovelSSHHTTPDestination *destination, TovelSSHHTTPAppend append,
                                      void *context);

/* The exchange an answer belongs to. */
typedef struct TovelSSHHTTPExchange {
    bool upgrade_requested; /* the request asked to switch protocols */
    bool head_request;      /* it was a HEAD request */
    bool close_after;       /* the browser's connection ends after this answer */
} TovelSSHHTTPExchange;

/* The head the browser gets for an answer: "HTTP/1.1 <status> <reason>", the
 * fields passed on (but the proxy's own failure fields), and for a final
 * answer "Transfer-Encoding: chunked" when its body goes on re-chunked
 * (*chunked_body; never for 204, 304 and answers to HEAD) and
 * "Connection: close" when the exchange says so; for a 101, "Connection:
 * Upgrade" and its Upgrade field. False (nothing useful written) for a 101
 * that the request did not ask for or whose head does not name the switch, a
 * field that cannot be passed on safely, or when append fails. */
bool tovelssh_http_write_answer_head(const TovelSSHHTTPHeadInfo *answer, const TovelSSHHTTPExchange *exchange,
                                     const TovelSSHHTTPDestination *destination, TovelSSHHTTPAppend append,
                                     void *context, bool *chunked_body);

/* One chunk of a chunked body (nothing for length 0), and the last chunk
 * with an empty trailer section. */
bool tovelssh_http_write_chunk(const char *bytes, size_t length, TovelSSHHTTPAppend append, void *context);
bool tovelssh_http_write_last_chunk(TovelSSHHTTPAppend append, void *context);

/* The size line of a chunk of this length ("1f\r\n") written into line (at
 * least TOVELSSH_HTTP_CHUNK_LINE_MAX bytes); its length. */
#define TOVELSSH_HTTP_CHUNK_LINE_MAX (2 * sizeof(size_t) + 2)
size_t tovelssh_http_chunk_line(size_t length, char *line);

/* tovelssh_tunnel_start (http_proxy.h) reads the first bytes of a tunnel with
 * this reader: a request line it reads (HTTP/1.x, ended by CR LF) is HTTP. */

#ifdef __cplusplus
}
#endif

#endif
