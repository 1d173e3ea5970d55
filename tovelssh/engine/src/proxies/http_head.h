/* Pure rules of the HTTP proxy's message heads: where a request target says
 * the request should go, and whether the first bytes sent into a tunnel are
 * an HTTP/1.1 request (which the proxy then reads and checks request by
 * request) or something else (which it passes on untouched). */
#ifndef TOVELSSH_HTTP_HEAD_H
#define TOVELSSH_HTTP_HEAD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "proxy_target.h"
#include "tovelssh/http_proxy.h" /* the TOVELSSH_TUNNEL_ answers */

#ifdef __cplusplus
extern "C" {
#endif

/* The destination of a request target received outside a tunnel: for CONNECT
 * exactly "host:port"; otherwise "http://" (or "ws://" when the request
 * upgrades) and an authority, then a path without '#'. A host in brackets
 * must be followed by ':' or the end of the authority. The host (without
 * brackets) is 1..255 printable bytes other than '%', '@', '[', '\\' and ']',
 * lower-cased into out->host; the port is 1..65535, 80 when absent (CONNECT
 * must name one). *path_offset is where the path begins in the target (the
 * target's length when there is none). False when any rule fails. */
bool tovelsshpriv_http_request_target(const char *target, size_t length, bool connect,
                                      bool upgrade, TovelSSHHostPort *out, size_t *path_offset);

/* What the first bytes a client sent into an opened tunnel are, read with
 * the message reader (http_message.cpp). */
int tovelsshpriv_http_tunnel_start(const char *bytes, size_t length);

#ifdef __cplusplus
}
#endif

#endif
