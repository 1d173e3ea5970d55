/* The engine log: one line per call on standard error.
 *
 * Formats are printf formats that may carry privacy markers ("%{public}d");
 * the markers are reduced before formatting, so one text serves as the
 * message vocabulary of the engine. Levels: 0 detail, 1 progress (both only
 * when TOVELSSH_LOG is set in the environment; it is read once, at the first
 * call that needs it), 2 notable, 3 failure.
 * Categories: 0 sessions, sockets and reactor life cycle, 1 negotiated
 * algorithms, 2 channels, 3 relays and bridge streams, 4 keepalive. */
#ifndef TOVELSSH_LOG_H
#define TOVELSSH_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TOVELSSH_LOG_DETAIL = 0,
  TOVELSSH_LOG_PROGRESS = 1,
  TOVELSSH_LOG_NOTABLE = 2,
  TOVELSSH_LOG_FAILURE = 3
};

void tovelsshpriv_log(uint32_t category, uint32_t level, const char* format, ...);

/* Makes the next call that needs it read TOVELSSH_LOG again: for a process
 * that changes its own environment. */
void tovelsshpriv_log_switch_changed(void);

#ifdef __cplusplus
}
#endif

#endif
