/* HTTP head rebuilding and authority rewriting. Field names and values come
 * from browsers and from servers' applications; nothing is copied into a line
 * that could end it early. */
#include "http_rewrite.h"
#include "ascii_text.h"
#include "tovelssh/failure_texts.h"
#include "tovelssh/http_proxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char tcp_alias_suffix[] = ".tcp.tovelssh.localhost";
#define TCP_ALIAS_SUFFIX_LENGTH 23u

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool contains_folded(const char *text, size_t length, const char *needle)
{
    size_t n = strlen(needle);
    for (size_t i = 0; i + n <= length; i++) {
        if (ascii_equals(text + i, n, needle))
            return true;
    }
    return false;
}

static bool starts_folded(const char *text, size_t length, const char *prefix)
{
    size_t n = strlen(prefix);
    return length >= n && ascii_equals(text, n, prefix);
}

static size_t trim_trailing(const char *value, size_t length)
{
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t'))
        length--;
    return length;
}

/* RFC 9110 token characters. */
static bool is_token(const char *name, size_t length)
{
    static const char specials[] = "!#$%&'*+-.^_`|~";
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
                  (c != '\0' && strchr(specials, c) != NULL);
        if (!ok)
            return false;
    }
    return true;
}

static bool is_safe_value(const char *value, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (value[i] == '\r' || value[i] == '\n' || value[i] == '\0')
            return false;
    }
    return true;
}

bool tovelsshpriv_connection_lists_token(const TovelSSHHTTPField *fields, size_t count,
                                         const char *name, size_t name_length)
{
    if (fields == NULL || name == NULL)
        return false;
    for (size_t f = 0; f < count; f++) {
        if (!ascii_equals(fields[f].name, fields[f].name_length, "connection"))
            continue;
        const char *v = fields[f].value;
        size_t n = fields[f].value_length, i = 0;
        while (i <= n) {
            size_t start = i;
            while (i < n && v[i] != ',')
                i++;
            size_t end = i;
            while (start < end && (v[start] == ' ' || v[start] == '\t'))
                start++;
            while (end > start && (v[end - 1] == ' ' || v[end - 1] == '\t'))
                end--;
            if (end - start == name_length) {
                bool same = true;
                for (size_t k = 0; k < name_length && same; k++)
                    same = ascii_lower(v[start + k]) == ascii_lower(name[k]);
                if (same)
                    return true;
            }
            i++; /* past the ',' (or the end) */
        }
    }
    return false;
}

static const char *const hop_by_hop[] = {
    "connection", "proxy-connection", "proxy-authorization", "proxy-authenticate", "keep-alive",
    "te", "trailer", "transfer-encoding", "upgrade",
};

static bool is_hop_by_hop(const char *name, size_t length)
{
    for (size_t i = 0; i < sizeof hop_by_hop / sizeof hop_by_hop[0]; i++) {
        if (ascii_equals(name, length, hop_by_hop[i]))
            return true;
    }
    return false;
}

/* The fields by which the proxy names the failure of its own answers: an
 * app's response that carried them would have the client show the proxy's
 * failure page, with a path or a sentence of the app's choosing, in place of
 * the app's. */
static bool is_proxy_failure_field(const char *name, size_t length)
{
    return ascii_equals(name, length, TOVELSSH_FAILURE_FIELD) ||
           ascii_equals(name, length, TOVELSSH_FAILURE_PATH_FIELD) ||
           ascii_equals(name, length, TOVELSSH_FAILURE_TEXT_FIELD) ||
           ascii_equals(name, length, TOVELSSH_ERROR_FIELD);
}

static bool write_line(TovelSSHHTTPAppend append, void *context, const char *name,
                       size_t name_length, const char *value, size_t value_length)
{
    return append(context, name, name_length) && append(context, ": ", 2) &&
           append(context, value, value_length) && append(context, "\r\n", 2);
}

/* "host:port", or "[host]:port" for a host with ':' not yet in brackets;
 * without ":80". Returns the length, or 0 when it does not fit. */
static size_t format_authority(const char *host, size_t host_length, unsigned port, char *out,
                               size_t capacity)
{
    bool bracket = memchr(host, ':', host_length) != NULL && !(host_length > 0 && host[0] == '[');
    int n = bracket ? snprintf(out, capacity, "[%.*s]:%u", (int)host_length, host, port)
                    : snprintf(out, capacity, "%.*s:%u", (int)host_length, host, port);
    if (n < 0 || (size_t)n >= capacity)
        return 0;
    size_t length = (size_t)n;
    if (port == 80)
        length -= 3;
    out[length] = '\0';
    return length;
}

/* ---- URL authorities ----------------------------------------------------- */

/* The alias of a loopback authority of the server, or 0 when host is none. */
static size_t browser_alias(const char *host, size_t length, char out[64])
{
    if (length >= 64)
        return 0;
    uint8_t quad[4];
    const char *label;
    size_t label_length;
    if (ascii_equals(host, length, "localhost")) {
        label = "localhost";
        label_length = 9;
    } else if (tovelsshpriv_ipv4_parse(host, length, quad) && quad[0] == 127) {
        label = host;
        label_length = length;
    } else if (ascii_equals(host, length, "::1") || ascii_equals(host, length, "[::1]") ||
               ascii_equals(host, length, "0:0:0:0:0:0:0:1") ||
               ascii_equals(host, length, "[0:0:0:0:0:0:0:1]")) {
        label = "ip6-localhost";
        label_length = 13;
    } else {
        return 0;
    }
    if (label_length > 40)
        return 0;
    memcpy(out, label, label_length);
    memcpy(out + label_length, tcp_alias_suffix, TCP_ALIAS_SUFFIX_LENGTH);
    out[label_length + TCP_ALIAS_SUFFIX_LENGTH] = '\0';
    return label_length + TCP_ALIAS_SUFFIX_LENGTH;
}

/* The server's authority of a loopback alias, or 0. */
static size_t upstream_host(const char *host, size_t length, char out[64])
{
    char connect[64];
    size_t connect_length = 0;
    if (!tovelsshpriv_loopback_alias(host, length, connect, &connect_length))
        return 0;
    if (strcmp(connect, "::1") == 0) {
        memcpy(out, "[::1]", 6);
        return 5;
    }
    memcpy(out, connect, connect_length + 1);
    return connect_length;
}

static char *copy_text(const char *text, size_t length, size_t *out_length)
{
    char *copy = malloc(length + 1);
    if (copy == NULL)
        return NULL;
    if (length > 0)
        memcpy(copy, text, length);
    copy[length] = '\0';
    if (out_length != NULL)
        *out_length = length;
    return copy;
}

char *tovelsshpriv_text_replace(const char *text, size_t length, size_t start, size_t end,
                                const char *replacement, size_t replacement_length,
                                size_t *out_length)
{
    size_t total = start + replacement_length + (length - end);
    char *out = malloc(total + 1);
    if (out == NULL)
        return NULL;
    memcpy(out, text, start);
    if (replacement_length > 0)
        memcpy(out + start, replacement, replacement_length);
    memcpy(out + start + replacement_length, text + end, length - end);
    out[total] = '\0';
    if (out_length != NULL)
        *out_length = total;
    return out;
}

bool tovelsshpriv_url_parts(const char *url, size_t length, TovelSSHURLParts *parts)
{
    size_t scheme_end = 0;
    while (scheme_end + 3 <= length && memcmp(url + scheme_end, "://", 3) != 0)
        scheme_end++;
    if (scheme_end + 3 > length)
        return false;
    size_t host_start = scheme_end + 3, authority_end = host_start;
    while (authority_end < length && url[authority_end] != '/' && url[authority_end] != '?' &&
           url[authority_end] != '#')
        authority_end++;
    size_t host_end;
    if (host_start < authority_end && url[host_start] == '[') {
        const char *close = memchr(url + host_start, ']', authority_end - host_start);
        if (close == NULL)
            return false;
        host_end = (size_t)(close - url) + 1;
    } else {
        const char *colon = memchr(url + host_start, ':', authority_end - host_start);
        host_end = colon != NULL ? (size_t)(colon - url) : authority_end;
    }
    parts->scheme_end = scheme_end;
    parts->host_start = host_start;
    parts->host_end = host_end;
    parts->authority_end = authority_end;
    return true;
}

char *tovelsshpriv_rewrite_url_authority(const char *url, size_t length, int direction,
                                         size_t *out_length)
{
    if (out_length != NULL)
        *out_length = 0;
    if (url == NULL)
        return copy_text("", 0, out_length);
    TovelSSHURLParts parts;
    if (!tovelsshpriv_url_parts(url, length, &parts))
        return copy_text(url, length, out_length);
    const size_t scheme_end = parts.scheme_end, host_start = parts.host_start,
                 host_end = parts.host_end;
    bool scheme_ok;
    if (direction == TOVELSSH_REWRITE_TO_UPSTREAM)
        scheme_ok = ascii_equals(url, scheme_end, "http") || ascii_equals(url, scheme_end, "https") ||
                    ascii_equals(url, scheme_end, "ws") || ascii_equals(url, scheme_end, "wss");
    else if (direction == TOVELSSH_REWRITE_TO_BROWSER)
        scheme_ok = ascii_equals(url, scheme_end, "http") || ascii_equals(url, scheme_end, "ws");
    else
        scheme_ok = false;
    if (!scheme_ok)
        return copy_text(url, length, out_length);

    char replacement[64];
    size_t replacement_length = direction == TOVELSSH_REWRITE_TO_UPSTREAM
                                    ? upstream_host(url + host_start, host_end - host_start, replacement)
                                    : browser_alias(url + host_start, host_end - host_start, replacement);
    if (replacement_length == 0)
        return copy_text(url, length, out_length);
    return tovelsshpriv_text_replace(url, length, host_start, host_end, replacement,
                                     replacement_length, out_length);
}

/* ---- rewriter ------------------------------------------------------------ */

TovelSSHAuthorityRewriter *tovelsshpriv_rewriter_create(const TovelSSHProxyTarget *target,
                                                        bool rewrite)
{
    if (target == NULL || target->kind == TOVELSSH_TARGET_REFUSED ||
        target->request.length >= 256)
        return NULL;
    const char *host = target->request.host;
    size_t length = (size_t)target->request.length;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)host[i];
        if (c < 0x20 || c == 0x7F)
            return NULL;
    }
    TovelSSHAuthorityRewriter *rewriter = calloc(1, sizeof *rewriter);
    if (rewriter == NULL || !rewrite)
        return rewriter;

    char connect[64];
    size_t connect_length = 0;
    if (target->kind == TOVELSSH_TARGET_TCP &&
        tovelsshpriv_loopback_alias(host, length, connect, &connect_length)) {
        char authority[266];
        size_t n = format_authority(target->connect.host, (size_t)target->connect.length,
                                    target->connect.port, authority, sizeof authority);
        if (n == 0 || (rewriter->upstream_authority = copy_text(authority, n, NULL)) == NULL) {
            free(rewriter);
            return NULL;
        }
        rewriter->upstream_authority_length = n;
    }
    size_t trimmed = length;
    while (trimmed > 0 && host[trimmed - 1] == '.')
        trimmed--;
    rewriter->under_engine_suffix =
        trimmed >= 20 && ascii_equals(host + trimmed - 19, 19, ".tovelssh.localhost");
    return rewriter;
}

void tovelsshpriv_rewriter_free(TovelSSHAuthorityRewriter *rewriter)
{
    if (rewriter == NULL)
        return;
    free(rewriter->upstream_authority);
    free(rewriter->body);
    free(rewriter);
}

/* Writes one line through the request rewrite. */
static bool rewrite_request_line(TovelSSHAuthorityRewriter *rewriter, TovelSSHHTTPAppend append,
                                 void *context, const char *name, size_t name_length,
                                 const char *value, size_t value_length)
{
    if (rewriter->accepts_html && ascii_equals(name, name_length, "accept-encoding"))
        return true;
    if (rewriter->upstream_authority != NULL) {
        if (ascii_equals(name, name_length, "host"))
            return write_line(append, context, name, name_length, rewriter->upstream_authority,
                              rewriter->upstream_authority_length);
        if (ascii_equals(name, name_length, "origin") || ascii_equals(name, name_length, "referer") ||
            ascii_equals(name, name_length, "sec-websocket-origin")) {
            size_t n = 0;
            char *rewritten =
                tovelsshpriv_rewrite_url_authority(value, value_length, TOVELSSH_REWRITE_TO_UPSTREAM, &n);
            if (rewritten == NULL)
                return false;
            bool ok = write_line(append, context, name, name_length, rewritten, n);
            free(rewritten);
            return ok;
        }
    }
    return write_line(append, context, name, name_length, value, value_length);
}

/* Writes one line through the response rewrite. */
static bool rewrite_response_line(TovelSSHAuthorityRewriter *rewriter, TovelSSHHTTPAppend append,
                                  void *context, const char *name, size_t name_length,
                                  const char *value, size_t value_length)
{
    if (rewriter->under_engine_suffix) {
        if (ascii_equals(name, name_length, "content-type") &&
            contains_folded(value, value_length, "text/html"))
            rewriter->html = true;
        if (ascii_equals(name, name_length, "content-encoding")) {
            size_t start = 0, end = value_length;
            while (start < end && (value[start] == ' ' || value[start] == '\t'))
                start++;
            while (end > start && (value[end - 1] == ' ' || value[end - 1] == '\t'))
                end--;
            if (!ascii_equals(value + start, end - start, "identity"))
                rewriter->encoded = true;
        }
    }
    if (rewriter->upstream_authority != NULL &&
        (ascii_equals(name, name_length, "location") ||
         ascii_equals(name, name_length, "access-control-allow-origin"))) {
        size_t n = 0;
        char *rewritten =
            tovelsshpriv_rewrite_url_authority(value, value_length, TOVELSSH_REWRITE_TO_BROWSER, &n);
        if (rewritten == NULL)
            return false;
        bool ok = write_line(append, context, name, name_length, rewritten, n);
        free(rewritten);
        return ok;
    }
    return write_line(append, context, name, name_length, value, value_length);
}

bool tovelsshpriv_forward_headers(const TovelSSHHTTPHead *head, TovelSSHHTTPAppend append,
                                  void *context, TovelSSHAuthorityRewriter *rewriter,
                                  bool chunk_response)
{
    if (head == NULL || append == NULL || (head->fields == NULL && head->field_count > 0))
        return false;
    const TovelSSHHTTPField *fields = head->fields;
    size_t count = head->field_count;
    for (size_t i = 0; i < count; i++) {
        if (!is_token(fields[i].name, fields[i].name_length) ||
            (fields[i].value == NULL && fields[i].value_length > 0) ||
            !is_safe_value(fields[i].value, fields[i].value_length))
            return false;
    }

    const bool socket_app = head->socket_app;
    if (head->request) {
        size_t host_length = (size_t)head->target.length;
        if (host_length == 0 || host_length > 255)
            return false;
        for (size_t i = 0; i < host_length; i++) {
            unsigned char c = (unsigned char)head->target.host[i];
            if (c < 0x21 || c > 0x7E)
                return false;
        }
        if (rewriter != NULL && rewriter->under_engine_suffix) {
            for (size_t i = 0; i < count && !rewriter->accepts_html; i++) {
                if (ascii_equals(fields[i].name, fields[i].name_length, "accept") &&
                    contains_folded(fields[i].value, fields[i].value_length, "text/html"))
                    rewriter->accepts_html = true;
            }
        }
        char authority[270];
        size_t n = format_authority(head->target.host, host_length, head->target.port, authority,
                                    sizeof authority);
        if (n == 0)
            return false;
        if (socket_app) {
            memcpy(authority, "localhost", 10);
            n = 9;
        }
        bool ok = rewriter != NULL
                      ? rewrite_request_line(rewriter, append, context, "Host", 4, authority, n)
                      : write_line(append, context, "Host", 4, authority, n);
        if (!ok)
            return false;
    }

    for (size_t i = 0; i < count; i++) {
        const char *name = fields[i].name;
        size_t name_length = fields[i].name_length;
        const char *value = fields[i].value != NULL ? fields[i].value : "";
        size_t value_length = trim_trailing(value, fields[i].value_length);
        if (is_hop_by_hop(name, name_length) ||
            tovelsshpriv_connection_lists_token(fields, count, name, name_length))
            continue;
        if (head->request && ascii_equals(name, name_length, "host"))
            continue;
        if (!head->request && is_proxy_failure_field(name, name_length))
            continue;
        if (!head->request && (chunk_response || head->no_length) &&
            ascii_equals(name, name_length, "content-length"))
            continue;
        char *translated = NULL;
        if (socket_app) {
            size_t n = 0;
            const int status =
                tovelssh_socket_app_field(head->request, name, name_length, value, value_length,
                                          head->target.host, (size_t)head->target.length,
                                          &translated, &n);
            if (status < 0)
                return false;
            if (status > 0) {
                value = translated;
                value_length = n;
            }
        }
        bool ok;
        if (rewriter == NULL)
            ok = write_line(append, context, name, name_length, value, value_length);
        else if (head->request)
            ok = rewrite_request_line(rewriter, append, context, name, name_length, value, value_length);
        else
            ok = rewrite_response_line(rewriter, append, context, name, name_length, value,
                                       value_length);
        free(translated);
        if (!ok)
            return false;
    }

    if (rewriter != NULL) {
        if (head->request && rewriter->accepts_html &&
            !write_line(append, context, "Accept-Encoding", 15, "identity", 8))
            return false;
        if (!head->request)
            rewriter->rewrite_body = chunk_response && rewriter->html && !rewriter->encoded &&
                                     rewriter->under_engine_suffix;
    }
    return true;
}

/* ---- HTML bodies --------------------------------------------------------- */

static bool emit_piece(TovelSSHHTTPAppend emit, void *context, const char *bytes, size_t length)
{
    return length == 0 || emit(context, bytes, length);
}

static void drop_body(TovelSSHAuthorityRewriter *rewriter)
{
    free(rewriter->body);
    rewriter->body = NULL;
    rewriter->body_length = 0;
    rewriter->body_capacity = 0;
}

bool tovelsshpriv_rewriter_body(TovelSSHAuthorityRewriter *rewriter, const char *bytes,
                                size_t length, TovelSSHHTTPAppend emit, void *context)
{
    if (emit == NULL || (bytes == NULL && length > 0))
        return false;
    if (rewriter == NULL || !rewriter->rewrite_body || rewriter->passing || rewriter->finished)
        return emit_piece(emit, context, bytes, length);
    if (length == 0)
        return true;
    bool fits = length <= TOVELSSH_REWRITE_BODY_MAX - rewriter->body_length;
    if (fits && rewriter->body_length + length > rewriter->body_capacity) {
        size_t capacity = rewriter->body_capacity == 0 ? 16384 : rewriter->body_capacity;
        while (capacity < rewriter->body_length + length)
            capacity *= 2;
        if (capacity > TOVELSSH_REWRITE_BODY_MAX)
            capacity = TOVELSSH_REWRITE_BODY_MAX;
        char *grown = realloc(rewriter->body, capacity);
        if (grown == NULL) {
            fits = false;
        } else {
            rewriter->body = grown;
            rewriter->body_capacity = capacity;
        }
    }
    if (!fits) {
        /* Too large (or no memory): what was held goes out as it came, and so
         * does everything after it. */
        rewriter->passing = true;
        bool ok = emit_piece(emit, context, rewriter->body, rewriter->body_length);
        drop_body(rewriter);
        return ok && emit_piece(emit, context, bytes, length);
    }
    memcpy(rewriter->body + rewriter->body_length, bytes, length);
    rewriter->body_length += length;
    return true;
}

static bool is_authority_lead(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '"' || c == '\'' ||
           c == '(' || c == '=';
}

static bool is_host_run_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.';
}

/* An authority to rewrite at position i: writes the alias and returns the
 * positions of the host and of the end of the port, or false. */
static bool match_authority(const char *html, size_t length, size_t i, size_t *host_start,
                            size_t *host_end, size_t *port_end, char alias[64], size_t *alias_length)
{
    size_t lead;
    char first = ascii_lower(html[i]);
    if (first != 'h' && first != 'w' && first != '/')
        return false;
    if (starts_folded(html + i, length - i, "http://"))
        lead = 7;
    else if (starts_folded(html + i, length - i, "ws://"))
        lead = 5;
    else if (length - i >= 2 && html[i] == '/' && html[i + 1] == '/' &&
             (i == 0 || is_authority_lead(html[i - 1])))
        lead = 2;
    else
        return false;
    size_t start = i + lead, end = start;
    if (start < length && html[start] == '[') {
        while (end < length && end - start <= 32 && html[end] != ']')
            end++;
        if (end >= length || html[end] != ']')
            return false;
        end++;
    } else {
        while (end < length && end - start <= 32 && is_host_run_byte(html[end]))
            end++;
        if (end - start > 32)
            return false;
    }
    if (end == start || end - start > 63 || end >= length || html[end] != ':')
        return false;
    size_t digits = end + 1, stop = digits;
    unsigned value = 0;
    while (stop < length && is_digit(html[stop]) && stop - digits < 6) {
        value = value * 10u + (unsigned)(html[stop] - '0');
        stop++;
    }
    if (stop == digits || stop - digits > 5 || value > 65535)
        return false;
    size_t n = browser_alias(html + start, end - start, alias);
    if (n == 0)
        return false;
    *host_start = start;
    *host_end = end;
    *port_end = stop;
    *alias_length = n;
    return true;
}

bool tovelsshpriv_rewriter_finish(TovelSSHAuthorityRewriter *rewriter, TovelSSHHTTPAppend emit,
                                  void *context)
{
    if (emit == NULL)
        return false;
    if (rewriter == NULL || rewriter->finished)
        return true;
    rewriter->finished = true;
    if (!rewriter->rewrite_body || rewriter->passing || rewriter->body_length == 0) {
        drop_body(rewriter);
        return true;
    }
    const char *html = rewriter->body;
    size_t length = rewriter->body_length;
    /* Each rewrite adds at most 40 bytes to a match of at least 8, so the
     * result is under six times the input; it is built in growing steps. */
    size_t capacity = length + 4096, n = 0;
    char *out = malloc(capacity);
    bool ok = out != NULL;
    for (size_t i = 0; ok && i < length;) {
        size_t host_start, host_end, port_end, alias_length;
        char alias[64];
        const char *piece = html + i;
        size_t piece_length = 1, next = i + 1;
        char rewritten[64 + 8 + 6];
        if (match_authority(html, length, i, &host_start, &host_end, &port_end, alias, &alias_length)) {
            size_t lead = host_start - i, port = port_end - host_end;
            memcpy(rewritten, html + i, lead);
            memcpy(rewritten + lead, alias, alias_length);
            memcpy(rewritten + lead + alias_length, html + host_end, port);
            piece = rewritten;
            piece_length = lead + alias_length + port;
            next = port_end;
        }
        if (n + piece_length > TOVELSSH_REWRITE_RESULT_MAX) {
            ok = false;
            break;
        }
        if (n + piece_length > capacity) {
            size_t grown_capacity = capacity * 2;
            char *grown = realloc(out, grown_capacity);
            if (grown == NULL) {
                ok = false;
                break;
            }
            out = grown;
            capacity = grown_capacity;
        }
        memcpy(out + n, piece, piece_length);
        n += piece_length;
        i = next;
    }
    bool emitted = ok ? emit_piece(emit, context, out, n) : emit_piece(emit, context, html, length);
    free(out);
    drop_body(rewriter);
    return emitted;
}
