/* Access decisions for destinations that only the server itself can reach:
 * Unix-domain sockets and named pipes (which belong to an account on the
 * server) and TCP ports on the server's loopback interface. A page served from
 * one of them must not drive another account's socket through the browser.
 *
 * Three decisions, as pure functions over plain inputs:
 *  - the fetch-metadata check of one HTTP request (Origin, Referer, Sec-Fetch-*);
 *  - the origin restriction of a client that authenticated with an origin
 *    credential instead of the proxy's main credentials;
 *  - the socket-owner policy, evaluated when a socket's owner becomes known.
 * What the server knows about socket owners is asked through a callback, so
 * the caller decides where it comes from (the helper service's answers, the
 * running socket bridges). */
#ifndef TOVELSSH_ACCESS_CHECK_H
#define TOVELSSH_ACCESS_CHECK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "http_rewrite.h"
#include "proxy_target.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_OWNER_ID_MAX 192u

/* The owner of a socket on the server. */
typedef struct TovelSSHSocketOwner {
    bool known;
    bool owned_by_user; /* owned by the SSH account */
    bool owned_by_root;
    uint64_t id_length;
    char id[TOVELSSH_OWNER_ID_MAX]; /* the owner's user id as decimal text; may be empty */
} TovelSSHSocketOwner;

enum {
    TOVELSSH_RELAY_POLICY_NONE = 0,         /* allowed */
    TOVELSSH_RELAY_POLICY_TUNNEL = 1,       /* allowed unless served through the root bridge */
    TOVELSSH_RELAY_POLICY_NO_ORIGIN = 2,    /* the destination is the SSH account's (or it is root) */
    TOVELSSH_RELAY_POLICY_ORIGIN_OWNER = 3  /* the origin's owner is root or the destination's owner */
};

/* The policy that travels with a socket handed to the forwarder. */
typedef struct TovelSSHRelayPolicy {
    int32_t kind;
    TovelSSHSocketOwner origin; /* the requesting origin's socket owner (kind 3) */
} TovelSSHRelayPolicy;

/* Fills *owner for a socket path on the server (all zero when unknown). */
typedef void (*TovelSSHOwnerLookup)(void *context, const char *path, size_t length,
                                    TovelSSHSocketOwner *owner);

/* What the decisions need to know about the server. */
typedef struct TovelSSHAccessFacts {
    TovelSSHOwnerLookup owner_lookup; /* NULL: every owner is unknown */
    void *lookup_context;
    bool account_is_root; /* the SSH account is known to be root */
    TovelSSHServerAddresses server_addresses; /* its interfaces' addresses, once known */
} TovelSSHAccessFacts;

/* One HTTP request as the fetch-metadata check reads it. */
typedef struct TovelSSHFetchRequest {
    const TovelSSHHTTPField *fields;
    size_t field_count;
    const char *method; /* as the parser names it: "GET", "POST", ... */
    size_t method_length;
    bool upgrade_requested;
} TovelSSHFetchRequest;

/* The origin restriction of a client that authenticated with an origin
 * credential. */
typedef struct TovelSSHOriginRestriction {
    bool restricted;
    bool invalid;   /* the origin did not normalise: nothing is reachable */
    bool has_path;  /* a socket origin: its path */
    char path[TOVELSSH_SOCKET_PATH_SIZE];
    uint64_t path_length;
    bool tcp;       /* a TCP origin not on loopback: its host and port */
    TovelSSHHostPort target;
} TovelSSHOriginRestriction;

enum {
    TOVELSSH_FETCH_REJECT = -1,
    TOVELSSH_FETCH_ALLOW = 0,
    TOVELSSH_FETCH_ALLOW_WITH_POLICY = 1 /* the relay-time check decides */
};

enum {
    TOVELSSH_ORIGIN_ALLOWED = 0,
    TOVELSSH_ORIGIN_UNDECIDED = 1, /* the destination's owner is not known yet */
    TOVELSSH_ORIGIN_FORBIDDEN = 2
};

/* The socket-owner rule of a policy for a destination owner. root_bridge: the
 * destination is served through the root (sudo) socket bridge. An owner id is
 * compared only when both ids are known (not empty). */
bool tovelsshpriv_relay_policy_allows(const TovelSSHRelayPolicy *policy,
                                      const TovelSSHSocketOwner *destination, bool root_bridge,
                                      const TovelSSHAccessFacts *facts);

/* The policy applied to the destination's current owner; *policy_needed (when
 * not NULL) becomes true when that owner is not known yet. Destinations that
 * are not sockets have no owner and pass. */
bool tovelsshpriv_relay_policy_now(const TovelSSHRelayPolicy *policy,
                                   const TovelSSHProxyTarget *destination,
                                   const TovelSSHAccessFacts *facts, bool *policy_needed);

/* The fetch-metadata check of a request other than CONNECT whose destination
 * is a socket or a TCP target that may be the server itself
 * (tovelsshpriv_target_guarded with the facts' addresses; NULL facts know
 * none; others are allowed). Fills *policy
 * and *policy_needed for TOVELSSH_FETCH_ALLOW_WITH_POLICY. */
int tovelsshpriv_fetch_metadata_check(const TovelSSHFetchRequest *request,
                                      const TovelSSHProxyTarget *destination,
                                      const TovelSSHAccessFacts *facts,
                                      TovelSSHRelayPolicy *policy, bool *policy_needed);

/* Restricts a client to what the credential's origin may reach. False when
 * the origin does not normalise; the client is then restricted to nothing. */
bool tovelsshpriv_origin_restriction_set(TovelSSHOriginRestriction *restriction,
                                         const char *origin, size_t length);

/* Whether a restricted client may reach destination (an unrestricted one may). */
int tovelsshpriv_origin_check(const TovelSSHOriginRestriction *restriction,
                              const TovelSSHProxyTarget *destination,
                              const TovelSSHAccessFacts *facts);

/* The policy of a new upstream when the origin check was undecided: kind 3
 * with the owner of the origin's socket. */
TovelSSHRelayPolicy tovelsshpriv_origin_relay_policy(const TovelSSHOriginRestriction *restriction,
                                                     const TovelSSHAccessFacts *facts);

/* Whether a CONNECT tunnel may carry raw bytes to destination: a socket must
 * be known to be owned by the SSH account. */
bool tovelsshpriv_raw_tunnel_allowed(const TovelSSHProxyTarget *destination,
                                     const TovelSSHAccessFacts *facts);

#ifdef __cplusplus
}
#endif

#endif
