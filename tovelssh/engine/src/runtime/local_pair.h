/* A connected pair of stream endpoints in memory: what a socket pair gives
 * two engine modules that both live in this process, without the system
 * calls and kernel copies. Each end reads what the other wrote, in order,
 * with the other's shutdown as its end of input; each direction holds a
 * bounded number of bytes, so a writer that outruns its reader is held back
 * (EAGAIN) instead of buffering without limit.
 *
 * Results follow recv/send: bytes moved, 0 for the end of input, -1 with
 * errno EAGAIN (nothing now; the end's readable or writable source fires
 * when that changes) or EPIPE (the other end is closed).
 *
 * Every call may come from any thread; the two ends may be used by two
 * serial queues or, as the HTTP proxy and its relays do, by one. An end is closed once, after its sources were cancelled
 * (as a socket is closed only after its sources are gone); the pair is freed
 * with its second end. */
#ifndef TOVELSSH_LOCAL_PAIR_H
#define TOVELSSH_LOCAL_PAIR_H

#include "queue.h"

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHLocalEnd TovelSSHLocalEnd;

/* Bytes each direction holds at most. */
#define TOVELSSH_LOCAL_PAIR_CAPACITY ((size_t)512 << 10)

/* False when memory runs out. */
bool tovelsshpriv_local_pair(TovelSSHLocalEnd *ends[2]);
ssize_t tovelsshpriv_local_read(TovelSSHLocalEnd *end, void *buffer, size_t length);
ssize_t tovelsshpriv_local_write(TovelSSHLocalEnd *end, const void *bytes, size_t length);
/* The bytes a read of this end would give first, where they lie: *length of
 * them (0 when there are none) at the returned address, which stays valid
 * until this end consumes them or is closed. For a reader that parses bytes
 * in place, saving the copy a read makes. */
const char *tovelsshpriv_local_peek(TovelSSHLocalEnd *end, size_t *length);
/* Takes the first `length` bytes (at most what there is), as a read would. */
void tovelsshpriv_local_consume(TovelSSHLocalEnd *end, size_t length);
/* How many bytes a read of this end would give now (at least; only its own
 * reads take them away). */
size_t tovelsshpriv_local_pending(TovelSSHLocalEnd *end);
/* No more bytes from this end: the other end reads its end of input once it
 * has read what came before. */
void tovelsshpriv_local_shutdown(TovelSSHLocalEnd *end);
void tovelsshpriv_local_close(TovelSSHLocalEnd *end);
/* A readable (TOVELSSH_SOURCE_READABLE) or writable source of the end, on the
 * target queue, inactive and with the usual two references; NULL when
 * memory runs out. Readable: bytes, the other end's shutdown or close;
 * writable: room, or the other end closed. */
TovelSSHSource *tovelsshpriv_local_source(TovelSSHLocalEnd *end, int32_t type, TovelSSHQueue *target);

#ifdef __cplusplus
}
#endif

#endif
