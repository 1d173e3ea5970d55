/* What the proxies' access checks know about one server: the owners of its
 * sockets (from the remote helper), whether the SSH account is root, and the
 * addresses of its own interfaces (listed by a remote command, per pool). */
#ifndef TOVELSSH_SERVER_FACTS_H
#define TOVELSSH_SERVER_FACTS_H

#include "access_check.h"

#include <tovelssh/session_pool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How long an answered list of addresses is used before a check that needs
 * it asks again (the old list serves until the new one arrives). */
#define TOVELSSH_SERVER_ADDRESSES_FRESH_MS 300000u

/* Control queue. The facts for a check of destination (NULL: none in
 * particular). A destination that only the list of the server's addresses
 * can judge (a public IP literal) starts the listing when the pool has no
 * fresh one and none is running; until the first answer the list is not
 * known, and every literal is guarded. */
TovelSSHAccessFacts tovelsshpriv_server_facts(TovelSSHSessionPool *pool,
                                              const TovelSSHProxyTarget *destination);

/* Frees the pool's list (pool destruction). */
void tovelsshpriv_server_addresses_free(TovelSSHSessionPool *pool);

#ifdef __cplusplus
}
#endif

#endif
