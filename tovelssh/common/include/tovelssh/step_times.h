/*
 * Monotonic time marks of the steps of opening a server, written one line
 * each ("<seconds>.<nanoseconds> <step>") for the open-server benchmark.
 * Off unless TOVELCOVE_STEP_TIMES names an absolute file to append to, or
 * "fd:N", a descriptor inherited from the program that opened that file.
 * Every process on one machine shares the monotonic clock, so the lines of
 * the broker, the window program and the SSH worker can be set side by side.
 */
#ifndef TOVELSSH_STEP_TIMES_H
#define TOVELSSH_STEP_TIMES_H

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_STEP_TIMES_VARIABLE "TOVELCOVE_STEP_TIMES"

/* The descriptor the marks go to, or -1 when they are off. */
int tovelssh_step_times_fd(void);

/* Appends one line for the step (at most 200 bytes of its name). */
void tovelssh_step_mark(const char *step);

#ifdef __cplusplus
}
#endif

#endif /* TOVELSSH_STEP_TIMES_H */
