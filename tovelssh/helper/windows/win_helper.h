/*
 * tovelssh-helper for Windows servers: the same TRB1 frames as the POSIX
 * helper, but named pipes instead of Unix sockets, and threads with
 * overlapped pipe I/O instead of one poll loop.
 *
 * The modules, bottom up: the pipe rules without Windows calls
 * (pipe_rules.c); accounts, folders and security descriptors, the pipe
 * checks and connections (win_pipes.c) with task activation
 * (win_tasks.c); endpoint registrations and icons (win_endpoints.c); the
 * app request (win_home.c); the frame loops (win_loop.c); the command line
 * and the output lock (win_main.c).
 */
#ifndef TOVELSSH_HELPER_WIN_HELPER_H
#define TOVELSSH_HELPER_WIN_HELPER_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <accctrl.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "pipe_rules.h"

/* The app-request message buffer of the frame loop. */
#define HELPER_REQUEST_MESSAGE_SIZE 512
/* Paths of the allowlist and the folders below local application data. */
#define HELPER_WIDE_PATH_MAX 1024

#define HELPER_VERSION_TEXT "tovelssh-helper 1 windows"

/* ---- output (win_main.c) -------------------------------------------------------------------- */

/* Writes one frame under the output lock. With a cancel event, gives up
 * (false) once the event is set. */
bool write_frame_locked(uint32_t type, uint32_t id, const void *payload, size_t length,
                        HANDLE cancel);
/* One line and CR LF on standard error. */
void helper_error_line(const char *text);

/* ---- accounts, folders and pipes (win_pipes.c) ---------------------------------------------- */

/* The local application data folder, or the program data folder. */
bool known_folder(bool program_data, wchar_t *out, size_t size);
/* The user of a process's token. */
struct token_user {
    TOKEN_USER user;
    uint8_t sid_space[SECURITY_MAX_SID_SIZE];
};
/* ERROR_SUCCESS, or the Windows error. */
DWORD process_token_user(HANDLE process, struct token_user *out);
bool current_user_sid(char *out, char *message);
bool utf8_to_wide(const char *text, size_t length, wchar_t *out, size_t size);
bool wide_to_utf8(const wchar_t *text, char *out, size_t size);

/* Reads an object's owner and DACL into plain records for the pipe rules.
 * On success the caller frees *storage; *has_dacl tells whether a DACL was
 * there. */
bool read_object_security(HANDLE object, SE_OBJECT_TYPE type, char *owner, struct pipe_ace **aces,
                          size_t *count, bool *has_dacl, void **storage);
/* The object rule of allowlist and activation folders and files. */
bool pipe_allowlist_file_is_safe(HANDLE object, char *message);

bool allowlist_contains_pipe(const char *canonical, const wchar_t *allowlist, bool *listed,
                             char *message);
bool pipe_is_allowlisted(const char *canonical, const wchar_t *allowlist, char *message);
/* An open overlapped pipe handle, or INVALID_HANDLE_VALUE with the message. */
HANDLE connect_allowed_pipe(const char *canonical, const wchar_t *allowlist, char *message);

/* ---- task activation (win_tasks.c) ------------------------------------------------------------ */

bool activate_task(const wchar_t *task, bool *started, char *message);

/* ---- endpoint registrations and icons (win_endpoints.c) ------------------------------------ */

#define ENDPOINT_WATCH_HANDLES_MAX 63

struct endpoint_names_watch {
    HANDLE handles[ENDPOINT_WATCH_HANDLES_MAX];
    DWORD count;
};

bool endpoint_names_watch_open(struct endpoint_names_watch *watch, char *message);
void endpoint_names_watch_close(struct endpoint_names_watch *watch);
bool tovelsshpriv_endpoint_names_read_snapshot(uint8_t **bytes, size_t *length, char *message);
bool tovelssh_endpoint_icon_read_local(const char *kind, const char *address, size_t address_length,
                                       uint16_t port, uint8_t **icon, size_t *icon_length,
                                       char *message);
bool tovelssh_endpoint_icon_store_local(const char *kind, const char *address,
                                        size_t address_length, uint16_t port, const uint8_t *icon,
                                        size_t icon_length, char *message);

/* ---- the app request (win_home.c) ------------------------------------------------------------ */

bool handle_request(const uint8_t *request, size_t length, uint8_t **reply, size_t *reply_length,
                    char *message, size_t message_size);
/* The user allowlist the command line chose (win_main.c sets it). */
extern const wchar_t *helper_allowlist_path;

/* ---- modes (win_loop.c) ---------------------------------------------------------------------- */

int service_command(void);
int bridge_command(const char *canonical_pipe);

#endif /* TOVELSSH_HELPER_WIN_HELPER_H */
