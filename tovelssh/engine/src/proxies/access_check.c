/* Access decisions for local targets. Every input here is controlled by a web
 * page (its headers) or by the server (socket owners); an unknown owner never
 * counts as a match. */
#include "access_check.h"
#include "ascii_text.h"

#include <string.h>

/* Decides whether a request, a restricted client or a raw tunnel may reach a socket or TCP target
   on the server, keeping no state between calls. The fetch check judges a request by its headers;
   if the destination socket's owner is not known yet, it hands back a relay policy that
   tovelsshpriv_relay_policy_allows can judge later. The origin check works from a restriction that
   tovelsshpriv_origin_restriction_set must have filled first. Owner facts come in through
   lookup_owner, and both checks end in the same owner rule when headers or paths alone do not
   settle the matter. */
static bool equals_exact(const char *a, size_t a_length, const char *literal)
{
    return a_length == strlen(literal) && memcmp(a, literal, a_length) == 0;
}

static void lookup_owner(const TovelSSHAccessFacts *facts, const char *path, size_t length,
                         TovelSSHSocketOwner *owner)
{
    /* Zeroed first, so that a missing callback, or one that writes nothing, leaves known false. */
    memset(owner, 0, sizeof *owner);
    if (facts != NULL && facts->owner_lookup != NULL)
        facts->owner_lookup(facts->lookup_context, path, length, owner);
    /* A longer length would make the later memcmp read past id. Setting it to 0 keeps the
       ownership flags but leaves an id that matches nothing. */
    if (owner->id_length > TOVELSSH_OWNER_ID_MAX)
        owner->id_length = 0;
}

bool tovelsshpriv_relay_policy_allows(const TovelSSHRelayPolicy *policy,
                                      const TovelSSHSocketOwner *destination, bool root_bridge,
                                      const TovelSSHAccessFacts *facts)
{
    if (policy == NULL || destination == NULL)
        return false;
    const TovelSSHSocketOwner *origin = &policy->origin;
    switch (policy->kind) {
    case TOVELSSH_RELAY_POLICY_NONE:
        return true;
    case TOVELSSH_RELAY_POLICY_TUNNEL:
        return !root_bridge;
    case TOVELSSH_RELAY_POLICY_NO_ORIGIN:
        /* With no origin to compare, the destination must belong to the SSH account. A root
           account passes for any known owner; NULL facts count as not root. */
        return destination->known &&
               ((facts != NULL && facts->account_is_root) || destination->owned_by_user);
    case TOVELSSH_RELAY_POLICY_ORIGIN_OWNER:
        /* Tested before the root shortcut, so even a root-owned origin is refused while the
           destination's owner is unknown. */
        if (!destination->known || !origin->known)
            return false;
        /* A root-owned origin needs no ids. Otherwise lengths are compared before bytes: "1000"
           matches "1000", while "100" fails against "1000" on 3 versus 4. */
        if (origin->owned_by_root)
            return true;
        /* Two owners known only as "someone" (no id) are not the same owner. */
        return origin->id_length > 0 && origin->id_length <= TOVELSSH_OWNER_ID_MAX &&
               origin->id_length == destination->id_length &&
               memcmp(origin->id, destination->id, (size_t)origin->id_length) == 0;
    default:
        return false;
    }
}

bool tovelsshpriv_relay_policy_now(const TovelSSHRelayPolicy *policy,
                                   const TovelSSHProxyTarget *destination,
                                   const TovelSSHAccessFacts *facts, bool *policy_needed)
{
    /* Cleared before any return, so a refusal for another reason is not mistaken for a missing
       owner. */
    if (policy_needed != NULL)
        *policy_needed = false;
    if (policy == NULL || destination == NULL || destination->kind == TOVELSSH_TARGET_REFUSED)
        return false;
    if (destination->kind != TOVELSSH_TARGET_SOCKET)
        return true;
    TovelSSHSocketOwner owner;
    lookup_owner(facts, destination->path, (size_t)destination->path_length, &owner);
    /* The flag is what separates "refused because the owner is unknown" from a final refusal; the
       two origin kinds return false in both cases. */
    if (!owner.known && policy_needed != NULL)
        *policy_needed = true;
    /* Passing false for root_bridge means that a tunnel policy passes at this point; the bridge
       has to be judged by a direct call to tovelsshpriv_relay_policy_allows. */
    return tovelsshpriv_relay_policy_allows(policy, &owner, false, facts);
}

/* The one field of that name: 0 absent, 1 present (in *value), 2 repeated. */
static int single_field(const TovelSSHFetchRequest *request, const char *name,
                        const TovelSSHHTTPField **value)
{
    int found = 0;
    *value = NULL;
    for (size_t i = 0; i < request->field_count; i++) {
        const TovelSSHHTTPField *field = &request->fields[i];
        if (!ascii_equals(field->name, field->name_length, name))
            continue;
        /* On a second match *value still points at the first field, so callers must look at the
           count before using it. Names match in any case: "Origin" and "origin" together count as
           repeated. */
        if (found++ > 0)
            return 2;
        *value = field;
    }
    return found;
}

/* Copies an origin text with a NUL for the functions that want one; false
 * when it cannot be an origin at all. */
static bool origin_text(const char *value, size_t length, char out[TOVELSSH_ORIGIN_CAPACITY])
{
    /* The length must leave room for the final NUL. An embedded NUL is refused because string
       functions would stop there and judge a shorter origin than the one received. */
    if (length >= TOVELSSH_ORIGIN_CAPACITY || memchr(value, '\0', length) != NULL)
        return false;
    memcpy(out, value, length);
    out[length] = '\0';
    return true;
}

/* The origin part of a Referer: scheme, "://" and the authority (up to the
 * first '/', '?' or '#'); false unless http or https and shorter than 280. */
static bool referer_origin(const TovelSSHHTTPField *referer, char out[TOVELSSH_ORIGIN_CAPACITY])
{
    const char *v = referer->value;
    size_t n = referer->value_length, at;
    /* The length is tested first because ascii_equals is told 7, not n, and would read past the
       end of a shorter value. */
    if (n >= 7 && ascii_equals(v, 7, "http://"))
        at = 7;
    else if (n >= 8 && ascii_equals(v, 8, "https://"))
        at = 8;
    else
        return false;
    while (at < n && v[at] != '/' && v[at] != '?' && v[at] != '#')
        at++;
    return origin_text(v, at, out);
}

static bool same_host(const TovelSSHHostPort *a, const TovelSSHHostPort *b)
{
    char x[TOVELSSH_HOST_CAPACITY], y[TOVELSSH_HOST_CAPACITY];
    uint64_t x_length = 0, y_length = 0;
    /* Hosts are compared in normalised form. One that is too long or does not normalise equals
       nothing, not even an identical copy. Ports are left to the callers. */
    if (a->length > 255 || b->length > 255 ||
        !tovelsshpriv_host_normalize(a->host, (size_t)a->length, x, &x_length) ||
        !tovelsshpriv_host_normalize(b->host, (size_t)b->length, y, &y_length))
        return false;
    return x_length == y_length && memcmp(x, y, (size_t)x_length) == 0;
}

/* Whether an origin may send requests to a TCP destination that may be the
 * server's loopback: it must itself be a socket or a loopback name of the
 * server, or be the destination's own origin. */
static bool local_origin(const char *origin, size_t length, const TovelSSHProxyTarget *destination)
{
    char canonical[TOVELSSH_ORIGIN_CAPACITY];
    uint64_t canonical_length = 0;
    TovelSSHProxyTarget target;
    if (!tovelsshpriv_origin_normalize(origin, length, canonical, &canonical_length, &target))
        return false;
    if (target.kind == TOVELSSH_TARGET_SOCKET)
        return true;
    if (target.kind != TOVELSSH_TARGET_TCP)
        return false;
    /* A loopback origin's port is not compared: one on port 3000 may address port 8080. Any other
       TCP origin must match the destination in both port and host. */
    return target.loopback || (target.request.port == destination->request.port &&
                               same_host(&target.request, &destination->request));
}

int tovelsshpriv_fetch_metadata_check(const TovelSSHFetchRequest *request,
                                      const TovelSSHProxyTarget *destination,
                                      const TovelSSHAccessFacts *facts,
                                      TovelSSHRelayPolicy *policy, bool *policy_needed)
{
    /* Both outputs are reset before the first return, so they hold something only with
       TOVELSSH_FETCH_ALLOW_WITH_POLICY. */
    if (policy != NULL)
        memset(policy, 0, sizeof *policy);
    if (policy_needed != NULL)
        *policy_needed = false;
    if (request == NULL || destination == NULL || (request->fields == NULL && request->field_count > 0))
        return TOVELSSH_FETCH_REJECT;
    bool socket = destination->kind == TOVELSSH_TARGET_SOCKET;
    bool loopback = destination->kind == TOVELSSH_TARGET_TCP &&
                    tovelsshpriv_target_guarded(destination, facts != NULL ? &facts->server_addresses : NULL);
    /* Headers matter only for sockets and guarded TCP targets. Everything else is settled here by
       its kind, before any field is read. */
    if (!socket && !loopback)
        return destination->kind == TOVELSSH_TARGET_REFUSED ? TOVELSSH_FETCH_REJECT : TOVELSSH_FETCH_ALLOW;

    const TovelSSHHTTPField *origin, *referer, *site, *mode, *dest;
    int counts[5] = {
        single_field(request, "origin", &origin),
        single_field(request, "referer", &referer),
        single_field(request, "sec-fetch-site", &site),
        single_field(request, "sec-fetch-mode", &mode),
        single_field(request, "sec-fetch-dest", &dest),
    };
    /* With a repeated header it is unclear which value counts, so the request is refused before
       any value can allow it. */
    for (int i = 0; i < 5; i++) {
        if (counts[i] == 2)
            return TOVELSSH_FETCH_REJECT;
    }

    /* Methods compare case-sensitively, as HTTP defines them, so "get" does not qualify. An
       upgrade is excluded because a GET that becomes a WebSocket carries traffic both ways. */
    bool safe = (equals_exact(request->method, request->method_length, "GET") ||
                 equals_exact(request->method, request->method_length, "HEAD")) &&
                !request->upgrade_requested;
    /* Both headers must agree. A frame's navigation carries another destination, such as "iframe",
       and does not count. */
    bool navigation = mode != NULL && equals_exact(mode->value, mode->value_length, "navigate") &&
                      dest != NULL && equals_exact(dest->value, dest->value_length, "document");

    /* The browser itself vouches that page and destination share an origin, so this holds for
       every method and for upgrades. */
    if (site != NULL && equals_exact(site->value, site->value_length, "same-origin"))
        return TOVELSSH_FETCH_ALLOW;
    if (safe) {
        /* Following a link from another site is allowed, since the result replaces the page
           instead of being handed to it. */
        if (navigation)
            return TOVELSSH_FETCH_ALLOW;
        if (site == NULL && origin == NULL)
            return TOVELSSH_FETCH_ALLOW;
        /* Browsers send "none" for requests the user started, such as a typed address or a
           bookmark. */
        if (site != NULL && equals_exact(site->value, site->value_length, "none"))
            return TOVELSSH_FETCH_ALLOW;
    }

    char text[TOVELSSH_ORIGIN_CAPACITY];
    if (loopback) {
        /* TCP has no socket owner to wait for, so this branch gives a final answer and never a
           policy. Origin takes precedence; Referer is not read when it is present. */
        if (origin != NULL)
            return local_origin(origin->value, origin->value_length, destination) ? TOVELSSH_FETCH_ALLOW
                                                                    : TOVELSSH_FETCH_REJECT;
        /* Without Origin and Sec-Fetch-Site no page is named, so even a POST passes here. The
           socket path below is stricter and then asks for the SSH account's ownership. */
        if (site == NULL)
            return TOVELSSH_FETCH_ALLOW;
        /* Sec-Fetch-Site shows that a browser sent this, yet there is no Origin; the Referer is
           the last thing that could name the page. */
        if (referer == NULL || !referer_origin(referer, text))
            return TOVELSSH_FETCH_REJECT;
        return local_origin(text, strlen(text), destination) ? TOVELSSH_FETCH_ALLOW : TOVELSSH_FETCH_REJECT;
    }

    TovelSSHRelayPolicy wanted;
    /* Zeroing leaves origin.known false. Unless the lookup below fills it, the origin-owner rule
       refuses. */
    memset(&wanted, 0, sizeof wanted);
    wanted.kind = (site == NULL && origin == NULL) ? TOVELSSH_RELAY_POLICY_NO_ORIGIN
                                                   : TOVELSSH_RELAY_POLICY_ORIGIN_OWNER;
    bool have_origin = false;
    /* An Origin that is present but unusable does not fall back to the Referer. */
    if (origin != NULL)
        have_origin = origin_text(origin->value, origin->value_length, text);
    else if (referer != NULL)
        have_origin = referer_origin(referer, text);
    char origin_path[TOVELSSH_SOCKET_PATH_SIZE];
    uint64_t origin_path_length = 0;
    if (have_origin && tovelsshpriv_socket_origin_path(text, origin_path, &origin_path_length)) {
        /* A page talking to the very socket that served it needs no owner, so this works before
           any owner is known. */
        if (origin_path_length == destination->path_length &&
            memcmp(origin_path, destination->path, (size_t)origin_path_length) == 0)
            return TOVELSSH_FETCH_ALLOW;
        lookup_owner(facts, origin_path, (size_t)origin_path_length, &wanted.origin);
    }
    bool needed = false;
    if (tovelsshpriv_relay_policy_now(&wanted, destination, facts, &needed))
        return TOVELSSH_FETCH_ALLOW;
    /* The destination's owner was known and the rule refused it, so waiting would change nothing. */
    if (!needed)
        return TOVELSSH_FETCH_REJECT;
    /* The policy carries a copy of the origin's owner as known now. If that was unknown, the owner
       rule refuses this copy later too. */
    if (policy != NULL)
        *policy = wanted;
    if (policy_needed != NULL)
        *policy_needed = true;
    return TOVELSSH_FETCH_ALLOW_WITH_POLICY;
}

bool tovelsshpriv_origin_restriction_set(TovelSSHOriginRestriction *restriction,
                                         const char *origin, size_t length)
{
    if (restriction == NULL)
        return false;
    memset(restriction, 0, sizeof *restriction);
    /* Set before the origin is parsed: a failure then leaves the client restricted and invalid,
       which the origin check refuses, and not unrestricted. */
    restriction->restricted = true;
    char canonical[TOVELSSH_ORIGIN_CAPACITY];
    uint64_t canonical_length = 0;
    TovelSSHProxyTarget target;
    if (origin == NULL ||
        !tovelsshpriv_origin_normalize(origin, length, canonical, &canonical_length, &target)) {
        restriction->invalid = true;
        return false;
    }
    if (target.kind == TOVELSSH_TARGET_SOCKET) {
        restriction->has_path = true;
        /* One byte more than the length, so the terminating NUL is copied too. */
        memcpy(restriction->path, target.path, (size_t)target.path_length + 1);
        restriction->path_length = target.path_length;
    } else if (!target.loopback) {
        restriction->tcp = true;
        restriction->target = target.request;
    }
    /* A loopback origin leaves both has_path and tcp unset. The origin check reads that as any TCP
       destination but no socket. */
    return true;
}

TovelSSHRelayPolicy tovelsshpriv_origin_relay_policy(const TovelSSHOriginRestriction *restriction,
                                                     const TovelSSHAccessFacts *facts)
{
    TovelSSHRelayPolicy policy;
    memset(&policy, 0, sizeof policy);
    policy.kind = TOVELSSH_RELAY_POLICY_ORIGIN_OWNER;
    /* Looked up on each call, so the policy reflects what the callback knows now. Without a path
       the origin stays unknown and the owner rule refuses. */
    if (restriction != NULL && restriction->has_path)
        lookup_owner(facts, restriction->path, (size_t)restriction->path_length, &policy.origin);
    return policy;
}

int tovelsshpriv_origin_check(const TovelSSHOriginRestriction *restriction,
                              const TovelSSHProxyTarget *destination,
                              const TovelSSHAccessFacts *facts)
{
    /* Comes before the test for an unrestricted client, so a refused target is forbidden to
       everyone. */
    if (destination == NULL || destination->kind == TOVELSSH_TARGET_REFUSED)
        return TOVELSSH_ORIGIN_FORBIDDEN;
    if (restriction == NULL || !restriction->restricted)
        return TOVELSSH_ORIGIN_ALLOWED;
    if (restriction->invalid)
        return TOVELSSH_ORIGIN_FORBIDDEN;
    if (destination->kind == TOVELSSH_TARGET_TCP) {
        /* Only a TCP origin off loopback is tied to its own host and port; socket and loopback
           origins may reach any TCP destination. */
        if (!restriction->tcp)
            return TOVELSSH_ORIGIN_ALLOWED;
        return restriction->target.port == destination->request.port &&
                       same_host(&restriction->target, &destination->request)
                   ? TOVELSSH_ORIGIN_ALLOWED
                   : TOVELSSH_ORIGIN_FORBIDDEN;
    }
    if (!restriction->has_path)
        return TOVELSSH_ORIGIN_FORBIDDEN;
    /* The origin's own socket is reachable without knowing its owner. */
    if (restriction->path_length == destination->path_length &&
        memcmp(restriction->path, destination->path, (size_t)restriction->path_length) == 0)
        return TOVELSSH_ORIGIN_ALLOWED;
    TovelSSHSocketOwner owner;
    lookup_owner(facts, destination->path, (size_t)destination->path_length, &owner);
    /* Must be tested before the policy, which returns false for an unknown owner and would turn
       "not yet" into "forbidden". */
    if (!owner.known)
        return TOVELSSH_ORIGIN_UNDECIDED;
    TovelSSHRelayPolicy policy = tovelsshpriv_origin_relay_policy(restriction, facts);
    return tovelsshpriv_relay_policy_allows(&policy, &owner, false, facts) ? TOVELSSH_ORIGIN_ALLOWED
                                                                            : TOVELSSH_ORIGIN_FORBIDDEN;
}

bool tovelsshpriv_raw_tunnel_allowed(const TovelSSHProxyTarget *destination,
                                     const TovelSSHAccessFacts *facts)
{
    if (destination == NULL || destination->kind == TOVELSSH_TARGET_REFUSED)
        return false;
    if (destination->kind != TOVELSSH_TARGET_SOCKET)
        return true;
    TovelSSHSocketOwner owner;
    lookup_owner(facts, destination->path, (size_t)destination->path_length, &owner);
    /* There is no undecided answer here: an unknown owner is a refusal. Unlike the no-origin
       policy, a root account gets no exception. */
    return owner.known && owner.owned_by_user;
}
