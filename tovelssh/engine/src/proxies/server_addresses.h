/* The server's own interface addresses: the command that lists them on a
 * POSIX server and the reading of what it prints. The cross-site checks
 * treat a public IP literal as the server itself while it is one of these
 * (or while they are not known). */
#ifndef TOVELSSH_SERVER_ADDRESSES_H
#define TOVELSSH_SERVER_ADDRESSES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Most addresses kept of one answer; a server that has more is taken as not
 * having answered (every literal stays guarded). */
#define TOVELSSH_SERVER_ADDRESSES_MAX 1024u

/* Prints "inet <address>" and "inet6 <address>" lines (among other text)
 * from the kernel's own tables where it has them (Linux, needing no tool),
 * then from ip or ifconfig; exits 0. */
extern const char tovelsshpriv_server_addresses_command[];

/* Reads what the command printed: every "inet" or "inet6" word followed by
 * an address ("addr:" in front, a "/prefix" or a "%zone" after it, or the 32
 * hexadecimal digits of the kernel's IPv6 table) gives one address, stored
 * 16 bytes each (IPv4 as ::ffff:a.b.c.d), each once. The count, or
 * SIZE_MAX when there are more than capacity. */
size_t tovelsshpriv_server_addresses_parse(const char *text, size_t length, uint8_t (*out)[16],
                                           size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
