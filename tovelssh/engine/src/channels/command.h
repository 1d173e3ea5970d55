/* Remote commands: the part that runs on a session's reactor queue (one
 * "session" channel, its exec request, the borrowed input, the collected
 * output and the time limit) and the calls the channel code makes into it.
 * The pool side (sessions, retries, the serial order on Windows servers and
 * the completion) is in command_run.cpp; the internal entry point is
 * tovelsshpriv_session_pool_run_command in session_hooks.h. */
#ifndef TOVELSSH_COMMAND_H
#define TOVELSSH_COMMAND_H

#include "session/reactor_record.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Output kept at most, standard output and error together. */
#define TOVELSSH_COMMAND_OUTPUT_LIMIT 0x1000000u
/* How long the server may take to open a command's channel. */
#define TOVELSSH_COMMAND_OPEN_LIMIT_MS 5000u
/* A time limit of 0 means this one. */
#define TOVELSSH_COMMAND_DEFAULT_LIMIT_MS 300000u

/* How a command ended on the reactor. */
enum {
    TOVELSSH_COMMAND_RAN = 0,
    TOVELSSH_COMMAND_REJECTED = 1,
    TOVELSSH_COMMAND_OPEN_TIMED_OUT = 2,
    TOVELSSH_COMMAND_SESSION_ENDED_OPENING = 3,
    TOVELSSH_COMMAND_SESSION_GONE = 4,
    TOVELSSH_COMMAND_DENIED = 5,
    TOVELSSH_COMMAND_NOT_OPENED = 6,
    TOVELSSH_COMMAND_NOT_STARTED = 7,
    TOVELSSH_COMMAND_OUTPUT_LIMIT_EXCEEDED = 8,
    TOVELSSH_COMMAND_NO_MEMORY = 9,
    TOVELSSH_COMMAND_TIMED_OUT = 10
};

/* Calls of the channel code, on the reactor queue. */
void tovelsshpriv_command_open_completed(SSHReactor *reactor, TovelSSHCommandOperation *operation, uint64_t token,
                                         int32_t outcome, uint32_t reason);
void tovelsshpriv_command_exec_started(SSHReactor *reactor, TovelSSHCommandOperation *operation);
void tovelsshpriv_command_exec_failed(SSHReactor *reactor, TovelSSHCommandOperation *operation, int32_t code);
void tovelsshpriv_command_output(SSHReactor *reactor, TovelSSHCommandOperation *operation, bool error_stream,
                                 const unsigned char *bytes, size_t length);
void tovelsshpriv_command_exit_status(SSHReactor *reactor, TovelSSHCommandOperation *operation, uint32_t status);
/* The channel was freed after both closes. */
void tovelsshpriv_command_channel_gone(SSHReactor *reactor, TovelSSHCommandOperation *operation);
/* The reactor is shutting down under the command. */
void tovelsshpriv_command_session_gone(SSHReactor *reactor, TovelSSHCommandOperation *operation);

#ifdef __cplusplus
}
#endif

#endif
