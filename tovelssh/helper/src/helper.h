/*
 * tovelssh-helper: the program the client uploads to a server and runs over
 * SSH. It bridges allowlisted Unix sockets and serves socket checks, endpoint
 * registrations, endpoint icons and app requests, all in TRB1 frames on its
 * standard input and output.
 *
 * Declarations shared by the helper's modules. Failures are one English
 * sentence written into the caller's message buffer (HELPER_MESSAGE_SIZE).
 *
 * The modules, bottom up: accounts and environment (account.c), frames
 * (frame_io.c) and the installation's lock (install_lock.c); allowlists and
 * socket checks (allowlist.c, with launchd.c for service addresses) and
 * endpoint registrations (endpoint_names.c); the modes (bridge.c, fd_bridge.c,
 * service.c) and the app request (home_request.c); the command line
 * (entry.c). A module calls only those before it.
 */
#ifndef TOVELSSH_HELPER_H
#define TOVELSSH_HELPER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

/*
 * 64-bit file offsets, inode numbers and times on every build (the build sets
 * _FILE_OFFSET_BITS=64 and _TIME_BITS=64). A 32-bit C library without them
 * fails readdir and stat with EOVERFLOW on file systems with 64-bit inode
 * numbers or directory offsets (32-bit user space on a 64-bit kernel), and
 * its time_t ends in 2038.
 */
#if !defined(__cplusplus) && !defined(_WIN32)
_Static_assert(sizeof(off_t) == 8, "the helper needs 64-bit off_t: build with -D_FILE_OFFSET_BITS=64");
_Static_assert(sizeof(ino_t) == 8, "the helper needs 64-bit ino_t: build with -D_FILE_OFFSET_BITS=64");
_Static_assert(sizeof(time_t) == 8, "the helper needs 64-bit time_t: build with -D_TIME_BITS=64");
#endif

/* launchd service addresses are a macOS feature; tests build it elsewhere too. */
#if defined(__APPLE__) && !defined(TOVELSSH_HELPER_LAUNCHD)
#define TOVELSSH_HELPER_LAUNCHD 1
#endif
#ifndef TOVELSSH_HELPER_LAUNCHD
#define TOVELSSH_HELPER_LAUNCHD 0
#endif

#define HELPER_MESSAGE_SIZE 512

/* Buffer for one path: paths are at most 4095 bytes on Linux, 1023 elsewhere. */
#if defined(__linux__)
#define HELPER_PATH_SIZE 4096
#else
#define HELPER_PATH_SIZE 1024
#endif

#define HELPER_VERSION_TEXT "tovelssh-helper 1"

/* Exit codes of the command line and of the modes. */
enum {
    HELPER_EXIT_OK = 0,
    HELPER_EXIT_FAILURE = 1,
    HELPER_EXIT_USAGE = 2, /* also a bridge target that fails its checks */
    HELPER_EXIT_REFUSED = 3 /* a refused authorize */
};

/* Access classes of frame_authorization. */
enum {
    ACCESS_CLASS_DIRECT = 0,  /* the helper, as it runs, may connect */
    ACCESS_CLASS_LAUNCHD = 1, /* a launchd service address */
    ACCESS_CLASS_ROOT = 2     /* needs a helper running as root */
};

/* ---- entry ----------------------------------------------------------------- */

/* The app-request handler: true with a new reply (possibly empty), or false with a message. */
typedef bool (*tovelssh_helper_request_handler)(const uint8_t *request, size_t length,
                                                uint8_t **reply, size_t *reply_length,
                                                char *message, size_t message_size);

int tovelssh_helper_main(int argc, char **argv, tovelssh_helper_request_handler handler);

/* ---- accounts and environment ---------------------------------------------- */

/* HOME, or the password-database home of the real user when HOME is unset or empty. */
bool helper_home_directory(char *out, size_t size);
/* The real user's login name from the password database. */
bool helper_login_name(char *out, size_t size);
/* A non-empty environment variable, or NULL. */
const char *helper_environment(const char *name);
/* snprintf that reports whether the whole text fit. */
bool helper_format(char *out, size_t size, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/* ---- frames on standard input and output ------------------------------------ */

struct helper_frame {
    uint32_t type;
    uint32_t id;
    uint8_t *payload; /* owned; NULL when empty */
    size_t length;
};

int send_frame(uint8_t type, uint32_t id, const void *payload, size_t length);
/* 1 a frame, 0 end of input (also inside a frame), -1 malformed input or read error. */
int read_frame(struct helper_frame *frame);
void free_frame(struct helper_frame *frame);
int write_all(int fd, const void *bytes, size_t length);
/* Monotonic milliseconds; 0 when the clock cannot be read. */
uint64_t helper_now_ms(void);

/* ---- the privileged installation's lock -------------------------------------- */

/* The file the sudo installer puts beside the executable. */
#define HELPER_INSTALL_LOCK_NAME "tovelssh-helper.lock"

/* When this executable sits beside such a lock file in a folder only its
 * account may change, holds a shared lock on it until the process ends; the
 * last holder to end deletes the installation. */
void install_lock_take(const char *argv0);

/* ---- modes ----------------------------------------------------------------- */

/* App requests go to the handler (NULL: none are supported). */
int service_command(tovelssh_helper_request_handler request_handler);
int bridge_command(const char *path);
#if defined(__linux__)
int fd_bridge_command(const char *path);
#endif
bool handle_request(const uint8_t *request, size_t length, uint8_t **reply, size_t *reply_length,
                    char *message, size_t message_size);

/* ---- allowlists and socket checks ------------------------------------------ */

/* The allowlist options of the command line (entry.c sets them): pairs of
 * option and value. */
extern char **additional_allowlist_argv;
extern int additional_allowlist_argc;

/* Expands an option value ("/...", or "%h/..." and "%c/..." for user options). 0 or -1. */
int additional_allowlist_path(const char *value, bool system, char *out, size_t size);

/* Expands an allowlist entry: 0, or -1 when it is to be skipped. */
int expand_allowlist_path(const char *entry, char *out, size_t size);
/* The user allowlist's path, when it can be formed. */
bool user_allowlist_path(char *out, size_t size);
const char *system_allowlist_path(void);
void list_allowlist(const char *file, uid_t owner, const char *label);
void list_allowlists(void);
bool socket_is_allowlisted(const char *path, bool system, char *message);
bool allowlist_contains_socket(const char *file, uid_t owner, const char *path, char *message);
int authorize_path(const char *path, int *access_class, char *message);
int validate_socket(const char *path, char *message);
int connect_socket_attempt(const char *path, char *message, bool retry, bool *nothing_listens);
size_t describe_owner(const char *path, int access_class, uint8_t *reply);
bool socket_is_missing(const char *path);
/* lstat, except that on Linux a symbolic link on the way, or in the last
 * part, is followed where no account but the helper's own and root could
 * have put it there or could swap a folder the lookup passes through, and
 * gives ELOOP elsewhere. */
struct stat;
int lookup_socket_path(const char *path, struct stat *st);
bool classify_socket(const char *path, uid_t owner); /* true: a system socket */

/* ---- endpoint registrations and icons -------------------------------------- */

struct endpoint_names_watch;

/* NULL on failure. */
struct endpoint_names_watch *endpoint_names_watch_open(void);
void endpoint_names_watch_close(struct endpoint_names_watch *watch);
int endpoint_names_watch_descriptor(const struct endpoint_names_watch *watch);
/* Drains pending events; true when the registrations may have changed. */
bool endpoint_names_watch_drain(struct endpoint_names_watch *watch);

bool tovelsshpriv_endpoint_names_read_snapshot(uint8_t **bytes, size_t *length);
/* The snapshot parsed into records (one block, freed at once). */
struct TovelSSHEndpointRecord;
bool tovelssh_endpoint_names_read_local(struct TovelSSHEndpointRecord **records, size_t *count);

bool tovelssh_endpoint_icon_read_local(const char *kind, const char *address, size_t address_length,
                                       uint16_t port, uint8_t **icon, size_t *icon_length,
                                       char *message);
bool tovelssh_endpoint_icon_store_local(const char *kind, const char *address,
                                        size_t address_length, uint16_t port, const uint8_t *icon,
                                        size_t icon_length, char *message);

/* ---- launchd service addresses ---------------------------------------------- */

/* launchd.c and allowlist.c call each other by design: a service address is
 * checked against the allowlists before launchctl is asked for its socket,
 * and the socket checks resolve service addresses. */

#define LAUNCHD_PREFIX "/launchd/"
#define LAUNCHD_LABEL_MAX 128

bool is_service_address(const char *text, bool *system, char label[LAUNCHD_LABEL_MAX + 1]);
#if TOVELSSH_HELPER_LAUNCHD
/* Starts launchctl with its standard streams on /dev/null; the child, or -1. */
pid_t helper_spawn_launchctl(char *const argv[]);
/* Runs launchctl for at most about 5 s: its exit status, or -1. */
int tovel_launchd_run(char *const argv[]);
int resolve_service_socket(const char *address, char *out, char *message);
void forget_service_socket(void);
#endif

#endif /* TOVELSSH_HELPER_H */
