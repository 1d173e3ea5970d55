/*
 * Allowlists and socket checks. A socket is reached only when an allowlist
 * file that nobody else could have written lists it, and only when the
 * socket's owner matches the privilege the helper runs with.
 */
#include "helper.h"

#include "tovelssh/labels.h"
#include "tovelssh/trb1.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#if defined(__APPLE__)
#define SYSTEM_RUN_DIRECTORY "/var/run"
#define SOCKET_PATH_MAX 103
#else
#define SYSTEM_RUN_DIRECTORY "/run"
#define SOCKET_PATH_MAX 107
#endif

#define ALLOWLIST_LINE_SIZE 4096

static const char not_allowlisted[] = "socket is not on a safe allowlist";

static void set_message(char *message, const char *text)
{
    if (message != NULL)
        helper_format(message, HELPER_MESSAGE_SIZE, "%s", text);
}

static void set_errno_message(char *message, const char *prefix, int error)
{
    if (message != NULL)
        helper_format(message, HELPER_MESSAGE_SIZE, "%s: %s", prefix, strerror(error));
}

static bool is_missing_error(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

static const char *real_location(const char *path, char *buffer);

/* A refusal that concerns a link on the path, with the path the socket has
 * without links when it fits: the client shows it as the path to list and
 * open instead. */
static void set_link_message(char *message, const char *sentence, const char *path)
{
    if (message == NULL)
        return;
    char buffer[PATH_MAX];
    const char *real = real_location(path, buffer);
    if (real == path || strcmp(real, path) == 0 ||
        !helper_format(message, HELPER_MESSAGE_SIZE, "%s%s%s", sentence, TOVELSSH_REFUSAL_REAL_PATH, real))
        set_message(message, sentence);
}

/* The sentence for a socket path that could not be looked up. ELOOP is a
 * symbolic link that the lookup does not follow (or a loop of them). */
static void set_lookup_message(char *message, const char *path, int error)
{
    if (error == ELOOP)
        set_link_message(message, TOVELSSH_REFUSAL_SYMBOLIC_LINK, path);
    else
        set_errno_message(message, "lstat failed", error);
}

/* ---- where things are --------------------------------------------------------- */

/* The user's own runtime directory, for %t and for telling user sockets apart. */
static bool user_runtime_directory(char *out, size_t size, bool for_expansion)
{
#if defined(__APPLE__)
    (void)for_expansion;
    char temporary[1024];
    const size_t length = confstr(_CS_DARWIN_USER_TEMP_DIR, temporary, sizeof temporary);
    if (length == 0 || length > sizeof temporary || temporary[0] == '\0')
        return helper_format(out, size, "/tmp");
    size_t used = strlen(temporary);
    if (used > 1 && temporary[used - 1] == '/')
        temporary[--used] = '\0';
    return helper_format(out, size, "%s", temporary);
#else
    if (for_expansion) {
        const char *runtime = helper_environment("XDG_RUNTIME_DIR");
        if (runtime != NULL)
            return helper_format(out, size, "%s", runtime);
    }
    return helper_format(out, size, "/run/user/%ld", (long)getuid());
#endif
}

bool user_allowlist_path(char *out, size_t size)
{
    char home[HELPER_PATH_SIZE];
#if defined(__APPLE__)
    if (!helper_home_directory(home, sizeof home))
        return false;
    return helper_format(out, size, "%s/Library/Application Support/%s/http-unix.allow", home,
                         TOVELSSH_ENGINE_REVERSE_DOMAIN);
#else
    const char *config = helper_environment("XDG_CONFIG_HOME");
    if (config != NULL)
        return helper_format(out, size, "%s/tovelssh/http-unix.allow", config);
    if (!helper_home_directory(home, sizeof home))
        return false;
    return helper_format(out, size, "%s/.config/tovelssh/http-unix.allow", home);
#endif
}

const char *system_allowlist_path(void)
{
#if defined(__APPLE__)
    return "/Library/Application Support/" TOVELSSH_ENGINE_REVERSE_DOMAIN "/http-unix.allow";
#else
    return "/etc/tovelssh/http-unix.allow";
#endif
}

/* The allowlist options of the command line, as pairs of option and value. */
char **additional_allowlist_argv;
int additional_allowlist_argc;

int additional_allowlist_path(const char *value, bool system, char *out, size_t size)
{
    if (value == NULL)
        return -1;
    if (value[0] == '/')
        return helper_format(out, size, "%s", value) ? 0 : -1;
    if (system)
        return -1;
    char home[HELPER_PATH_SIZE];
    if (strncmp(value, "%c/", 3) == 0) {
        const char *config = helper_environment("XDG_CONFIG_HOME");
        if (config != NULL)
            return helper_format(out, size, "%s/%s", config, value + 3) ? 0 : -1;
        if (!helper_home_directory(home, sizeof home))
            return -1;
        return helper_format(out, size, "%s/.config/%s", home, value + 3) ? 0 : -1;
    }
    if (strncmp(value, "%h/", 3) == 0) {
        if (!helper_home_directory(home, sizeof home))
            return -1;
        return helper_format(out, size, "%s/%s", home, value + 3) ? 0 : -1;
    }
    return -1;
}

/* ---- entries --------------------------------------------------------------------- */

int expand_allowlist_path(const char *entry, char *out, size_t size)
{
    size_t used = 0;
    for (const char *c = entry; *c != '\0'; ++c) {
        char piece[HELPER_PATH_SIZE];
        if (*c != '%' || c[1] == '\0') {
            piece[0] = *c;
            piece[1] = '\0';
        } else {
            ++c;
            switch (*c) {
            case '%':
                strcpy(piece, "%");
                break;
            case 'T':
                strcpy(piece, SYSTEM_RUN_DIRECTORY);
                break;
            case 't':
                if (!user_runtime_directory(piece, sizeof piece, true))
                    return -1;
                break;
            case 'u':
                helper_format(piece, sizeof piece, "%ld", (long)getuid());
                break;
            default:
                return -1;
            }
        }
        const size_t length = strlen(piece);
        if (used + length >= size || used + length >= HELPER_PATH_SIZE)
            return -1;
        memcpy(out + used, piece, length);
        used += length;
    }
    if (size == 0)
        return -1;
    out[used] = '\0';
    return 0;
}

/* Trims spaces, tabs, CR and LF at both ends, in place. */
static char *trim_line(char *line)
{
    while (*line == ' ' || *line == '\t' || *line == '\r' || *line == '\n')
        ++line;
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t' ||
                          line[length - 1] == '\r' || line[length - 1] == '\n'))
        line[--length] = '\0';
    return line;
}

/*
 * Opens an allowlist that is safe to trust: a regular file (not a link),
 * owned by the expected owner and writable by nobody else. 1 opened, 0 missing
 * or unsafe, -1 could not be read (message set).
 */
static int open_allowlist(const char *file, uid_t owner, FILE **out, char *message)
{
    *out = NULL;
    const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (is_missing_error(errno) || errno == ELOOP)
            return 0;
        set_errno_message(message, "failed to read allowlist", errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return 0;
    }
    FILE *stream = fdopen(fd, "r");
    if (stream == NULL) {
        set_errno_message(message, "failed to read allowlist", errno);
        close(fd);
        return -1;
    }
    *out = stream;
    return 1;
}

/*
 * The next entry of an allowlist, expanded, or 0 at the end (-1 on a read
 * error). Lines longer than the line buffer are skipped whole: reading them
 * in pieces would turn the tail of a comment into an entry.
 */
static int next_entry(FILE *stream, char *expanded, size_t size)
{
    char line[ALLOWLIST_LINE_SIZE];
    while (fgets(line, sizeof line, stream) != NULL) {
        const size_t length = strlen(line);
        if (length == sizeof line - 1 && line[length - 1] != '\n' && !feof(stream)) {
            int c;
            while ((c = fgetc(stream)) != EOF && c != '\n') {
            }
            continue;
        }
        char *entry = trim_line(line);
        if (entry[0] == '\0' || entry[0] == '#')
            continue;
        char *comment = strchr(entry, '#');
        if (comment != NULL) {
            *comment = '\0';
            entry = trim_line(entry);
        }
        if (expand_allowlist_path(entry, expanded, size) != 0)
            continue;
        return 1;
    }
    return ferror(stream) ? -1 : 0;
}

bool allowlist_contains_socket(const char *file, uid_t owner, const char *path, char *message)
{
    FILE *stream = NULL;
    const int opened = open_allowlist(file, owner, &stream, message);
    if (opened == 0)
        set_message(message, "allowlist is missing or unsafe");
    if (opened <= 0)
        return false;
    char expanded[HELPER_PATH_SIZE];
    bool found = false;
    int status;
    errno = 0;
    while ((status = next_entry(stream, expanded, sizeof expanded)) > 0) {
        if (strcmp(expanded, path) == 0) {
            found = true;
            break;
        }
    }
    if (status < 0)
        set_errno_message(message, "failed to read allowlist", errno ? errno : EIO);
    else if (!found)
        set_message(message, "socket is not on the allowlist");
    fclose(stream);
    return found;
}

bool socket_is_allowlisted(const char *path, bool system, char *message)
{
    char file[HELPER_PATH_SIZE];
    char ignored[HELPER_MESSAGE_SIZE];
    const uid_t owner = system ? 0 : getuid();
    bool found = false;
    if (system)
        found = allowlist_contains_socket(system_allowlist_path(), 0, path, ignored);
    else if (user_allowlist_path(file, sizeof file))
        found = allowlist_contains_socket(file, owner, path, ignored);
    for (int i = 0; !found && i + 1 < additional_allowlist_argc; i += 2) {
        const bool option_system = strcmp(additional_allowlist_argv[i], "--system-allowlist") == 0;
        if (option_system != system)
            continue;
        if (additional_allowlist_path(additional_allowlist_argv[i + 1], system, file,
                                      sizeof file) != 0)
            continue;
        found = allowlist_contains_socket(file, owner, path, ignored);
    }
    if (!found)
        set_message(message, not_allowlisted);
    return found;
}

/* ---- listing ------------------------------------------------------------------------- */

void list_allowlist(const char *file, uid_t owner, const char *label)
{
    FILE *stream = NULL;
    if (open_allowlist(file, owner, &stream, NULL) <= 0)
        return;
    char expanded[HELPER_PATH_SIZE];
    while (next_entry(stream, expanded, sizeof expanded) > 0) {
        struct stat st;
        const bool available = lookup_socket_path(expanded, &st) == 0 && S_ISSOCK(st.st_mode);
        printf("%s\t%s\t%s\n", label, expanded, available ? "available" : "missing");
    }
    fclose(stream);
}

void list_allowlists(void)
{
    char file[HELPER_PATH_SIZE];
    if (user_allowlist_path(file, sizeof file))
        list_allowlist(file, getuid(), "user");
    list_allowlist(system_allowlist_path(), 0, "system");
    for (int i = 0; i + 1 < additional_allowlist_argc; i += 2) {
        const bool system = strcmp(additional_allowlist_argv[i], "--system-allowlist") == 0;
        if (additional_allowlist_path(additional_allowlist_argv[i + 1], system, file,
                                      sizeof file) != 0)
            continue;
        list_allowlist(file, system ? 0 : getuid(), system ? "system" : "user");
    }
}

/* ---- looking a socket up ----------------------------------------------------------- */

#if defined(__linux__)

/* openat2 and its resolve flags, declared here: not every C library and
 * kernel-header set the helper is built with has them. The number is the same
 * on every architecture. */
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
struct helper_open_how {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
#define HELPER_RESOLVE_NO_MAGICLINKS 0x02
#define HELPER_RESOLVE_NO_SYMLINKS 0x04

static bool owned_by_helper_or_root(const struct stat *st)
{
    return st->st_uid == geteuid() || st->st_uid == 0;
}

/*
 * Whether no account but this helper's and root's can change what a name in
 * this folder leads to: the folder is theirs and writable by neither group
 * nor others, or it is theirs and sticky (as /tmp) and the entry is theirs
 * too, so that nobody else may rename or remove it.
 */
static bool entry_is_private(const struct stat *folder, const struct stat *entry)
{
    if (!owned_by_helper_or_root(folder))
        return false;
    if ((folder->st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return (folder->st_mode & S_ISVTX) != 0 && owned_by_helper_or_root(entry);
}

#define HELPER_LINKS_MAX 40

static int fail_walk(int folder, int error)
{
    if (folder >= 0)
        close(folder);
    errno = error;
    return -1;
}

/*
 * Resolves an absolute path one part at a time from "/", following symbolic
 * links (the last part's too) only while every name on the way is private
 * (entry_is_private). Whoever may change a folder on the way could otherwise
 * swap it, or a link in it, for a link to a folder only root can reach, where
 * root serves a socket of the same name: a link seen with any other name on
 * the way gives ELOOP. Returns the last part opened with O_PATH, and its
 * status.
 */
static int walk_path(const char *path, struct stat *st)
{
    char rest[HELPER_PATH_SIZE];
    if (!helper_format(rest, sizeof rest, "%s", path))
        return fail_walk(-1, ENAMETOOLONG);
    int folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return -1;
    bool linked = false, exposed = false;
    int links = 0;
    size_t at = 0;
    for (;;) {
        while (rest[at] == '/')
            ++at;
        if (rest[at] == '\0') {
            /* The path names a folder. */
            if (fstat(folder, st) != 0)
                return fail_walk(folder, errno);
            return folder;
        }
        const size_t length = strcspn(rest + at, "/");
        if (length > NAME_MAX)
            return fail_walk(folder, ENAMETOOLONG);
        char part[NAME_MAX + 1];
        memcpy(part, rest + at, length);
        part[length] = '\0';
        at += length;
        struct stat folder_status;
        if (fstat(folder, &folder_status) != 0)
            return fail_walk(folder, errno);
        const int next = openat(folder, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return fail_walk(folder, errno);
        struct stat seen;
        if (fstat(next, &seen) != 0) {
            const int error = errno;
            close(next);
            return fail_walk(folder, error);
        }
        if (!entry_is_private(&folder_status, &seen))
            exposed = true;
        /* After a link, no folder on the way may be one that another
         * account could swap. The last name may be theirs to change, as it
         * is on a path without links: what it names is checked as it is
         * opened (a link there is refused below). */
        const bool last = rest[at] == '\0' && !S_ISLNK(seen.st_mode);
        if (linked && exposed && !last) {
            close(next);
            return fail_walk(folder, ELOOP);
        }
        if (S_ISLNK(seen.st_mode)) {
            linked = true;
            if (exposed || ++links > HELPER_LINKS_MAX) {
                close(next);
                return fail_walk(folder, ELOOP);
            }
            char target[HELPER_PATH_SIZE];
            const ssize_t got = readlinkat(next, "", target, sizeof target);
            const int error = errno;
            close(next);
            if (got < 0)
                return fail_walk(folder, error);
            if (got == 0 || (size_t)got >= sizeof target)
                return fail_walk(folder, got == 0 ? ENOENT : ENAMETOOLONG);
            target[got] = '\0';
            /* The link's text takes the place of its name. */
            char joined[HELPER_PATH_SIZE];
            const bool fits = rest[at] == '\0'
                                  ? helper_format(joined, sizeof joined, "%s", target)
                                  : helper_format(joined, sizeof joined, "%s%s", target, rest + at);
            if (!fits)
                return fail_walk(folder, ENAMETOOLONG);
            memcpy(rest, joined, strlen(joined) + 1);
            at = 0;
            if (target[0] == '/') {
                close(folder);
                folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (folder < 0)
                    return -1;
            }
            continue;
        }
        if (rest[at] == '\0') {
            close(folder);
            *st = seen;
            return next;
        }
        if (!S_ISDIR(seen.st_mode)) {
            close(next);
            return fail_walk(folder, ENOTDIR);
        }
        close(folder);
        folder = next;
    }
}

/* An absolute folder path, resolved with no symbolic link on the way (ELOOP);
 * ENOSYS where the kernel lacks openat2 or a seccomp filter does not know it. */
static int open_folder_without_links(const char *folder)
{
    struct helper_open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = HELPER_RESOLVE_NO_SYMLINKS | HELPER_RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, folder, &how, sizeof how);
    if (fd >= 0)
        return (int)fd;
    if (errno == EPERM)
        errno = ENOSYS;
    return -1;
}

/*
 * Opens what an absolute path names (O_PATH) and fills in its status. A path
 * with no symbolic link on the way is opened in two calls; one that passes
 * through a link is walked part by part (walk_path), which follows the link
 * only where no other account could have put it there or could swap a
 * folder on the way. An allowlist entry then names the path as written, and
 * the bridge reaches the socket the lookup saw.
 */
static int open_socket_path(const char *path, struct stat *st)
{
    const char *slash = strrchr(path, '/');
    char folder[HELPER_PATH_SIZE];
    const size_t folder_length = slash == path ? 1 : (size_t)(slash - path);
    if (slash == NULL || folder_length >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(folder, path, folder_length);
    folder[folder_length] = '\0';
    const int parent = open_folder_without_links(folder);
    if (parent < 0)
        return errno == ELOOP || errno == ENOSYS ? walk_path(path, st) : -1;
    /* A trailing slash names the folder itself, as lstat would take it. */
    const int fd = openat(parent, slash[1] != '\0' ? slash + 1 : ".", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    close(parent);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    if (fstat(fd, st) != 0) {
        const int stat_error = errno;
        close(fd);
        errno = stat_error;
        return -1;
    }
    if (S_ISLNK(st->st_mode)) {
        close(fd);
        return walk_path(path, st);
    }
    return fd;
}

int lookup_socket_path(const char *path, struct stat *st)
{
    if (path[0] != '/')
        return lstat(path, st);
    const int fd = open_socket_path(path, st);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

#else

int lookup_socket_path(const char *path, struct stat *st)
{
    return lstat(path, st);
}

#endif

/* ---- sockets ------------------------------------------------------------------------- */

static bool path_is_inside(const char *path, const char *directory)
{
    const size_t length = strlen(directory);
    return strncmp(path, directory, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

/* Where a path really leads, in `buffer` (PATH_MAX bytes), or the path as
   written when that cannot be told: a socket's class goes by the folder it is
   in, not by the links that name it (on Linux /var/run is a link to /run). A
   socket not there yet is placed by its folder. */
static const char *real_location(const char *path, char *buffer)
{
    if (realpath(path, buffer) != NULL)
        return buffer;
    const char *slash = strrchr(path, '/');
    char folder[PATH_MAX];
    const size_t length = slash != NULL ? (size_t)(slash - path) : 0;
    if (length == 0 || length >= sizeof folder)
        return path;
    memcpy(folder, path, length);
    folder[length] = '\0';
    char real_folder[PATH_MAX];
    if (realpath(folder, real_folder) == NULL)
        return path;
    const int n = snprintf(buffer, PATH_MAX, "%s%s", real_folder, slash);
    return n > 0 && n < PATH_MAX ? buffer : path;
}

/* The class by the folders a path names, resolved through their links or
 * as written. */
static bool classify_location(const char *path, uid_t owner, bool resolve)
{
    char where_buffer[PATH_MAX], folder_buffer[PATH_MAX];
    const char *where = resolve ? real_location(path, where_buffer) : path;
    char own[HELPER_PATH_SIZE];
    if (owner == getuid() && user_runtime_directory(own, sizeof own, false) &&
        path_is_inside(where, resolve ? real_location(own, folder_buffer) : own))
        return false;
    if (owner != getuid() || geteuid() == 0)
        return true;
    return path_is_inside(where, resolve ? real_location(SYSTEM_RUN_DIRECTORY, folder_buffer)
                                         : SYSTEM_RUN_DIRECTORY);
}

bool classify_socket(const char *path, uid_t owner)
{
    return classify_location(path, owner, true);
}

/* Whether the path's allowlists allow it. A path that only its links make a
 * system socket (the account's socket in a folder of /run, named through
 * /var/run) is refused in words that say so and name the path without
 * links, which the system allowlists can list; a system socket that the
 * account's allowlist lists is refused in words that say only the system
 * allowlists open it. */
static bool path_is_allowlisted(const char *path, uid_t owner, bool system, char *message)
{
    if (socket_is_allowlisted(path, system, message))
        return true;
    if (system && !classify_location(path, owner, false))
        set_link_message(message, TOVELSSH_REFUSAL_SYSTEM_FOLDER_LINK, path);
    else if (system && socket_is_allowlisted(path, false, NULL))
        set_message(message, TOVELSSH_REFUSAL_SYSTEM_SOCKET);
    return false;
}

bool socket_is_missing(const char *path)
{
    struct stat st;
    return lookup_socket_path(path, &st) != 0 && is_missing_error(errno);
}

/* A path in a folder this account may not search (root's socket in a 0700
 * folder of /run): whose it is, and whether it is there, cannot be told
 * from here. It is not the account's to reach, so only a system allowlist
 * opens it, through the helper that root runs, which checks it again with
 * root's reach. */
static int authorize_unreachable_path(const char *path, int *access_class, char *message)
{
    if (!socket_is_allowlisted(path, true, message)) {
        if (socket_is_allowlisted(path, false, NULL))
            set_message(message, TOVELSSH_REFUSAL_SYSTEM_SOCKET);
        return -1;
    }
    if (access_class != NULL)
        *access_class = ACCESS_CLASS_ROOT;
    return 0;
}

int authorize_path(const char *path, int *access_class, char *message)
{
#if TOVELSSH_HELPER_LAUNCHD
    bool system_address = false;
    char label[LAUNCHD_LABEL_MAX + 1];
    if (is_service_address(path, &system_address, label)) {
        if (access_class != NULL)
            *access_class =
                (system_address && geteuid() != 0) ? ACCESS_CLASS_ROOT : ACCESS_CLASS_LAUNCHD;
        return socket_is_allowlisted(path, system_address, message) ? 0 : -1;
    }
#endif
    if (path[0] != '/') {
        set_message(message, "socket path must be absolute");
        return -1;
    }
    struct stat st;
    uid_t owner;
    if (lookup_socket_path(path, &st) != 0) {
        if (errno == EACCES && geteuid() != 0)
            return authorize_unreachable_path(path, access_class, message);
        if (!is_missing_error(errno)) {
            set_lookup_message(message, path, errno);
            return -1;
        }
        owner = getuid(); /* not there yet: it will be the user's */
    } else if (!S_ISSOCK(st.st_mode)) {
        set_message(message, "target is not a Unix socket");
        return -1;
    } else {
        owner = st.st_uid;
    }
    const bool system = classify_socket(path, owner);
    if (!path_is_allowlisted(path, owner, system, message))
        return -1;
    if (access_class != NULL)
        *access_class = (system && geteuid() != 0) ? ACCESS_CLASS_ROOT : ACCESS_CLASS_DIRECT;
    return 0;
}

/* The checks of a socket path against what its inode says about itself. */
static int check_socket(const char *path, const struct stat *st, char *message)
{
    if (!S_ISSOCK(st->st_mode)) {
        set_message(message, "target is not a Unix socket");
        return -1;
    }
    const bool system = classify_socket(path, st->st_uid);
    if (!path_is_allowlisted(path, st->st_uid, system, message))
        return -1;
    if (system && geteuid() != 0) {
        set_message(message, "root/system socket requires socket bridge");
        return -1;
    }
    return 0;
}

int validate_socket(const char *path, char *message)
{
#if TOVELSSH_HELPER_LAUNCHD
    if (path != NULL && strncmp(path, LAUNCHD_PREFIX, strlen(LAUNCHD_PREFIX)) == 0) {
        char resolved[HELPER_PATH_SIZE];
        return resolve_service_socket(path, resolved, message);
    }
#endif
    if (path == NULL || path[0] != '/') {
        set_message(message, "socket path must be absolute");
        return -1;
    }
    struct stat st;
    if (lookup_socket_path(path, &st) != 0) {
        const int error = errno;
        if (error == EACCES && geteuid() != 0 && authorize_unreachable_path(path, NULL, message) == 0)
            set_message(message, "root/system socket requires socket bridge");
        else
            set_lookup_message(message, path, error);
        return -1;
    }
    return check_socket(path, &st, message);
}

static int connect_address(int fd, const char *target, char *message)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = strlen(target);
    if (length > SOCKET_PATH_MAX || length >= sizeof address.sun_path) {
        set_message(message, "socket path is too long");
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, target, length + 1);
    int status;
    do
        status = connect(fd, (const struct sockaddr *)&address, sizeof address);
    while (status != 0 && errno == EINTR);
    return status;
}

#if defined(__linux__)
/*
 * Checks and connects one inode: the path is opened without following a
 * final symlink, the open inode is checked, and the connect goes through
 * /proc/self/fd to that same inode. A symlink or another socket renamed over
 * the path between the check and the connect can so never be reached: the
 * check runs with root's reach when the helper bridges a system socket, and
 * whoever may write the socket's folder must not steer it elsewhere. The
 * listener must also be the socket's owner (or root, which may make a socket
 * for another account).
 */
static int connect_checked_socket(const char *path, char *message, bool *nothing_listens)
{
    if (path[0] != '/') {
        set_message(message, "socket path must be absolute");
        return -1;
    }
    struct stat st;
    const int inode = open_socket_path(path, &st);
    if (inode < 0) {
        const int error = errno;
        *nothing_listens = is_missing_error(error);
        set_lookup_message(message, path, error);
        return -1;
    }
    if (check_socket(path, &st, message) != 0) {
        close(inode);
        return -1;
    }
    if (strlen(path) > SOCKET_PATH_MAX) {
        close(inode);
        set_message(message, "socket path is too long");
        return -1;
    }
    char target[64];
    helper_format(target, sizeof target, "/proc/self/fd/%d", inode);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_errno_message(message, "socket failed", errno);
        close(inode);
        return -1;
    }
    const int status = connect_address(fd, target, message);
    const int error = errno;
    close(inode);
    if (status != 0) {
        close(fd);
        *nothing_listens = error == ECONNREFUSED || error == ENOENT;
        set_errno_message(message, "connect failed", error);
        return -1;
    }
    struct ucred peer;
    socklen_t peer_length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
        peer_length != sizeof peer || (peer.uid != st.st_uid && peer.uid != 0)) {
        close(fd);
        set_message(message, "socket is served by another account than its owner");
        return -1;
    }
    return fd;
}
#endif

int connect_socket_attempt(const char *path, char *message, bool retry, bool *nothing_listens)
{
    *nothing_listens = false;
    char target[HELPER_PATH_SIZE];
    bool service_address = false;
#if TOVELSSH_HELPER_LAUNCHD
    service_address = strncmp(path, LAUNCHD_PREFIX, strlen(LAUNCHD_PREFIX)) == 0;
    if (service_address) {
        if (resolve_service_socket(path, target, message) != 0) {
            *nothing_listens = socket_is_missing(path);
            return -1;
        }
    }
#endif
    if (!service_address) {
#if defined(__linux__)
        (void)retry;
        (void)target;
        return connect_checked_socket(path, message, nothing_listens);
#else
        if (validate_socket(path, message) != 0) {
            *nothing_listens = socket_is_missing(path);
            return -1;
        }
        if (!helper_format(target, sizeof target, "%s", path)) {
            set_message(message, "socket path is too long");
            return -1;
        }
#endif
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_errno_message(message, "socket failed", errno);
        return -1;
    }
    if (connect_address(fd, target, message) == 0)
        return fd;
    const int error = errno;
    close(fd);
    if (error == ENAMETOOLONG)
        return -1;
#if TOVELSSH_HELPER_LAUNCHD
    if (service_address && retry && (error == ECONNREFUSED || error == ENOENT)) {
        /* The app may have restarted with a new socket directory: resolve again. */
        forget_service_socket();
        return connect_socket_attempt(path, message, false, nothing_listens);
    }
#else
    (void)retry;
#endif
    *nothing_listens = error == ECONNREFUSED || error == ENOENT;
    set_errno_message(message, "connect failed", error);
    return -1;
}

size_t describe_owner(const char *path, int access_class, uint8_t *reply)
{
    reply[0] = (uint8_t)(access_class & 0x03);
    uid_t owner;
#if TOVELSSH_HELPER_LAUNCHD
    bool system_address = false;
    char label[LAUNCHD_LABEL_MAX + 1];
    if (is_service_address(path, &system_address, label)) {
        owner = system_address ? 0 : geteuid();
    } else
#endif
    {
        struct stat st;
        if (lookup_socket_path(path, &st) != 0)
            return 1;
        owner = st.st_uid;
    }
    if (owner == 0)
        reply[0] |= 0x80u;
    else if (owner == geteuid())
        reply[0] |= 0x40u;
    char digits[32];
    const int length = snprintf(digits, sizeof digits, "%lu", (unsigned long)owner);
    if (length <= 0 || length > 30)
        return 1;
    memcpy(reply + 1, digits, (size_t)length);
    return 1 + (size_t)length;
}
