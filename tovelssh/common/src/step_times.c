#define _POSIX_C_SOURCE 200809L
#include "tovelssh/step_times.h"

#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { unread = -2, off = -1 };

/* Read once: marks sit on the paths of several threads. */
static atomic_int sink = unread;

static int open_sink(void) {
  const char *value = getenv(TOVELSSH_STEP_TIMES_VARIABLE);
  if (value == NULL) return off;
  if (strncmp(value, "fd:", 3) == 0) {
    char *end = NULL;
    const long fd = strtol(value + 3, &end, 10);
    if (end == value + 3 || *end != '\0' || fd < 3 || fd > 65535) return off;
    if (fcntl((int)fd, F_GETFL) < 0) return off;
    return (int)fd;
  }
  if (value[0] != '/') return off;
  const int fd = open(value, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd >= 0 ? fd : off;
}

int tovelssh_step_times_fd(void) {
  int fd = atomic_load(&sink);
  if (fd != unread) return fd;
  const int opened = open_sink();
  int expected = unread;
  if (atomic_compare_exchange_strong(&sink, &expected, opened)) return opened;
  /* Another thread was first; a file this one opened is not needed. */
  const char *value = getenv(TOVELSSH_STEP_TIMES_VARIABLE);
  if (opened >= 0 && value != NULL && value[0] == '/') close(opened);
  return expected;
}

void tovelssh_step_mark(const char *step) {
  const int fd = tovelssh_step_times_fd();
  if (fd < 0 || step == NULL) return;
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
  char line[240];
  const int n = snprintf(line, sizeof line, "%lld.%09ld %.200s\n", (long long)now.tv_sec, now.tv_nsec, step);
  /* One write of an appending descriptor: lines of several processes do not interleave. */
  if (n > 0) {
    const ssize_t written = write(fd, line, (size_t)n);
    (void)written;
  }
}
