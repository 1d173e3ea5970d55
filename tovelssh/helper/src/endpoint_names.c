/*
 * Endpoint registrations and the endpoint icon cache on POSIX servers.
 *
 * Web apps announce themselves with small files in an endpoints.d folder, a
 * system one and one per user. Both are read into one snapshot that the
 * client parses; a file or folder that someone else could have written makes
 * the whole snapshot unavailable rather than silently partial.
 */
#include "helper.h"

#include "tovelssh/endpoint_records.h"
#include "tovelssh/labels.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/inotify.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#include <sys/time.h>
#endif

/* Counts the files of the system and the user folder together. */
#define SNAPSHOT_FILES_MAX 64
#define ICON_CACHE_MAX 512
#define WATCH_ANCESTORS_MAX 16
#define WATCH_ENTRIES_MAX 256
#define WATCH_DESCRIPTORS_MAX 1024
#define ICON_NAME_LENGTH 68 /* 64 hexadecimal digits and ".png" */

#if defined(__APPLE__)
#define SYSTEM_NAMES_DIRECTORY                                                                    \
    "/Library/Application Support/" TOVELSSH_ENGINE_REVERSE_DOMAIN "/endpoints.d"
#else
#define SYSTEM_NAMES_DIRECTORY "/etc/tovelssh/endpoints.d"
#endif

/* ---- locations ------------------------------------------------------------------------ */

static const char *absolute_environment(const char *name)
{
    /* A relative value counts as unset. The result points into the environment and must not be
       freed. */
    const char *value = getenv(name);
    return (value != NULL && value[0] == '/') ? value : NULL;
}

/* The user's registration folder. HOME must be absolute even when it is not used. */
static bool user_names_directory(char *out, size_t size)
{
    const char *home = absolute_environment("HOME");
    if (home == NULL)
        return false;
#if defined(__APPLE__)
    return helper_format(out, size, "%s/Library/Application Support/%s/endpoints.d", home,
                         TOVELSSH_ENGINE_REVERSE_DOMAIN);
#else
    const char *config = absolute_environment("XDG_CONFIG_HOME");
    if (config != NULL)
        return helper_format(out, size, "%s/tovelssh/endpoints.d", config);
    return helper_format(out, size, "%s/.config/tovelssh/endpoints.d", home);
#endif
}

/* ---- snapshot ---------------------------------------------------------------------------- */

struct byte_buffer {
    /* NULL until the first non-empty append, and moved by realloc afterwards, so no pointer into
       it may be kept across buffer_append. */
    uint8_t *data;
    size_t length;
    size_t capacity;
};

/* Appends within the snapshot limit. On failure the buffer keeps its earlier content, which the
   caller still has to free. */
static bool buffer_append(struct byte_buffer *buffer, const void *bytes, size_t length)
{
    /* Subtracting from the limit instead of adding the lengths keeps the test free of overflow. */
    if (length > TOVELSSH_ENDPOINT_SNAPSHOT_MAX ||
        buffer->length > TOVELSSH_ENDPOINT_SNAPSHOT_MAX - length)
        return false;
    const size_t needed = buffer->length + length;
    if (needed > buffer->capacity) {
        /* Doubles from 4096: a first append of 5000 bytes allocates 8192. */
        size_t capacity = buffer->capacity ? buffer->capacity : 4096;
        while (capacity < needed)
            capacity *= 2;
        uint8_t *grown = realloc(buffer->data, capacity);
        if (grown == NULL)
            return false;
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    /* An empty append may meet a NULL data pointer, which memcpy does not accept even for zero
       bytes. */
    if (length)
        memcpy(buffer->data + buffer->length, bytes, length);
    buffer->length = needed;
    return true;
}

static bool is_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* Registration file names: a letter or digit first, then letters, digits, "_", "." and "-", not *.tmp. */
static bool is_registration_name(const char *name)
{
    /* This also drops ".", ".." and hidden files, and an empty name, whose first character is the
       terminator. */
    if (!is_alphanumeric(name[0]))
        return false;
    size_t length = 0;
    for (const char *c = name; *c != '\0'; ++c, ++length)
        if (!is_alphanumeric(*c) && *c != '_' && *c != '.' && *c != '-')
            return false;
    /* The length test keeps the pointer inside the name; "a.tmp" is refused, "tmp" is accepted. */
    return !(length >= 4 && strcmp(name + length - 4, ".tmp") == 0);
}

/*
 * The next entry of a listing: 1 with the entry, 0 at the end of the folder,
 * -1 when the listing failed. readdir returns NULL for both; only errno tells
 * them apart, and a folder that cannot be listed must not pass for an empty one.
 */
static int next_listed(DIR *listing, const struct dirent **entry)
{
    /* readdir leaves errno alone at the end of the folder, so an older error would otherwise look
       like a failed listing. */
    errno = 0;
    *entry = readdir(listing);
    if (*entry != NULL)
        return 1;
    return errno == 0 ? 0 : -1;
}

static bool is_private_to(const struct stat *st, uid_t owner)
{
    /* Others may read the file or folder; what counts is that the owner matches and neither group
       nor others have write permission. */
    return st->st_uid == owner && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* Reads a whole small file; false when it is longer than the limit or cannot be read. */
static bool read_small_file(int fd, uint8_t *out, size_t limit, size_t *length)
{
    size_t used = 0;
    for (;;) {
        /* Asks for one byte beyond the limit, so out must hold limit + 1 bytes. A file of exactly
           the limit then ends with a read of 0, and a longer one is detected by its extra byte. */
        const ssize_t got = read(fd, out + used, limit + 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        used += (size_t)got;
        if (used > limit)
            return false;
    }
    *length = used;
    return true;
}

/* Appends every accepted registration of one folder to the snapshot and adds to the shared file
   count. On false the snapshot may already hold some files, so the caller has to discard it. */
static bool names_directory(const char *directory, uid_t owner, const char *owner_name,
                            struct byte_buffer *snapshot, int *file_count)
{
    const int dfd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    /* A folder that does not exist has no registrations, which is a valid result; any other error
       fails the snapshot. */
    if (dfd < 0)
        return errno == ENOENT;
    struct stat st;
    /* Checked on the open descriptor, so the answer applies to the folder that is listed below
       even if the path is replaced meanwhile. */
    if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || !is_private_to(&st, owner)) {
        close(dfd);
        return false;
    }
    /* From here the listing owns dfd and closedir closes it. The openat calls below still use dfd,
       so the listing must stay open until the loop ends. */
    DIR *listing = fdopendir(dfd);
    if (listing == NULL) {
        close(dfd);
        return false;
    }
    uint8_t *content = malloc(TOVELSSH_ENDPOINT_FILE_MAX + 1);
    bool ok = content != NULL;
    const struct dirent *entry;
    int listed = 0;
    while (ok && (listed = next_listed(listing, &entry)) > 0) {
        if (!is_registration_name(entry->d_name))
            continue;
        /* O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the regular
           file test below then refuses the pipe. */
        const int fd = openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            /* True for a vanished file, so the loop goes on with the next entry; any other error
               ends it. */
            ok = errno == ENOENT; /* removed meanwhile */
            continue;
        }
        size_t length = 0;
        /* The order matters: type, owner and size come before the file is counted and read.
           read_small_file enforces the limit again because the file can grow after fstat. A zero
           byte in the content is refused, since zero bytes separate the fields of the snapshot. */
        ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && is_private_to(&st, owner) &&
             st.st_size >= 0 && st.st_size <= (off_t)TOVELSSH_ENDPOINT_FILE_MAX &&
             ++*file_count <= SNAPSHOT_FILES_MAX &&
             read_small_file(fd, content, TOVELSSH_ENDPOINT_FILE_MAX, &length) &&
             memchr(content, '\0', length) == NULL;
        close(fd);
        if (ok) {
            /* One record is the owner's name, a zero byte, the file's content and another zero
               byte. The owner comes from the checked folder and not from what the file says. */
            const uint8_t nul = 0;
            ok = buffer_append(snapshot, owner_name, strlen(owner_name)) &&
                 buffer_append(snapshot, &nul, 1) && buffer_append(snapshot, content, length) &&
                 buffer_append(snapshot, &nul, 1);
        }
    }
    free(content);
    closedir(listing);
    /* listed is 0 at the regular end of the folder and -1 after a failed listing, which must not
       pass for a complete one. */
    return ok && listed == 0;
}

bool tovelsshpriv_endpoint_names_read_snapshot(uint8_t **bytes, size_t *length)
{
    *bytes = NULL;
    *length = 0;
    char login[TOVELSSH_ENDPOINT_TEXT_MAX + 1];
    char user_directory[HELPER_PATH_SIZE];
    if (!helper_login_name(login, sizeof login) ||
        !user_names_directory(user_directory, sizeof user_directory))
        return false;
    struct byte_buffer snapshot = {NULL, 0, 0};
    int file_count = 0;
    /* The system folder must belong to user 0, the user's to the current user. file_count runs
       through both: with 40 system files, the user's 25th is number 65 and fails the whole
       snapshot. */
    bool ok = names_directory(SYSTEM_NAMES_DIRECTORY, 0, "root", &snapshot, &file_count) &&
              names_directory(user_directory, getuid(), login, &snapshot, &file_count);
    if (ok) {
        TovelSSHEndpointRecord *records = NULL;
        size_t count = 0;
        /* Parsed here just to check it, so a snapshot the parser refuses is not handed out. The
           records are dropped and the caller receives the raw bytes, which it must free. */
        ok = tovelsshpriv_endpoint_names_parse(snapshot.data, snapshot.length, &records, &count);
        free(records);
    }
    if (!ok) {
        free(snapshot.data);
        return false;
    }
    *bytes = snapshot.data;
    *length = snapshot.length;
    return true;
}

bool tovelssh_endpoint_names_read_local(TovelSSHEndpointRecord **records, size_t *count)
{
    *records = NULL;
    *count = 0;
    uint8_t *snapshot = NULL;
    size_t length = 0;
    if (!tovelsshpriv_endpoint_names_read_snapshot(&snapshot, &length))
        return false;
    /* Parses again, because the snapshot function keeps no records. The bytes are freed whether or
       not this works. */
    const bool ok = tovelsshpriv_endpoint_names_parse(snapshot, length, records, count);
    free(snapshot);
    return ok;
}

/* ---- change watch ------------------------------------------------------------------------- */

struct ancestor_record {
    int handle;          /* inotify watch or kqueue descriptor of an existing ancestor */
    char *child;         /* the ancestor's child on the way to the wanted folder */
    bool child_existed;  /* whether that child existed when the record was made */
};

/* State of one watch. Without ancestor records, what is watched is the wanted folders and their
   entries. On macOS each watched path also needs a descriptor of its own, kept open until the
   watch is closed. */
struct endpoint_names_watch {
    int fd;
    struct ancestor_record ancestors[WATCH_ANCESTORS_MAX];
    int ancestor_count;
#if defined(__APPLE__)
    int descriptors[WATCH_DESCRIPTORS_MAX];
    int descriptor_count;
#endif
};

static bool path_exists(const char *path)
{
    struct stat st;
    /* lstat does not follow links, so a link whose target is missing still counts as existing. Any
       failure counts as absent. */
    return lstat(path, &st) == 0;
}

static const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

#if defined(__linux__)

#define WATCH_MASK                                                                                \
    (IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |            \
     IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW)

static int watch_path(struct endpoint_names_watch *watch, const char *path, bool directory)
{
    /* inotify returns the same number for a path that is already watched, so the records of two
       wanted folders can share one handle. */
    return inotify_add_watch(watch->fd, path, WATCH_MASK | (directory ? IN_ONLYDIR : 0u));
}

#elif defined(__APPLE__)

static int watch_path(struct endpoint_names_watch *watch, const char *path, bool directory)
{
    if (watch->descriptor_count >= WATCH_DESCRIPTORS_MAX)
        return -1;
    /* The open descriptor is what kqueue watches; closing it would end the watch. */
    const int fd = open(path, O_EVTONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        return -1;
    struct kevent change;
    /* EV_CLEAR resets an event once it has been fetched, which lets the loop in
       endpoint_names_watch_drain come to an end. */
    EV_SET(&change, (uintptr_t)fd, EVFILT_VNODE, EV_ADD | EV_CLEAR,
           NOTE_DELETE | NOTE_WRITE | NOTE_ATTRIB | NOTE_RENAME | NOTE_REVOKE, 0, NULL);
    if (kevent(watch->fd, &change, 1, NULL, 0, NULL) != 0) {
        close(fd);
        return -1;
    }
    watch->descriptors[watch->descriptor_count++] = fd;
    return fd;
}

#endif

/*
 * Watches the entries of a watched folder, so that edits in place are seen
 * too. A folder that cannot be listed is watched as a folder only: the watch
 * covers less, and reading the registrations fails on the same folder.
 */
static void watch_entries(struct endpoint_names_watch *watch, const char *directory)
{
    DIR *listing = opendir(directory);
    if (listing == NULL)
        return;
    int watched = 0;
    const struct dirent *entry;
    while (watched < WATCH_ENTRIES_MAX && next_listed(listing, &entry) > 0) {
        /* Skips "." and ".." along with hidden names, which is_registration_name refuses as well. */
        if (entry->d_name[0] == '.')
            continue;
        char path[HELPER_PATH_SIZE];
        if (!helper_format(path, sizeof path, "%s/%s", directory, entry->d_name))
            continue;
        ++watched;
        /* A failure is ignored: the entry may be gone already, and the watch on the folder reports
           removals. */
        watch_path(watch, path, false);
    }
    closedir(listing);
}

/*
 * Watches a folder, or, while it does not exist, the nearest ancestor that
 * does, remembering which child of that ancestor leads to the folder.
 */
static void endpoint_names_watch_directory(struct endpoint_names_watch *watch,
                                           const char *directory)
{
    /* The folder can appear between the failed watch and the watch on its parent, so the search
       starts over, at most four times. Each round can add one record. */
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (watch_path(watch, directory, true) >= 0) {
            watch_entries(watch, directory);
            return;
        }
        if (watch->ancestor_count >= WATCH_ANCESTORS_MAX)
            return;
        char child[HELPER_PATH_SIZE];
        if (!helper_format(child, sizeof child, "%s", directory))
            return;
        /* Climbs one level per round. For /home/a/.config/tovelssh/endpoints.d with nothing below
           /home/a, the first two parents fail, then /home/a is watched and the record's child is
           /home/a/.config. */
        for (;;) {
            char parent[HELPER_PATH_SIZE];
            char *slash = strrchr(child, '/');
            if (slash == NULL)
                return;
            /* The slash is the first character, as in "/etc", so cutting there would leave an
               empty parent. */
            if (slash == child)
                strcpy(parent, "/");
            else {
                memcpy(parent, child, (size_t)(slash - child));
                parent[slash - child] = '\0';
            }
            const int handle = watch_path(watch, parent, true);
            if (handle >= 0) {
                /* child is a local buffer, while the record lives until endpoint_names_watch_close
                   frees it. */
                char *copy = strdup(child);
                if (copy == NULL)
                    return;
                struct ancestor_record *record = &watch->ancestors[watch->ancestor_count++];
                record->handle = handle;
                record->child = copy;
                /* Tested after the watch is in place: a child created earlier is found here, a
                   later one raises an event. In the other order, one created in between would go
                   unnoticed. */
                record->child_existed = path_exists(child);
                if (!record->child_existed)
                    return; /* the record waits for the child to appear */
                break;      /* it appeared meanwhile: try the folder again */
            }
            if (strcmp(parent, "/") == 0)
                return;
            strcpy(child, parent);
        }
    }
}

struct endpoint_names_watch *endpoint_names_watch_open(void)
{
    struct endpoint_names_watch *watch = calloc(1, sizeof *watch);
    if (watch == NULL)
        return NULL;
#if defined(__linux__)
    watch->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#elif defined(__APPLE__)
    watch->fd = kqueue();
    /* kqueue takes no flags, so close-on-exec is set in a second step. */
    if (watch->fd >= 0 && fcntl(watch->fd, F_SETFD, FD_CLOEXEC) != 0) {
        close(watch->fd);
        watch->fd = -1;
    }
#else
    watch->fd = -1;
#endif
    if (watch->fd < 0 || absolute_environment("HOME") == NULL) {
        if (watch->fd >= 0)
            close(watch->fd);
        free(watch);
        errno = EINVAL;
        return NULL;
    }
    char user_directory[HELPER_PATH_SIZE];
    /* If the path does not fit, the user's folder goes unwatched and the system folder is still
       covered. */
    if (user_names_directory(user_directory, sizeof user_directory))
        endpoint_names_watch_directory(watch, user_directory);
    endpoint_names_watch_directory(watch, SYSTEM_NAMES_DIRECTORY);
    return watch;
}

void endpoint_names_watch_close(struct endpoint_names_watch *watch)
{
    if (watch == NULL)
        return;
    /* On Linux the inotify watches need no cleanup of their own; they end when fd is closed. */
    for (int i = 0; i < watch->ancestor_count; ++i)
        free(watch->ancestors[i].child);
#if defined(__APPLE__)
    for (int i = 0; i < watch->descriptor_count; ++i)
        close(watch->descriptors[i]);
#endif
    if (watch->fd >= 0)
        close(watch->fd);
    free(watch);
}

int endpoint_names_watch_descriptor(const struct endpoint_names_watch *watch)
{
    return watch ? watch->fd : -1;
}

#if defined(__linux__)

/* Whether one event may change the registrations. */
static bool event_may_change(const struct endpoint_names_watch *watch,
                             const struct inotify_event *event)
{
    /* Without ancestor records, every watch is on a wanted folder or one of its entries, so any
       event matters. */
    if (watch->ancestor_count == 0)
        return true;
    bool ancestor = false;
    /* Goes through all records even after a match, because two of them may share this handle with
       different children. */
    for (int i = 0; i < watch->ancestor_count; ++i) {
        const struct ancestor_record *record = &watch->ancestors[i];
        if (record->handle != event->wd)
            continue;
        ancestor = true;
        /* The ancestor itself is gone or moved, so its watch can no longer announce the child. */
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))
            return true;
        /* For the child /home/a/.config, an event named ".config" counts, while other activity in
           /home/a does not. The name is present only when len is not zero. */
        if (event->len > 0 && strcmp(event->name, last_component(record->child)) == 0)
            return true;
    }
    /* An event from a handle without a record comes from a wanted folder or its entries. A queue
       overflow, which carries the handle -1, ends here too and counts as a change. */
    return !ancestor;
}

bool endpoint_names_watch_drain(struct endpoint_names_watch *watch)
{
    bool changed = false;
    /* Aligned because the events are read in place through a struct pointer. */
    _Alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(watch->fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            /* The descriptor does not block, so EAGAIN just means that the queue is empty. After
               any other error events may be lost, and reporting a change is the cautious answer. */
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                changed = true;
            break;
        }
        if (got == 0)
            break;
        for (size_t at = 0; at + sizeof(struct inotify_event) <= (size_t)got;) {
            const struct inotify_event *event = (const struct inotify_event *)(buffer + at);
            if (event_may_change(watch, event))
                changed = true;
            /* len covers the name with its padding, so this lands on the next event. */
            at += sizeof(struct inotify_event) + event->len;
        }
    }
    return changed;
}

#elif defined(__APPLE__)

bool endpoint_names_watch_drain(struct endpoint_names_watch *watch)
{
    /* Without ancestor records each call reports a change, even when no event is waiting. */
    bool changed = watch->ancestor_count == 0;
    for (;;) {
        struct kevent events[64];
        const struct timespec zero = {0, 0};
        const int count = kevent(watch->fd, NULL, 0, events, 64, &zero);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return true;
        }
        if (count == 0)
            break;
        for (int e = 0; e < count; ++e) {
            bool ancestor = false;
            for (int i = 0; i < watch->ancestor_count; ++i) {
                if ((uintptr_t)watch->ancestors[i].handle != events[e].ident)
                    continue;
                ancestor = true;
                /* A plain write to an ancestor does not tell which child changed, so it is not
                   counted here; the comparison after the loop decides. */
                if (events[e].fflags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE))
                    changed = true;
            }
            if (!ancestor)
                changed = true;
        }
    }
    /* child_existed is not updated here, so once the child has appeared or gone, later calls keep
       reporting a change while that difference lasts. */
    for (int i = 0; i < watch->ancestor_count; ++i)
        if (path_exists(watch->ancestors[i].child) != watch->ancestors[i].child_existed)
            changed = true;
    return changed;
}

#else

bool endpoint_names_watch_drain(struct endpoint_names_watch *watch)
{
    (void)watch;
    return true;
}

#endif

/* ---- icon cache --------------------------------------------------------------------------- */

static void set_message(char *message, const char *text)
{
    /* message must have room for HELPER_MESSAGE_SIZE bytes. */
    helper_format(message, HELPER_MESSAGE_SIZE, "%s", text);
}

/*
 * The cache's base folder and the folders below it. The configuration base
 * (Linux) needs no HOME; otherwise HOME must be absolute.
 */
static bool icon_cache_location(char *base, size_t size, const char *const **parts)
{
#if defined(__APPLE__)
    static const char *const below_home[] = {"Library", "Application Support",
                                             TOVELSSH_ENGINE_REVERSE_DOMAIN, "endpoint-icons", NULL};
    const char *home = absolute_environment("HOME");
    *parts = below_home;
    return home != NULL && helper_format(base, size, "%s", home);
#else
    /* The lists are static because the caller walks them after this function has returned; NULL
       marks the end. */
    static const char *const below_config[] = {"tovelssh", "endpoint-icons", NULL};
    static const char *const below_home[] = {".config", "tovelssh", "endpoint-icons", NULL};
    const char *config = absolute_environment("XDG_CONFIG_HOME");
    if (config != NULL) {
        *parts = below_config;
        return helper_format(base, size, "%s", config);
    }
    const char *home = absolute_environment("HOME");
    *parts = below_home;
    return home != NULL && helper_format(base, size, "%s", home);
#endif
}

/* A directory descriptor, -2 when there is no cache yet (only without create), or -1. */
static int icons_open_directory(bool create, char *message)
{
    char path[HELPER_PATH_SIZE];
    const char *const *parts = NULL;
    if (!icon_cache_location(path, sizeof path, &parts)) {
        set_message(message, "Could not locate the endpoint icon cache.");
        return -1;
    }
    for (const char *const *part = parts; *part != NULL; ++part) {
        const size_t used = strlen(path);
        /* path grows in place, one folder per round: /home/a, then /home/a/.config, then
           /home/a/.config/tovelssh. Parents are therefore made before their children; the base
           itself is not created. */
        if (!helper_format(path + used, sizeof path - used, "/%s", *part)) {
            set_message(message, "Could not locate the endpoint icon cache.");
            return -1;
        }
        /* An existing folder is fine here. Owner and permissions are checked once, on the last
           folder, after it is opened. */
        if (create && mkdir(path, 0700) != 0 && errno != EEXIST) {
            set_message(message, "Could not create the endpoint icon cache.");
            return -1;
        }
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        /* For a reader, a missing folder means that nothing has been cached yet. When create is
           set, the same error is a failure. */
        if (!create && (errno == ENOENT || errno == ENOTDIR))
            return -2;
        set_message(message, "Could not open the endpoint icon cache.");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !is_private_to(&st, getuid())) {
        close(fd);
        set_message(message, "Unsafe endpoint icon cache permissions.");
        return -1;
    }
    return fd;
}

bool tovelssh_endpoint_icon_read_local(const char *kind, const char *address, size_t address_length,
                                       uint16_t port, uint8_t **icon, size_t *icon_length,
                                       char *message)
{
    *icon = NULL;
    *icon_length = 0;
    char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
    if (!tovelssh_endpoint_icon_file_name(kind, address, address_length, port, name)) {
        set_message(message, "Invalid endpoint.");
        return false;
    }
    const int dfd = icons_open_directory(false, message);
    /* Success with *icon still NULL means that no icon is cached, so callers must look at both. */
    if (dfd == -2)
        return true;
    if (dfd < 0)
        return false;
    const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    /* Saved because close may overwrite errno. */
    const int open_error = errno;
    close(dfd);
    if (fd < 0) {
        if (open_error == ENOENT)
            return true;
        set_message(message, "Could not open the cached endpoint icon.");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !is_private_to(&st, getuid()) ||
        st.st_size < 0 || st.st_size > (off_t)TOVELSSH_ENDPOINT_ICON_MAX) {
        close(fd);
        set_message(message, "Unsafe cached endpoint icon.");
        return false;
    }
    /* With one spare byte, a file that grew after the size check shows a length above the limit
       instead of being cut to it unnoticed. */
    uint8_t *bytes = malloc(TOVELSSH_ENDPOINT_ICON_MAX + 1);
    if (bytes == NULL) {
        close(fd);
        set_message(message, "Out of memory.");
        return false;
    }
    size_t length = 0;
    bool read_ok = true;
    while (length < TOVELSSH_ENDPOINT_ICON_MAX + 1) {
        const ssize_t got = read(fd, bytes + length, TOVELSSH_ENDPOINT_ICON_MAX + 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            read_ok = false;
        if (got <= 0)
            break;
        length += (size_t)got;
    }
    close(fd);
    if (!read_ok) {
        free(bytes);
        set_message(message, "Could not read the cached endpoint icon.");
        return false;
    }
    if (!tovelssh_endpoint_icon_is_valid(bytes, length)) {
        free(bytes);
        set_message(message, "The cached endpoint icon is not a valid PNG.");
        return false;
    }
    *icon = bytes;
    *icon_length = length;
    return true;
}

static bool is_icon_name(const char *name)
{
    /* The length test comes first and makes name + 64 valid: 68 characters less the four of
       ".png". */
    if (strlen(name) != ICON_NAME_LENGTH || strcmp(name + 64, ".png") != 0)
        return false;
    for (int i = 0; i < 64; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

/* Deletes the least recently modified icons until fewer than the limit remain. */
static bool evict_icons(int dfd)
{
    for (;;) {
        /* Opens the folder anew in each round, so the listing starts at the beginning. closedir
           closes this descriptor, and dfd stays open for the caller. */
        const int listing_fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing_fd < 0)
            return false;
        DIR *listing = fdopendir(listing_fd);
        if (listing == NULL) {
            close(listing_fd);
            return false;
        }
        size_t count = 0;
        char oldest[ICON_NAME_LENGTH + 1] = "";
        struct timespec oldest_time = {0, 0};
        const struct dirent *entry;
        int listed;
        while ((listed = next_listed(listing, &entry)) > 0) {
            struct stat st;
            /* Temporary files do not match the name pattern and are not counted; an icon that
               vanished since the listing is skipped. */
            if (!is_icon_name(entry->d_name) ||
                fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
#if defined(__APPLE__)
            const struct timespec modified = st.st_mtimespec;
#else
            const struct timespec modified = st.st_mtim;
#endif
            /* The first icon is taken as it is; later ones replace it when older, with nanoseconds
               deciding within the same second. */
            if (count == 0 || modified.tv_sec < oldest_time.tv_sec ||
                (modified.tv_sec == oldest_time.tv_sec && modified.tv_nsec < oldest_time.tv_nsec)) {
                oldest_time = modified;
                /* is_icon_name has fixed the length at 68, so the copy includes the terminator and
                   fits. */
                memcpy(oldest, entry->d_name, ICON_NAME_LENGTH + 1);
            }
            ++count;
        }
        closedir(listing);
        if (listed < 0)
            return false;
        /* With 514 icons, three rounds each delete one, and the fourth counts 511 and returns,
           leaving room for the new icon. */
        if (count < ICON_CACHE_MAX)
            return true;
        /* If another process deleted the file first, that is just as good; the next round counts
           again. */
        if (unlinkat(dfd, oldest, 0) != 0 && errno != ENOENT)
            return false;
    }
}

bool tovelssh_endpoint_icon_store_local(const char *kind, const char *address,
                                        size_t address_length, uint16_t port, const uint8_t *icon,
                                        size_t icon_length, char *message)
{
    char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
    if (!tovelssh_endpoint_icon_file_name(kind, address, address_length, port, name)) {
        set_message(message, "Invalid endpoint.");
        return false;
    }
    /* Checked before anything touches the disk, so a refused icon creates neither a folder nor a
       file. */
    if (!tovelssh_endpoint_icon_is_valid(icon, icon_length)) {
        set_message(message,
                    "Endpoint icons must be PNG images of at most 64 KiB and 512x512 pixels.");
        return false;
    }
    const int dfd = icons_open_directory(true, message);
    if (dfd < 0)
        return false;
    char temporary[128];
    /* The leading dot and the ".tmp" ending keep is_icon_name from matching it, and the process
       number separates processes that store the same icon. */
    helper_format(temporary, sizeof temporary, ".%.64s.%ld.tmp", name, (long)getpid());
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = openat(dfd, temporary, flags, 0600);
    /* A file with this name may be left from an earlier process with the same number. It is
       removed and the creation tried once more; O_EXCL still refuses to reuse an existing file. */
    if (fd < 0 && errno == EEXIST) {
        unlinkat(dfd, temporary, 0);
        fd = openat(dfd, temporary, flags, 0600);
    }
    if (fd < 0) {
        close(dfd);
        set_message(message, "Could not create the endpoint icon.");
        return false;
    }
    /* fchmod sets the mode whatever the umask is. fsync comes before the rename, so that the final
       name does not appear ahead of its data after a crash. */
    bool ok = fchmod(fd, 0600) == 0 && write_all(fd, icon, icon_length) == 0 && fsync(fd) == 0;
    /* close stands first so that it also runs after a failed write; its own error counts as a
       failed write too. */
    ok = close(fd) == 0 && ok;
    const char *failure = ok ? NULL : "Could not write the endpoint icon.";
    if (failure == NULL) {
        struct stat st;
        /* Replacing an existing icon does not raise the number of files, so eviction runs just for
           a new name. */
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && !evict_icons(dfd))
            failure = "Could not evict old endpoint icons.";
    }
    /* The rename swaps the file in one step: a reader opens either the old icon or the complete
       new one. */
    if (failure == NULL && renameat(dfd, temporary, dfd, name) != 0)
        failure = "Could not replace the endpoint icon.";
    if (failure != NULL) {
        /* Covers every failure after the creation, so no temporary file is left behind on these
           paths. */
        unlinkat(dfd, temporary, 0);
        set_message(message, failure);
    }
    close(dfd);
    return failure == NULL;
}
