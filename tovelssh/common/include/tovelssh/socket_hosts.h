/*
 * Host names that carry the path of a Unix-domain socket or a named pipe on a
 * server: the path's bytes in lower-case base32 (RFC 4648, no '=' fill, most
 * significant bit first), a dot after every 50 characters, followed by
 * ".unix.tovelssh.localhost" or ".pipe.tovelssh.localhost".
 *
 * The client builds these names for the browser and the engine's proxies read
 * them back, so both use this one implementation. Each path has exactly one
 * host name; only that one decodes (in any letter case). Portable C11, no
 * state, no allocation.
 */
#ifndef TOVELSSH_SOCKET_HOSTS_H
#define TOVELSSH_SOCKET_HOSTS_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_UNIX_HOST_SUFFIX ".unix.tovelssh.localhost"
#define TOVELSSH_PIPE_HOST_SUFFIX ".pipe.tovelssh.localhost"
#define TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH 24u
#define TOVELSSH_SOCKET_HOST_SIZE 254u /* 253 characters and the NUL */
#define TOVELSSH_SOCKET_PATH_SIZE 4097u /* 4096 bytes and the NUL */
#define TOVELSSH_SOCKET_PATH_MAX 144u  /* bytes of a path the encoder takes */
#define TOVELSSH_SOCKET_LABEL_MAX 229u /* base32 characters and dots */

/*
 * The host name of a Unix socket path: 1 to 144 bytes beginning with '/',
 * no byte below 0x20 and no 0x7F, whose labels stay below 230 characters (in
 * effect at most 140 bytes). Writes the name and a NUL into out (254 bytes)
 * and its length into *out_length. On refusal out is the empty string,
 * *out_length 0 and the result false.
 */
bool tovelssh_unix_socket_host_name(const char *path, size_t length, char *out,
                                    size_t *out_length);

/*
 * Reads a socket host name of either form, in any letter case, without a
 * trailing dot. *pipe becomes 0 for a Unix socket and 1 for a named pipe; the
 * path goes NUL-terminated into path (4097 bytes) and its length into
 * *path_length. A Unix path follows the encoder's rules; a pipe path is 10 to
 * 110 bytes, "\\.\pipe\" followed by 'a'..'z', '0'..'9', '.', '_' and '-'.
 * Only the canonical name of a path decodes. On refusal *pipe and
 * *path_length are 0, path is empty and the result false.
 */
bool tovelsshpriv_socket_host_decode(const char *host, size_t host_length, int *pipe,
                                     char *path, size_t *path_length);

#ifdef __cplusplus
}
#endif

#endif /* TOVELSSH_SOCKET_HOSTS_H */
