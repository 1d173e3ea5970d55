/* The target grammar of the proxies. Host names arrive from browsers, web pages
 * and SOCKS5 clients; every length is checked before bytes are copied. */
#include "proxy_target.h"
#include "ascii_text.h"

#include <string.h>

/* Decides where a requested host and port lead: to a TCP host on the server, to a socket path
   there, or to a refusal. tovelsshpriv_proxy_target_parse classifies a normalized copy of the name
   but hands on the raw host, and the origin code turns a web origin into such a request and runs
   it through the same grammar. The guard functions take the parsed target, read its literal
   address again from the kept request, and compare it with the reserved ranges and the server's
   own addresses. No state is kept between calls. */
static const char engine_suffix[] = ".tovelssh.localhost"; /* 19 bytes */
static const char tcp_suffix[] = ".tcp.tovelssh.localhost"; /* 23 bytes */
/* Both lengths count the leading dot but not the NUL, so they must change together with the texts
   above. */
#define ENGINE_SUFFIX_LENGTH 19u
#define TCP_SUFFIX_LENGTH 23u

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* Only for bytes that is_hex_digit accepts; 'F' becomes 'f' - 'a' + 10 = 15. */
static int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

/* The comparison is case-sensitive, so callers pass names that are already lower-cased. The length
   test comes first because it keeps the pointer from landing in front of text. */
static bool ends_with(const char *text, size_t length, const char *suffix, size_t suffix_length)
{
    return length >= suffix_length &&
           memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

static bool is_literal(const char *text, size_t length, const char *literal)
{
    return length == strlen(literal) && memcmp(text, literal, length) == 0;
}

bool tovelsshpriv_host_normalize(const char *host, size_t length, char out[TOVELSSH_HOST_CAPACITY],
                                 uint64_t *out_length)
{
    /* The outputs are emptied before any check, so a caller sees an empty text after a failure
       too. */
    if (out != NULL)
        out[0] = '\0';
    if (out_length != NULL)
        *out_length = 0;
    /* The limit of 255 leaves room for the NUL in the 256 bytes of out. */
    if (host == NULL || out == NULL || out_length == NULL || length > 255 ||
        memchr(host, '\0', length) != NULL)
        return false;
    /* Each kind of byte is stripped once, in this order. "[ host. ]" ends as "host", but " [host]
       " ends as "[host]", because the outer spaces hide the brackets from the first pass. */
    size_t start = 0, end = length;
    while (start < end && (host[start] == '[' || host[start] == ']'))
        start++;
    while (end > start && (host[end - 1] == '[' || host[end - 1] == ']'))
        end--;
    while (start < end && is_space(host[start]))
        start++;
    while (end > start && is_space(host[end - 1]))
        end--;
    while (start < end && host[start] == '.')
        start++;
    while (end > start && host[end - 1] == '.')
        end--;
    /* "fe80::1%eth0" becomes "fe80::1". A '%' in front leaves an empty name, which still counts as
       success. */
    const char *zone = memchr(host + start, '%', end - start);
    if (zone != NULL)
        end = (size_t)(zone - host);
    for (size_t i = start; i < end; i++)
        out[i - start] = ascii_lower(host[i]);
    out[end - start] = '\0';
    *out_length = end - start;
    return true;
}

bool tovelsshpriv_ipv4_parse(const char *text, size_t length, uint8_t out[4])
{
    if (text == NULL || out == NULL)
        return false;
    uint8_t parts[4];
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (i >= length || text[i] != '.')
                return false;
            i++;
        }
        size_t start = i;
        unsigned value = 0;
        /* At most three digits are taken, so value stays below 1000. A fourth digit then fails the
           test for the next '.' or, in the last part, the test for the end of the text. */
        while (i < length && is_digit(text[i]) && i - start < 3) {
            value = value * 10u + (unsigned)(text[i] - '0');
            i++;
        }
        size_t digits = i - start;
        /* "0" passes but "01" does not, since some resolvers read a leading zero as octal and
           would reach another address. */
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        parts[part] = (uint8_t)value;
    }
    if (i != length)
        return false;
    /* out is written only after the whole text has passed, so a failure leaves it untouched. */
    memcpy(out, parts, 4);
    return true;
}

bool tovelsshpriv_ipv6_parse(const char *text, size_t length, uint8_t out[16])
{
    if (text == NULL || out == NULL || length < 2)
        return false;
    /* Groups are stored from the left as they are read; a "::" is only remembered in gap and
       opened up after the loop. */
    uint16_t groups[8] = {0};
    uint8_t quad[4];
    size_t count = 0, i = 0;
    long gap = -1; /* index of the group that "::" stands in front of */
    bool has_quad = false;
    /* A leading colon is valid only as the first half of "::". The length test above makes text[1]
       readable. */
    if (text[0] == ':') {
        if (text[1] != ':')
            return false;
        gap = 0;
        i = 2;
    }
    while (i < length) {
        size_t start = i;
        while (i < length && text[i] != ':')
            i++;
        size_t group_length = i - start;
        if (group_length == 0)
            return false;
        if (memchr(text + start, '.', group_length) != NULL) {
            /* A dotted quad ends the text and counts as two groups. */
            if (i != length || count >= 7 || !tovelsshpriv_ipv4_parse(text + start, group_length, quad))
                return false;
            has_quad = true;
            count += 2;
            break;
        }
        /* The count test also protects the write to groups: a ninth group is refused before it is
           stored. */
        if (group_length > 4 || count == 8)
            return false;
        unsigned value = 0;
        for (size_t k = start; k < i; k++) {
            if (!is_hex_digit(text[k]))
                return false;
            value = value * 16u + (unsigned)hex_value(text[k]);
        }
        groups[count++] = (uint16_t)value;
        if (i == length)
            break;
        i++; /* the ':' */
        /* A second "::" is refused because the number of zeros each one stands for would be
           ambiguous. A "::" at the very end, as in "1::", simply ends the loop. */
        if (i < length && text[i] == ':') {
            if (gap >= 0)
                return false;
            gap = (long)count;
            i++;
        } else if (i == length) {
            return false; /* a single trailing colon */
        }
    }
    /* The quad was counted but not stored, so its two groups are filled in here, before the gap is
       opened and they move with the rest. */
    if (has_quad) {
        groups[count - 2] = (uint16_t)((quad[0] << 8) | quad[1]);
        groups[count - 1] = (uint16_t)((quad[2] << 8) | quad[3]);
    }
    if (gap < 0) {
        if (count != 8)
            return false;
    } else {
        /* Here "::" must stand for at least one group, so eight written groups plus a gap are
           refused. */
        if (count >= 8)
            return false;
        size_t missing = 8 - count, tail = count - (size_t)gap;
        /* For "1::2:3", count is 3 and gap 1, so missing is 5 and tail 2: groups 1 and 2 move to 6
           and 7, and groups 1 to 5 become zero. The ranges can overlap, hence memmove. */
        memmove(groups + gap + missing, groups + gap, tail * sizeof groups[0]);
        for (size_t k = 0; k < missing; k++)
            groups[(size_t)gap + k] = 0;
    }
    /* The bytes go out in network order, high byte first. */
    for (size_t k = 0; k < 8; k++) {
        out[2 * k] = (uint8_t)(groups[k] >> 8);
        out[2 * k + 1] = (uint8_t)(groups[k] & 0xFF);
    }
    return true;
}

bool tovelsshpriv_loopback_alias(const char *host, size_t length, char out[64], size_t *out_length)
{
    if (out != NULL)
        out[0] = '\0';
    if (out_length != NULL)
        *out_length = 0;
    if (host == NULL || out == NULL || out_length == NULL || length < 1 || length > 63)
        return false;
    /* Just one trailing dot is dropped. The check above guarantees at least one byte to look at. */
    if (host[length - 1] == '.')
        length--;
    /* The extra byte demands a non-empty label in front of the suffix, and the test keeps the
       subtraction from going below zero. */
    if (length < TCP_SUFFIX_LENGTH + 1 ||
        !ascii_equal_n(host + length - TCP_SUFFIX_LENGTH, tcp_suffix, TCP_SUFFIX_LENGTH))
        return false;
    size_t label_length = length - TCP_SUFFIX_LENGTH;
    uint8_t quad[4];
    const char *connect;
    size_t connect_length;
    if (label_length == 9 && ascii_equal_n(host, "localhost", 9)) {
        connect = "localhost";
        connect_length = 9;
    } else if (label_length == 13 && ascii_equal_n(host, "ip6-localhost", 13)) {
        connect = "::1";
        connect_length = 3;
    } else if (tovelsshpriv_ipv4_parse(host, label_length, quad) && quad[0] == 127) {
        /* connect points into host here. The label has at most 63 - 23 = 40 bytes, so it fits out
           with its NUL. */
        connect = host;
        connect_length = label_length;
    } else {
        return false;
    }
    memcpy(out, connect, connect_length);
    out[connect_length] = '\0';
    *out_length = connect_length;
    return true;
}

/* Names that mean the server itself on common systems, beyond "localhost" and
 * the ".localhost" domain: a page on them reaches the same loopback services. */
static const char *const loopback_names[] = {
    "ip6-localhost", "ip6-loopback", "localhost.localdomain", "localhost4",
    "localhost4.localdomain4", "localhost6", "localhost6.localdomain6",
};

/* Expects a normalized name: lower case, without brackets, zone or outer dots. */
static bool is_loopback_name(const char *name, size_t length)
{
    if (is_literal(name, length, "localhost") ||
        (length >= 10 && ends_with(name, length, ".localhost", 10)))
        return true;
    for (size_t i = 0; i < sizeof loopback_names / sizeof loopback_names[0]; i++) {
        if (is_literal(name, length, loopback_names[i]))
            return true;
    }
    uint8_t quad[4];
    if (tovelsshpriv_ipv4_parse(name, length, quad))
        return quad[0] == 127 || (quad[0] == 0 && quad[1] == 0 && quad[2] == 0 && quad[3] == 0);
    uint8_t address[16];
    if (!tovelsshpriv_ipv6_parse(name, length, address))
        return false;
    /* The loopback forms accepted below all begin with ten zero bytes; another IPv6 address is
       ruled out here. */
    for (int i = 0; i < 10; i++) {
        if (address[i] != 0)
            return false;
    }
    bool zero_tail = address[10] == 0 && address[11] == 0 && address[12] == 0 &&
                     address[13] == 0 && address[14] == 0;
    if (zero_tail && (address[15] == 0 || address[15] == 1))
        return true; /* :: and ::1 */
    bool mapped = (address[10] == 0 && address[11] == 0) ||
                  (address[10] == 0xFF && address[11] == 0xFF);
    bool v4_loopback = address[12] == 127 ||
                       (address[12] == 0 && address[13] == 0 && address[14] == 0 && address[15] == 0);
    return mapped && v4_loopback;
}

/* True when the last dot-separated label is all digits (also when empty) or
 * "0x" followed only by hexadecimal digits. */
static bool last_label_is_numeric(const char *name, size_t length)
{
    /* Finds the text after the last dot: "0x7f" in "10.0x7f", or the whole name when it has no
       dot. */
    size_t start = length;
    while (start > 0 && name[start - 1] != '.')
        start--;
    const char *label = name + start;
    size_t label_length = length - start;
    bool digits = true;
    for (size_t i = 0; i < label_length; i++) {
        if (!is_digit(label[i]))
            digits = false;
    }
    /* An empty name counts as numeric. That is how tovelsshpriv_proxy_target_parse comes to refuse
       an empty host, as it is no dotted quad either. */
    if (digits)
        return true;
    /* Only a small 'x' is tested because the name is already lower-cased. "0x" with nothing behind
       it counts as numeric too. */
    if (label_length < 2 || label[0] != '0' || label[1] != 'x')
        return false;
    for (size_t i = 2; i < label_length; i++) {
        if (!is_hex_digit(label[i]))
            return false;
    }
    return true;
}

/* Step 2 of the grammar: a socket host name, whose path must be printable
 * ASCII (the client's names may carry other bytes; the proxies take none). */
static bool decode_socket_name(const char *name, size_t length, char *path, uint64_t *path_length)
{
    int pipe = 0;
    size_t decoded = 0;
    if (!tovelsshpriv_socket_host_decode(name, length, &pipe, path, &decoded))
        return false;
    for (size_t i = 0; i < decoded; i++) {
        /* The cast matters where char is signed: a byte such as 0xC3 would be negative there and
           pass the comparison. */
        if ((unsigned char)path[i] > 0x7E) {
            /* The decoder has already filled path, so it is emptied again to keep a refused name
               from leaving a usable path behind. */
            path[0] = '\0';
            return false;
        }
    }
    *path_length = decoded;
    return true;
}

/* Looks at the suffix only; whether the rest decodes to a path is settled by decode_socket_name. */
static bool is_socket_name(const char *name, size_t length)
{
    return length >= TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH &&
           (ends_with(name, length, TOVELSSH_UNIX_HOST_SUFFIX, TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH) ||
            ends_with(name, length, TOVELSSH_PIPE_HOST_SUFFIX, TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH));
}

TovelSSHProxyTarget tovelsshpriv_proxy_target_parse(TovelSSHHostPort request)
{
    TovelSSHProxyTarget target;
    memset(&target, 0, sizeof target);
    /* The result starts as refused and kind changes only once a branch has succeeded, so each
       early return below is a refusal with the request kept. */
    target.kind = TOVELSSH_TARGET_REFUSED;
    if (request.length > TOVELSSH_HOST_CAPACITY) {
        /* Not a record any caller can build; keep only what fits. */
        request.length = TOVELSSH_HOST_CAPACITY;
        target.request = request;
        return target;
    }
    target.request = request;
    const char *raw = request.host;
    size_t raw_length = (size_t)request.length;

    char name[TOVELSSH_HOST_CAPACITY];
    uint64_t name_length = 0;
    if (!tovelsshpriv_host_normalize(raw, raw_length, name, &name_length))
        return target;

    /* A name with a socket suffix is settled in this branch. A wrong port, a bad length or a
       failed decode refuses it and never lets it fall through to TCP. */
    if (is_socket_name(name, name_length)) {
        if (request.port != 80 || name_length < 25 || name_length > 253)
            return target;
        if (!decode_socket_name(name, name_length, target.path, &target.path_length))
            return target;
        target.kind = TOVELSSH_TARGET_SOCKET;
        return target;
    }

    char alias[64];
    size_t alias_length = 0;
    /* This must come before the engine suffix test: "localhost.tcp.tovelssh.localhost" also ends
       in ".tovelssh.localhost" and would be refused there. */
    if (tovelsshpriv_loopback_alias(raw, raw_length, alias, &alias_length)) {
        if (request.port == 0)
            return target;
        memcpy(target.connect.host, alias, alias_length + 1);
        target.connect.length = alias_length;
        target.connect.port = request.port;
        target.loopback = true;
        target.kind = TOVELSSH_TARGET_TCP;
        return target;
    }

    /* engine_suffix + 1 skips the dot, so the bare "tovelssh.localhost" is refused as well as
       every name below it that the earlier branches did not take. */
    if (is_literal(name, name_length, engine_suffix + 1) ||
        ends_with(name, name_length, engine_suffix, ENGINE_SUFFIX_LENGTH))
        return target;
    uint8_t quad[4];
    /* Refuses short and hexadecimal forms such as "127.1" or "0x7f000001", which many resolvers
       read as IPv4 addresses although the strict parser does not. Without this they would pass as
       ordinary names and miss the loopback test. Names with a colon are left out, as an IPv6
       literal may end in digits. */
    if (memchr(name, ':', name_length) == NULL && last_label_is_numeric(name, name_length) &&
        !tovelsshpriv_ipv4_parse(name, name_length, quad))
        return target;
    if (raw_length >= 256)
        return target;

    /* The raw host goes to the server as received, except that brackets
     * around an IPv6 literal are dropped: the server resolves "::1", not
     * "[::1]". */
    const char *connect = raw;
    size_t connect_length = raw_length;
    if (connect_length >= 2 && connect[0] == '[' && connect[connect_length - 1] == ']') {
        connect++;
        connect_length -= 2;
    }
    memcpy(target.connect.host, connect, connect_length);
    target.connect.host[connect_length] = '\0';
    target.connect.length = connect_length;
    target.connect.port = request.port;
    /* Judged on the normalized name, while connect keeps the raw spelling: "LOCALHOST." is marked
       as loopback but sent on unchanged. */
    target.loopback = is_loopback_name(name, name_length);
    target.kind = TOVELSSH_TARGET_TCP;
    return target;
}

/* Addresses that no public host has: ranges an interface of the server
 * itself may carry besides loopback (this network, private, shared,
 * link-local), and the reserved ones a server may be given on a network of
 * its own (protocol assignments, documentation, benchmarking, multicast, the
 * future-use block and broadcast). */
static bool is_public_ipv4(const uint8_t a[4])
{
    return !(a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && a[1] >= 64 && a[1] <= 127) ||
             (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
             (a[0] == 192 && a[1] == 168) || (a[0] == 192 && a[1] == 0 && a[2] == 0) ||
             (a[0] == 192 && a[1] == 0 && a[2] == 2) || (a[0] == 198 && a[1] == 51 && a[2] == 100) ||
             (a[0] == 203 && a[1] == 0 && a[2] == 113) || (a[0] == 198 && (a[1] == 18 || a[1] == 19)) ||
             a[0] >= 224);
}

/* IPv4-mapped and IPv4-compatible addresses (:: and ::1 among them) follow the
 * IPv4 rule; unique local, link-local, multicast, documentation and
 * benchmarking addresses are not public. */
static bool is_public_ipv6(const uint8_t b[16])
{
    bool zero_head = true;
    for (int i = 0; i < 10; i++) {
        if (b[i] != 0)
            zero_head = false;
    }
    if (zero_head && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF)))
        return is_public_ipv4(b + 12);
    /* Clearing the lowest bit lets one comparison match both 0xFC and 0xFD, the two halves of
       fc00::/7. */
    if ((b[0] & 0xFE) == 0xFC || b[0] == 0xFF)
        return false;
    /* The mask keeps the top two bits of the second byte, so fe80 through febf match. */
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) /* 2001:db8::/32 */
        return false;
    if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) /* 3fff::/20 */
        return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0x02 && b[4] == 0 && b[5] == 0) /* 2001:2::/48 */
        return false;
    return true;
}

/* The address of a literal host name, IPv4 as IPv4-mapped IPv6; false for a
 * name that is no literal. */
static bool literal_address(const TovelSSHProxyTarget *target, uint8_t out[16], bool *ipv4)
{
    char name[TOVELSSH_HOST_CAPACITY];
    uint64_t name_length = 0;
    /* A refused target can carry a request length of 256, which is turned away before the host is
       read. */
    if (target->request.length >= TOVELSSH_HOST_CAPACITY ||
        !tovelsshpriv_host_normalize(target->request.host, (size_t)target->request.length, name,
                                     &name_length))
        return false;
    uint8_t quad[4];
    /* The flag tells the caller which range rule applies; for IPv4 the four address bytes are at
       out + 12. */
    if (tovelsshpriv_ipv4_parse(name, (size_t)name_length, quad)) {
        tovelsshpriv_ipv4_mapped(quad, out);
        *ipv4 = true;
        return true;
    }
    *ipv4 = false;
    return tovelsshpriv_ipv6_parse(name, (size_t)name_length, out);
}

void tovelsshpriv_ipv4_mapped(const uint8_t quad[4], uint8_t out[16])
{
    memset(out, 0, 16);
    out[10] = 0xFF;
    out[11] = 0xFF;
    memcpy(out + 12, quad, 4);
}

/* The IPv4-compatible form (::a.b.c.d) names the same host as the mapped one. */
static void canonical_address(const uint8_t in[16], uint8_t out[16])
{
    memcpy(out, in, 16);
    bool zero_head = true;
    for (int i = 0; i < 12; i++) {
        if (in[i] != 0)
            zero_head = false;
    }
    /* This also turns ::1 into ::ffff:0.0.0.1. Both sides of a comparison pass through here, so
       equal addresses still match. */
    if (zero_head) {
        out[10] = 0xFF;
        out[11] = 0xFF;
    }
}

bool tovelsshpriv_server_address_listed(const TovelSSHServerAddresses *own, const uint8_t address[16])
{
    /* Without a list the answer is false, meaning "not listed" and not "not the server's";
       tovelsshpriv_target_guarded tests known before it relies on this. */
    if (own == NULL || own->addresses == NULL)
        return false;
    uint8_t wanted[16], listed[16];
    canonical_address(address, wanted);
    for (size_t i = 0; i < own->count; i++) {
        canonical_address(own->addresses[i], listed);
        if (memcmp(wanted, listed, 16) == 0)
            return true;
    }
    return false;
}

bool tovelsshpriv_target_public_literal(const TovelSSHProxyTarget *target)
{
    if (target == NULL || target->kind != TOVELSSH_TARGET_TCP || target->loopback)
        return false;
    uint8_t address[16];
    bool ipv4 = false;
    if (!literal_address(target, address, &ipv4))
        return false;
    /* An IPv4 literal uses the IPv4 ranges directly; an IPv6 one can still end up there through
       is_public_ipv6. */
    return ipv4 ? is_public_ipv4(address + 12) : is_public_ipv6(address);
}

bool tovelsshpriv_target_guarded(const TovelSSHProxyTarget *target, const TovelSSHServerAddresses *own)
{
    /* A refused target has no destination to open, so there is nothing to guard. */
    if (target == NULL || target->kind == TOVELSSH_TARGET_REFUSED)
        return false;
    if (target->kind == TOVELSSH_TARGET_SOCKET || target->loopback)
        return true;
    if (!tovelsshpriv_target_public_literal(target))
        return true;
    /* A public literal is one of the server's own until the server has said
     * which addresses it has. */
    if (own == NULL || !own->known)
        return true;
    uint8_t address[16];
    bool ipv4 = false;
    /* If the address cannot be read, the answer falls on the guarded side. */
    return !literal_address(target, address, &ipv4) || tovelsshpriv_server_address_listed(own, address);
}

/* '/', '@', '?' and '%' are left out, so an origin with a path, user information or a zone is
   refused. A colon is allowed only inside brackets, where it belongs to an IPv6 address. */
static bool is_origin_host_byte(char c, bool bracketed)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
           c == '.' || c == '_' || (bracketed && c == ':');
}

bool tovelsshpriv_origin_normalize(const char *text, size_t length,
                                   char out[TOVELSSH_ORIGIN_CAPACITY], uint64_t *out_length,
                                   TovelSSHProxyTarget *target)
{
    if (out != NULL)
        out[0] = '\0';
    if (out_length != NULL)
        *out_length = 0;
    if (target != NULL) {
        memset(target, 0, sizeof *target);
        target->kind = TOVELSSH_TARGET_REFUSED;
    }
    if (text == NULL || out == NULL || out_length == NULL || length <= 7)
        return false;

    bool https;
    size_t at;
    if (ascii_equal_n(text, "http://", 7)) {
        https = false;
        at = 7;
    } else if (length > 8 && ascii_equal_n(text, "https://", 8)) {
        https = true;
        at = 8;
    } else {
        return false;
    }

    const char *host;
    size_t host_length, rest;
    /* The length tests above leave at least one byte after the scheme, so text[at] is readable. */
    bool bracketed = text[at] == '[';
    if (bracketed) {
        const char *close = memchr(text + at, ']', length - at);
        if (close == NULL)
            return false;
        host = text + at + 1;
        host_length = (size_t)(close - host);
        rest = (size_t)(close - text) + 1;
        /* After the closing bracket only the end of the text or a port may follow. */
        if (rest != length && text[rest] != ':')
            return false;
    } else {
        host = text + at;
        const char *colon = memchr(host, ':', length - at);
        host_length = colon != NULL ? (size_t)(colon - host) : length - at;
        rest = at + host_length;
    }
    if (host_length < 1 || host_length > 255)
        return false;
    for (size_t i = 0; i < host_length; i++) {
        if (!is_origin_host_byte(host[i], bracketed))
            return false;
    }

    unsigned port = https ? 443u : 80u;
    if (rest < length) {
        /* text[rest] is ':'; the port runs to the end, so a path refuses. */
        const char *digits = text + rest + 1;
        size_t digits_length = length - rest - 1;
        /* Refusing a leading zero also rules out port 0 and spellings such as "080". Five digits
           reach at most 99999, so value cannot overflow before the range check. */
        if (digits_length == 0 || digits[0] == '0' || digits_length > 5)
            return false;
        unsigned value = 0;
        for (size_t i = 0; i < digits_length; i++) {
            if (!is_digit(digits[i]))
                return false;
            value = value * 10u + (unsigned)(digits[i] - '0');
        }
        if (value > 65535)
            return false;
        port = value;
    }

    TovelSSHHostPort request;
    memset(&request, 0, sizeof request);
    /* The brackets are not copied, so the grammar receives a bare "::1"; they are put back when
       the canonical text is built. */
    for (size_t i = 0; i < host_length; i++)
        request.host[i] = ascii_lower(host[i]);
    request.length = host_length;
    request.port = (uint16_t)port;
    TovelSSHProxyTarget parsed = tovelsshpriv_proxy_target_parse(request);
    if (parsed.kind == TOVELSSH_TARGET_REFUSED || (https && parsed.kind == TOVELSSH_TARGET_SOCKET))
        return false;

    /* The longest result is 271 bytes: 8 for the scheme, 257 for a bracketed host and 6 for the
       port. The extra room lets the text be built before its length is checked against the
       capacity of out. */
    char canonical[TOVELSSH_ORIGIN_CAPACITY + 16];
    size_t n = 0;
    const char *scheme = https ? "https://" : "http://";
    size_t scheme_length = https ? 8 : 7;
    memcpy(canonical, scheme, scheme_length);
    n = scheme_length;
    if (bracketed)
        canonical[n++] = '[';
    memcpy(canonical + n, request.host, host_length);
    n += host_length;
    if (bracketed)
        canonical[n++] = ']';
    if (port != (https ? 443u : 80u)) {
        char digits[6];
        size_t count = 0;
        /* Division yields the last digit first: 8081 is stored as '1', '8', '0', '8' and then
           written out from the back. */
        for (unsigned value = port; value > 0; value /= 10)
            digits[count++] = (char)('0' + value % 10);
        canonical[n++] = ':';
        while (count > 0)
            canonical[n++] = digits[--count];
    }
    if (n >= TOVELSSH_ORIGIN_CAPACITY)
        return false;
    /* The outputs are filled only now, so every failure above leaves out empty and *target
       refused. */
    memcpy(out, canonical, n);
    out[n] = '\0';
    *out_length = n;
    if (target != NULL)
        *target = parsed;
    return true;
}

bool tovelsshpriv_socket_origin_path(const char *origin, char path[TOVELSSH_SOCKET_PATH_SIZE],
                                     uint64_t *path_length)
{
    if (path != NULL)
        path[0] = '\0';
    if (path_length != NULL)
        *path_length = 0;
    if (origin == NULL || path == NULL || path_length == NULL)
        return false;
    size_t length = strlen(origin);
    if (length < 7 || !ascii_equal_n(origin, "http://", 7))
        return false;
    const char *host = origin + 7;
    size_t host_length = length - 7;
    const char *colon = memchr(host, ':', host_length);
    if (colon != NULL) {
        /* The comparison runs from the first colon to the end of the text, so ":80" must be all
           that follows the host; ":80/" or ":8080" fails. */
        if (strcmp(colon, ":80") != 0)
            return false;
        host_length = (size_t)(colon - host);
    }
    /* The same bounds as for a socket name in tovelsshpriv_proxy_target_parse, so both accept the
       same host lengths. */
    if (host_length < 25 || host_length > 253)
        return false;
    return decode_socket_name(host, host_length, path, path_length);
}

bool tovelsshpriv_socket_target_path_valid(const char *path, size_t length)
{
    if (path == NULL || length < 1 || length > 4096)
        return false;
    /* This applies to both kinds of path and comes before the early return for absolute ones. */
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == '\0' || path[i] == '\n' || path[i] == '\r')
            return false;
    }
    /* An absolute path may hold any other bytes, spaces and non-ASCII ones included. */
    if (path[0] == '/')
        return true;
    static const char pipe_prefix[] = "\\\\.\\pipe\\";
    const size_t prefix = sizeof pipe_prefix - 1;
    /* The prefix is 9 bytes long, so a minimum of 10 demands at least one byte of pipe name and
       also lets memcmp read the whole prefix. */
    if (length < 10 || length > 110 || memcmp(path, pipe_prefix, prefix) != 0)
        return false;
    for (size_t i = prefix; i < length; ++i) {
        const char c = path[i];
        /* Capitals are refused, so a pipe has a single accepted spelling, and a further backslash
           in the name is refused too. */
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return false;
    }
    return true;
}
