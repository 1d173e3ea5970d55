/* The slots of a proxy's clients (tovelssh/http_slots.h). The waiting slots
 * form a list in the order of their accepts. Their deadlines come in that
 * order too unless the limit changed between them (tests shorten it), so the
 * deadline queries look at every waiting slot: a few hundred at most, as
 * does the search for one not heard from. */
#include <tovelssh/http_slots.h>

#include <string.h>

void tovelssh_http_slots_init(TovelSSHHTTPSlots *slots, size_t limit, size_t waiting_limit)
{
    memset(slots, 0, sizeof *slots);
    slots->limit = limit;
    /* A waiting limit at or above the total is cut to one less, so waiting clients alone cannot
       fill the table: 10 and 10 give 9. A total of 1 still lets its one slot wait. */
    slots->waiting_limit = waiting_limit < limit ? waiting_limit : (limit > 1 ? limit - 1 : 1);
    if (slots->waiting_limit == 0)
        slots->waiting_limit = 1;
    slots->first_head_limit = TOVELSSH_HTTP_FIRST_HEAD_LIMIT;
}

/* Picks the waiting slot to sacrifice for a new client and changes nothing itself. NULL means
   there is room, or that the table is full of admitted clients and nothing waits, so
   tovelssh_http_slots_take can still refuse afterwards. */
TovelSSHHTTPSlot *tovelssh_http_slots_to_end(const TovelSSHHTTPSlots *slots)
{
    if (slots->waiting < slots->waiting_limit && slots->held < slots->limit)
        return NULL;
    for (TovelSSHHTTPSlot *slot = slots->oldest_waiting; slot != NULL; slot = slot->newer) {
        if (!slot->heard)
            return slot;
    }
    return slots->oldest_waiting;
}

void tovelssh_http_slots_heard(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot)
{
    (void)slots;
    if (slot->state == TOVELSSH_HTTP_SLOT_WAITING)
        slot->heard = true;
}

/* Checks only the total, not the waiting limit; that one counts only through
   tovelssh_http_slots_to_end. A refusal leaves the slot and the counts untouched. */
bool tovelssh_http_slots_take(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot, void *client, uint64_t now)
{
    if (slot->state != TOVELSSH_HTTP_SLOT_FREE || slots->held >= slots->limit)
        return false;
    slot->client = client;
    slot->state = TOVELSSH_HTTP_SLOT_WAITING;
    slot->heard = false;
    /* Saturates instead of wrapping, since a wrapped deadline would be overdue at once. */
    slot->deadline = now > UINT64_MAX - slots->first_head_limit ? UINT64_MAX : now + slots->first_head_limit;
    slot->older = slots->newest_waiting;
    slot->newer = NULL;
    if (slots->newest_waiting != NULL)
        slots->newest_waiting->newer = slot;
    else
        slots->oldest_waiting = slot;
    slots->newest_waiting = slot;
    slots->held += 1;
    slots->waiting += 1;
    return true;
}

/* Unlinks a slot that must be on the waiting list. The state and held are left to the caller,
   because an admitted slot still counts as held. */
static void stop_waiting(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot)
{
    if (slot->older != NULL)
        slot->older->newer = slot->newer;
    else
        slots->oldest_waiting = slot->newer;
    if (slot->newer != NULL)
        slot->newer->older = slot->older;
    else
        slots->newest_waiting = slot->older;
    slot->older = slot->newer = NULL;
    slots->waiting -= 1;
}

void tovelssh_http_slots_admit(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot)
{
    if (slot->state != TOVELSSH_HTTP_SLOT_WAITING)
        return;
    stop_waiting(slots, slot);
    slot->state = TOVELSSH_HTTP_SLOT_ADMITTED;
}

/* The check for a free slot makes a second call harmless; otherwise held would drop twice for one
   client. */
void tovelssh_http_slots_give_back(TovelSSHHTTPSlots *slots, TovelSSHHTTPSlot *slot)
{
    if (slot->state == TOVELSSH_HTTP_SLOT_FREE)
        return;
    if (slot->state == TOVELSSH_HTTP_SLOT_WAITING)
        stop_waiting(slots, slot);
    slot->state = TOVELSSH_HTTP_SLOT_FREE;
    slots->held -= 1;
}

/* Reports one slot per call, with a deadline equal to now already overdue. The slot stays listed,
   so it is returned again until it is admitted or given back. */
TovelSSHHTTPSlot *tovelssh_http_slots_overdue(const TovelSSHHTTPSlots *slots, uint64_t now)
{
    TovelSSHHTTPSlot *first = NULL;
    for (TovelSSHHTTPSlot *slot = slots->oldest_waiting; slot != NULL; slot = slot->newer) {
        if (first == NULL || slot->deadline < first->deadline)
            first = slot;
    }
    return first != NULL && first->deadline <= now ? first : NULL;
}

uint64_t tovelssh_http_slots_next_deadline(const TovelSSHHTTPSlots *slots)
{
    /* Stays at this value when nothing waits, meaning no deadline. */
    uint64_t first = UINT64_MAX;
    for (const TovelSSHHTTPSlot *slot = slots->oldest_waiting; slot != NULL; slot = slot->newer) {
        if (slot->deadline < first)
            first = slot->deadline;
    }
    return first;
}
