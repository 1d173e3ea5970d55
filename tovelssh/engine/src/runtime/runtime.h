/* The runtime layer, the engine's lowest: serial queues on worker threads and
 * the blocking pool (queue.h), socket and timer sources driven by one poller,
 * the event queue with its error records, notifications and application
 * requests (event.h), the log (log.h), slot handles (handle.h), and the
 * session pool, the engine's object for one destination, with its public
 * entry points (pool.h, pool_record.hpp).
 *
 * Its calls up are the design. The session pool owns what the layers above
 * make for it: it gets sessions and runs commands through them, and closes
 * its children, helper installations, sessions and connector in a fixed
 * order, through what session_hooks.h and services.h declare of those layers.
 * Secrets are wiped with the crypto layer's wipe, and the answer to the
 * packaged-helper request maps the package through the helper client. */
#ifndef TOVELSSH_RUNTIME_H
#define TOVELSSH_RUNTIME_H

#include "event.h"
#include "handle.h"
#include "log.h"
#include "pool.h"
#include "queue.h"

#endif
