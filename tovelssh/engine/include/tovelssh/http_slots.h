/* The slots of a proxy's client connections, and the one rule by which every
 * proxy of the project (the engine's HTTP proxy with its SOCKS front end, and
 * This PC's proxy) gives them out, so that no local process that holds
 * connections open can keep the browser out:
 *   - a client waits from its accept until a request head of it carries the
 *     proxy's credentials; it is admitted then (by a proxy without
 *     credentials, or a front end that checked them itself, at once);
 *   - a waiting client has a deadline, first_head_limit after its accept,
 *     which bytes trickling in do not move; its proxy ends it then;
 *   - at most `limit` clients hold slots, at most `waiting_limit` of them
 *     waiting: a new client takes the slot of a waiting one when that many
 *     wait or every slot is held, and is refused only when every slot is
 *     held by admitted clients;
 *   - the waiting client that goes is the oldest that has sent nothing yet:
 *     before one goes, its proxy looks whether bytes of it have arrived and
 *     says so (heard), and one heard from goes only when every waiting
 *     client has been (then the oldest). A connection just accepted is
 *     never the one that goes for the next ones while its request is on its
 *     way: another account that opens connections as fast as it can, and
 *     sends nothing on them, cannot make the user's requests fail.
 * The record is the proxy's, and each slot lives in the proxy's record of its
 * client: nothing is allocated here. No call locks: a proxy whose clients are
 * served on several threads holds one lock of its own around every call.
 * Times are nanoseconds of the caller's monotonic clock. */
#ifndef TOVELSSH_HTTP_SLOTS_H
#define TOVELSSH_HTTP_SLOTS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_HTTP_FIRST_HEAD_LIMIT 10000000000ull /* 10 s */

enum {
    TOVELSSH_HTTP_SLOT_FREE = 0,
    TOVELSSH_HTTP_SLOT_WAITING = 1,
    TOVELSSH_HTTP_SLOT_ADMITTED = 2
};

typedef struct TovelSSHHTTPSlot {
    void *client;      /* the proxy's record of the client that holds it */
    int state;         /* TOVELSSH_HTTP_SLOT_*; zero-filled, a slot is free */
    bool heard;        /* while waiting: bytes of its client have arrived */
    uint64_t deadline; /* while waiting */
    /* Among the waiting, by accept. */
    struct TovelSSHHTTPSlot *older;
    struct TovelSSHHTTPSlot *newer;
} TovelSSHHTTPSlot;

typedef struct TovelSSHHTTPSlots {
    size_t limit;
    size_t waiting_limit;
    uint64_t first_head_limit; /* for clients taken from now on (tests shorten it) */
    size_t held;               /* slots held, admitted or waiting */
    size_t waiting;
    TovelSSHHTTPSlot *oldest_waiting;
    TovelSSHHTTPSlot *newest_waiting;
} TovelSSHHTTPSlots;

/* No slot held; waiting_limit is kept below limit (and at least 1). */
void tovelssh_http_slots_init(TovelSSHHTTPSlots *slots, size_t limit, size_t waiting_limit);

/* The slot whose client goes before a new client can take one, when
 * waiting_limit wait or every slot is held: the oldest waiting one not heard
 * from, else the oldest waiting one; NULL when there is room, or nothing
 * may go. The proxy looks whether bytes of that client have arrived: if
 * they have, it marks it heard and asks again; if not, it ends that client,
 * giving its slot back, and asks again. */
TovelSSHHTTPSlot *tovelssh_http_slots_to_end(const TovelSSHHTTPSlots *slots);

/* Bytes of the waiting slot's client have arrived (read, or waiting to be
 * read): it goes after every waiting client that has sent nothing. Nothing
 * for a slot that is not waiting. */
void tovelssh_http_slots_heard(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot);

/* The slot, free, for a client accepted at now: waiting, with its deadline.
 * False (nothing changed) when every slot is held. */
bool tovelssh_http_slots_take(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot, void *client, uint64_t now);

/* The client sent the proxy's credentials: it waits no more. Nothing for a
 * slot that is not waiting (given back meanwhile, or admitted before). */
void tovelssh_http_slots_admit(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot);

/* Gives the slot back; nothing for a free one. */
void tovelssh_http_slots_give_back(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot);

/* The waiting slot whose deadline comes first, when it has come at now;
 * NULL otherwise. The proxy ends its client and asks again. */
TovelSSHHTTPSlot *tovelssh_http_slots_overdue(const TovelSSHHTTPSlots *slots, uint64_t now);

/* The deadline that comes first; UINT64_MAX when no client waits. */
uint64_t tovelssh_http_slots_next_deadline(const TovelSSHHTTPSlots *slots);

#ifdef __cplusplus
}
#endif

#endif
