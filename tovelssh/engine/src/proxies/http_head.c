/* Request targets and tunnel starts. Both read bytes a local client sent; the
 * host text chosen here is what the target grammar and the SSH channel see,
 * so nothing that could change its meaning downstream gets through. */
#include "http_head.h"
#include "ascii_text.h"

#include <string.h>

static bool starts_folded(const char *text, size_t length, const char *prefix)
{
    size_t n = strlen(prefix);
    if (length < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (ascii_lower(text[i]) != prefix[i])
            return false;
    }
    return true;
}

static bool host_byte(char c)
{
    unsigned char u = (unsigned char)c;
    return u >= 0x21 && u <= 0x7E && c != '%' && c != '@' && c != '[' && c != '\\' && c != ']';
}

/* 1..65535 in decimal digits only. */
static bool parse_port(const char *text, size_t length, uint16_t *port)
{
    if (length == 0)
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10u + (uint32_t)(text[i] - '0');
        if (value > 65535u)
            return false;
    }
    if (value == 0)
        return false;
    *port = (uint16_t)value;
    return true;
}

bool tovelsshpriv_http_request_target(const char *target, size_t length, bool connect,
                                      bool upgrade, TovelSSHHostPort *out, size_t *path_offset)
{
    if (target == NULL || out == NULL || path_offset == NULL)
        return false;
    memset(out, 0, sizeof *out);
    size_t at = 0;
    if (!connect) {
        if (starts_folded(target, length, "http://"))
            at = 7;
        else if (upgrade && starts_folded(target, length, "ws://"))
            at = 5;
        else
            return false;
    }
    size_t end = at;
    while (end < length && target[end] != '/' && target[end] != '?' && target[end] != '#')
        end++;
    if (connect && end != length)
        return false;

    const char *host;
    size_t host_length, after;
    if (at < end && target[at] == '[') {
        const char *close = memchr(target + at, ']', end - at);
        if (close == NULL)
            return false;
        host = target + at + 1;
        host_length = (size_t)(close - host);
        after = (size_t)(close - target) + 1;
        if (after != end && target[after] != ':')
            return false;
    } else {
        const char *colon = memchr(target + at, ':', end - at);
        host = target + at;
        after = colon != NULL ? (size_t)(colon - target) : end;
        host_length = after - at;
    }
    if (host_length < 1 || host_length > 255)
        return false;
    for (size_t i = 0; i < host_length; i++) {
        if (!host_byte(host[i]))
            return false;
        out->host[i] = ascii_lower(host[i]);
    }
    out->length = host_length;

    if (after < end) { /* target[after] is ':' */
        if (!parse_port(target + after + 1, end - after - 1, &out->port))
            return false;
    } else if (connect) {
        return false;
    } else {
        out->port = 80;
    }
    if (memchr(target + end, '#', length - end) != NULL)
        return false;
    *path_offset = end;
    return true;
}

/* Longest method token looked for. */
#define TUNNEL_METHOD_MAX 20u

static bool method_byte(char c, size_t at)
{
    return (c >= 'A' && c <= 'Z') || (at > 0 && c == '-');
}

int tovelsshpriv_http_tunnel_start(const char *bytes, size_t length)
{
    if (bytes == NULL || length == 0)
        return TOVELSSH_TUNNEL_UNDECIDED;
    /* Content type 22 (handshake), protocol version 3.0 to 3.4. */
    if ((unsigned char)bytes[0] == 0x16) {
        if (length >= 2 && bytes[1] != 0x03)
            return TOVELSSH_TUNNEL_RAW;
        if (length >= 3 && (unsigned char)bytes[2] > 0x04)
            return TOVELSSH_TUNNEL_RAW;
        return length >= 3 ? TOVELSSH_TUNNEL_TLS : TOVELSSH_TUNNEL_UNDECIDED;
    }
    /* Any method, not only the common ones: a request with another method
     * must be checked like any other, not relayed as opaque bytes. */
    size_t token = 0;
    while (token < length && token <= TUNNEL_METHOD_MAX && method_byte(bytes[token], token))
        token++;
    if (token == length)
        return token <= TUNNEL_METHOD_MAX ? TOVELSSH_TUNNEL_UNDECIDED : TOVELSSH_TUNNEL_RAW;
    if (token == 0 || token > TUNNEL_METHOD_MAX || bytes[token] != ' ')
        return TOVELSSH_TUNNEL_RAW;
    const char *newline = memchr(bytes, '\n', length);
    if (newline == NULL)
        return length >= TOVELSSH_TUNNEL_LINE_MAX ? TOVELSSH_TUNNEL_RAW : TOVELSSH_TUNNEL_UNDECIDED;
    size_t line = (size_t)(newline - bytes);
    if (line > 0 && bytes[line - 1] == '\r')
        line--;
    /* HTTP/1.0 too: the request parser then refuses it with an answer. */
    static const char version[] = " HTTP/1.";
    size_t n = sizeof version - 1;
    return line >= n + 1 && memcmp(bytes + line - n - 1, version, n) == 0 &&
                   bytes[line - 1] >= '0' && bytes[line - 1] <= '9'
               ? TOVELSSH_TUNNEL_HTTP
               : TOVELSSH_TUNNEL_RAW;
}
