/* Names of engine records kept in slot tables (sessions, relays, helper
 * channels, connect operations, proxy connections): a slot index and the
 * slot's generation. Every lookup checks the generation, so a handle of a
 * freed and reused slot finds nothing; generations never take the value 0. */
#ifndef TOVELSSH_HANDLE_H
#define TOVELSSH_HANDLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovelSSHHandle {
  uint64_t index;
  uint64_t generation; /* 0: names nothing */
} TovelSSHHandle;

#ifdef __cplusplus
}
#endif

#endif
