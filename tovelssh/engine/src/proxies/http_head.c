/* Request targets: bytes a local client sent; the host text chosen here is
 * what the target grammar and the SSH channel see, so nothing that could
 * change its meaning downstream gets through. */
#include "http_head.h"
#include "ascii_text.h"

#include <string.h>

/* Splits a request target into host, port and path offset, rejecting it at the first rule it
   breaks. The scheme is matched first, then the authority is bounded, the host copied and folded
   to lower case, and the port parsed last. The helpers work on pointer and length, so the target
   needs no terminator. On failure the output may already hold part of a host, so callers must go
   by the result. */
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
        /* Checked after each digit, so the next step reaches at most 65535 * 10 + 9 = 655359 and a
           long run of digits cannot wrap the 32-bit value. */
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
    /* "[::1]:8080" gives the host "::1" and after = 5, the index of the colon. */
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
    /* The authority scan may itself have stopped at '#', so the search starts at end, not one past
       it. */
    if (memchr(target + end, '#', length - end) != NULL)
        return false;
    *path_offset = end;
    return true;
}
