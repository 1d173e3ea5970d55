/* Destinations of the engine's proxies. A host name and port taken from a
 * request (HTTP request target, SOCKS5 request, fixed forwarding destination)
 * becomes a TCP host and port on the server, the path of a Unix-domain socket
 * or named pipe on the server, or is refused. Also: web-origin normalisation,
 * the socket path named by an origin, and random hexadecimal identifiers.
 *
 * Everything here is pure (no I/O, no state) except tovelsshpriv_random_hex,
 * and none of it fails with an error record: the answer is "refused", false or
 * an empty text. */
#ifndef TOVELSSH_PROXY_TARGET_H
#define TOVELSSH_PROXY_TARGET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tovelssh/socket_hosts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_HOST_CAPACITY 256u   /* bytes of TovelSSHHostPort.host */
#define TOVELSSH_ORIGIN_CAPACITY 280u /* a normalised origin and its NUL */

/* A host and port as a request gave them; copied by value. The host is not
 * NUL-terminated by contract: length (at most 255 for a usable name) rules. */
typedef struct TovelSSHHostPort {
    char host[TOVELSSH_HOST_CAPACITY];
    uint64_t length;
    uint16_t port; /* 0 allowed */
} TovelSSHHostPort;

enum {
    TOVELSSH_TARGET_TCP = 0,
    TOVELSSH_TARGET_SOCKET = 1,
    TOVELSSH_TARGET_REFUSED = 2
};

/* The result of the target grammar. A zero-filled record is a TCP target with
 * an empty host; a request length of 0 means "no fixed destination" to code
 * that stores an optional one. */
typedef struct TovelSSHProxyTarget {
    uint32_t kind;
    TovelSSHHostPort request; /* the input exactly as given, also when refused */
    /* kind TCP: the host to open on the server (NUL-terminated), its length
     * and the port; loopback when it is the server's own loopback interface. */
    TovelSSHHostPort connect;
    bool loopback;
    /* kind SOCKET: the decoded path, NUL-terminated; a named pipe's path
     * begins with a backslash, a Unix socket's with '/'. */
    char path[TOVELSSH_SOCKET_PATH_SIZE];
    uint64_t path_length; /* 1..144 */
} TovelSSHProxyTarget;

/* Strips every leading and trailing '[' and ']', then white space, then dots,
 * cuts at the first '%' (an IPv6 zone) and lower-cases the rest into out with
 * a NUL. False for input over 255 bytes or with a NUL byte; a text that strips
 * to nothing succeeds with length 0. */
bool tovelsshpriv_host_normalize(const char *host, size_t length, char out[TOVELSSH_HOST_CAPACITY],
                                 uint64_t *out_length);

/* Strict dotted quad: four decimal parts of 1 to 3 digits, each at most 255,
 * no leading zero in a part of two or more digits, covering the whole text. */
bool tovelsshpriv_ipv4_parse(const char *text, size_t length, uint8_t out[4]);

/* IPv6 text without brackets or zone: groups of 1 to 4 hexadecimal digits, one
 * optional "::", an optional trailing dotted quad. */
bool tovelsshpriv_ipv6_parse(const char *text, size_t length, uint8_t out[16]);

/* The loopback alias rule: host (1..63 bytes, one trailing dot ignored) is
 * "localhost", "ip6-localhost" or a dotted quad 127.a.b.c, in any letter case,
 * followed by ".tcp.tovelssh.localhost". Writes the host to open on the server
 * ("localhost", "::1" or the quad) with a NUL into out. */
bool tovelsshpriv_loopback_alias(const char *host, size_t length, char out[64],
                                 size_t *out_length);

/* The target grammar. */
TovelSSHProxyTarget tovelsshpriv_proxy_target_parse(TovelSSHHostPort request);

/* The server's own interface addresses, as far as the server has told them:
 * 16 bytes each, IPv4 as IPv4-mapped (::ffff:a.b.c.d). Not known until it
 * has answered. */
typedef struct TovelSSHServerAddresses {
    bool known;
    size_t count;
    const uint8_t (*addresses)[16];
} TovelSSHServerAddresses;

/* ::ffff:a.b.c.d of a dotted quad's bytes. */
void tovelsshpriv_ipv4_mapped(const uint8_t quad[4], uint8_t out[16]);

/* Whether the address is one of own's (an IPv4-compatible ::a.b.c.d matching
 * the mapped form). */
bool tovelsshpriv_server_address_listed(const TovelSSHServerAddresses *own, const uint8_t address[16]);

/* A TCP target named by an IP literal that no reserved or local range holds:
 * only the server's own list of addresses tells whether it is the server. */
bool tovelsshpriv_target_public_literal(const TovelSSHProxyTarget *target);

/* Whether the cross-site checks guard a destination: a socket, or a TCP target
 * that may be the server itself. That is every TCP target but a public IP
 * literal that is not one of the server's own addresses: the server resolves
 * names itself, and any name (its own host name, a public name that answers
 * 127.0.0.1, a rebinding name) may lead to its loopback; a private, shared,
 * link-local or reserved literal may be one of its own interfaces, where its
 * apps listen too; and so may any literal while own is NULL or not known. */
bool tovelsshpriv_target_guarded(const TovelSSHProxyTarget *target, const TovelSSHServerAddresses *own);

/* Canonical form of a web origin ("http://host[:port]" or "https://..."): lower
 * case, the scheme's default port dropped, the host in brackets when it was
 * given so. Its destination goes to *target when target is not NULL. False,
 * with an empty out, when the text is not an origin, names a refused
 * destination, or names a socket under https. */
bool tovelsshpriv_origin_normalize(const char *text, size_t length,
                                   char out[TOVELSSH_ORIGIN_CAPACITY], uint64_t *out_length,
                                   TovelSSHProxyTarget *target);

/* The socket path named by "http://" + socket host name + optionally ":80"
 * (NUL-terminated origin text). On failure path is empty and the result false. */
bool tovelsshpriv_socket_origin_path(const char *origin, char path[TOVELSSH_SOCKET_PATH_SIZE],
                                     uint64_t *path_length);

/* Valid socket target paths: 1 to 4096 bytes without NUL, LF or CR, either
 * absolute or a canonical named-pipe path. */
bool tovelsshpriv_socket_target_path_valid(const char *path, size_t length);

/* count random bytes (1..4294967295) as twice as many lower-case hexadecimal
 * characters with a NUL, in memory the caller frees. NULL with *error (when
 * error is not NULL) 22 for a bad count, 12 for memory, 5 for a generator
 * failure. */
char *tovelsshpriv_random_hex(int64_t count, int *error);

#ifdef __cplusplus
}
#endif

#endif
