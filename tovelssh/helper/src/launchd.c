/*
 * launchd service addresses ("/launchd/user/<label>", "/launchd/system/<label>").
 *
 * launchd creates an on-demand job's listening socket in a private folder
 * whose path only jobs of the same domain can learn, from an environment
 * variable. To find it, the helper loads a throw-away job in that domain that
 * prints the variable into a file, reads the file and unloads the job.
 */
#include "helper.h"

#include <string.h>

/* Validates launchd service addresses and, where launchd support is built in, turns them into the
   path of the listening socket. is_service_address splits an address into domain and label.
   resolve_service_socket takes that label through the allowlist check, a one-entry cache, a
   launchctl query and finally a temporary job whose output file it polls. The job and its folder
   are removed again before a result is returned. The cache is static and unlocked, so calls must
   not overlap. */
bool is_service_address(const char *text, bool *system, char label[LAUNCHD_LABEL_MAX + 1])
{
    static const char user_prefix[] = LAUNCHD_PREFIX "user/";
    static const char system_prefix[] = LAUNCHD_PREFIX "system/";
    const char *rest;
    bool is_system;
    if (text == NULL)
        return false;
    if (strncmp(text, user_prefix, sizeof user_prefix - 1) == 0) {
        rest = text + sizeof user_prefix - 1;
        is_system = false;
    } else if (strncmp(text, system_prefix, sizeof system_prefix - 1) == 0) {
        rest = text + sizeof system_prefix - 1;
        is_system = true;
    } else {
        return false;
    }
    const size_t length = strlen(rest);
    /* An empty label names no service, and the upper limit keeps the label and its terminator
       within the caller's array. */
    if (length == 0 || length > LAUNCHD_LABEL_MAX || strcmp(rest, ".") == 0 ||
        strcmp(rest, "..") == 0)
        return false;
    /* The label later becomes part of a launchctl target, a variable name and the XML of the job
       definition. This character set has no slash, space or markup character, so it can be
       inserted there without escaping. */
    for (size_t i = 0; i < length; ++i) {
        const char c = rest[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    if (system != NULL)
        *system = is_system;
    /* The copy includes the terminator: at most 128 + 1 bytes, exactly the size of the array.
       Neither output is touched when the address is refused. */
    if (label != NULL)
        memcpy(label, rest, length + 1);
    return true;
}

#if TOVELSSH_HELPER_LAUNCHD

#include "tovelssh/labels.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Tests elsewhere point these at a stand-in launchctl on PATH and at /tmp. */
#ifndef TOVELSSH_HELPER_LAUNCHCTL
#define TOVELSSH_HELPER_LAUNCHCTL "/bin/launchctl"
#endif
#ifndef TOVELSSH_HELPER_RESOLVER_ROOT
#define TOVELSSH_HELPER_RESOLVER_ROOT "/private/tmp"
#endif

#define SOCKET_VARIABLE_PREFIX "TOVELDUNES_SOCKET_"
#define RESOLVED_LINE_MAX 1023

extern char **environ;

/* One address and the socket found for it. The two are filled and cleared together, and a new
   result replaces the old pair. */
static char cached_service_address[256];
static char cached_service_socket[1024];

static void sleep_ms(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    /* nanosleep writes the time left back into pause, so an interrupted sleep goes on with the
       rest and does not start over. 10 ms is 0 s and 10000000 ns. */
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* The child is not waited for here; a caller that gets a process id must reap it with waitpid. */
pid_t helper_spawn_launchctl(char *const argv[])
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    /* The helper ignores SIGPIPE; launchctl gets the usual action back. */
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    pid_t child = -1;
    if (posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0) {
        const char *program = TOVELSSH_HELPER_LAUNCHCTL;
        /* A program name with a slash is run as that path; a bare name is searched for on PATH. */
        const int spawned =
            strchr(program, '/') != NULL
                ? posix_spawn(&child, program, &actions, &attributes, argv, environ)
                : posix_spawnp(&child, program, &actions, &attributes, argv, environ);
        if (spawned != 0)
            child = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

int tovel_launchd_run(char *const argv[])
{
    const pid_t child = helper_spawn_launchctl(argv);
    if (child < 0)
        return -1;
    int status = -1;
    /* Poll for about 5 s: a hung launchctl must not hang the helper. */
    for (int poll = 0; poll < 500; ++poll) {
        int wait_status = 0;
        const pid_t done = waitpid(child, &wait_status, WNOHANG);
        if (done == child) {
            /* A launchctl ended by a signal has no exit status, so status keeps its -1. */
            if (WIFEXITED(wait_status))
                status = WEXITSTATUS(wait_status);
            return status;
        }
        if (done < 0 && errno != EINTR)
            return -1;
        /* 500 rounds of 10 ms make up the 5 s. */
        sleep_ms(10);
    }
    /* SIGKILL cannot be caught, so the blocking wait that follows ends soon; it is needed to leave
       no zombie behind. */
    kill(child, SIGKILL);
    while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

static void set_message(char *message, const char *text)
{
    helper_format(message, HELPER_MESSAGE_SIZE, "%s", text);
}

static void set_unavailable(char *message, const char *label)
{
    helper_format(message, HELPER_MESSAGE_SIZE,
                  "The launchd service %s has no available socket. Reinstall the app if its "
                  "socket configuration is outdated.",
                  label);
}

/* A socket (not a link) owned by the owner the address's domain implies. */
static bool is_owned_socket(const char *path, bool system)
{
    struct stat st;
    if (path[0] != '/' || lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    /* Root for the system domain, the real user for the user domain. A socket of another account
       is refused even when the job printed its path. */
    return st.st_uid == (system ? 0 : getuid());
}

void forget_service_socket(void)
{
    cached_service_address[0] = '\0';
    cached_service_socket[0] = '\0';
}

/* Reads the first whole line of the job's output: 1 a line, 0 not yet. */
static int read_resolved_line(const char *file, char line[RESOLVED_LINE_MAX + 1])
{
    /* O_NONBLOCK keeps the open from waiting should the name be a FIFO. A file that does not exist
       yet counts as "not yet", like one without a full line. */
    const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    char buffer[RESOLVED_LINE_MAX + 1];
    size_t used = 0;
    while (used < sizeof buffer) {
        const ssize_t got = read(fd, buffer + used, sizeof buffer - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += (size_t)got;
    }
    close(fd);
    /* Only the newline shows that the path is complete; without it a half-written path could be
       taken for the whole. The newline sits at index 1023 at the latest, so the terminator fits
       into line. */
    const char *end = memchr(buffer, '\n', used);
    if (end == NULL)
        return 0;
    const size_t length = (size_t)(end - buffer);
    memcpy(line, buffer, length);
    line[length] = '\0';
    return 1;
}

static bool write_job_definition(const char *file, const char *job_label,
                                 const char *service_label, const char *output)
{
    char text[4096];
    if (!helper_format(text, sizeof text,
                       "<plist version=\"1.0\"><dict><key>Label</key><string>%s</string>"
                       "<key>ProgramArguments</key><array><string>/usr/bin/printenv</string>"
                       "<string>%s%s</string></array><key>RunAtLoad</key><true/>"
                       "<key>StandardOutPath</key><string>%s</string></dict></plist>",
                       job_label, SOCKET_VARIABLE_PREFIX, service_label, output))
        return false;
    /* O_EXCL makes the call fail if the name already exists, so the definition is always a file
       created here. */
    const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, text, strlen(text)) == 0;
    /* close runs even after a failed write, and its own failure also counts, since it can report a
       late write error. */
    return close(fd) == 0 && ok;
}

/* Returns 0 with the socket path in out, which must hold HELPER_PATH_SIZE bytes. An address
   without the launchd prefix is taken as an ordinary path and copied unchanged. */
int resolve_service_socket(const char *address, char *out, char *message)
{
    if (strncmp(address, LAUNCHD_PREFIX, strlen(LAUNCHD_PREFIX)) != 0) {
        if (!helper_format(out, HELPER_PATH_SIZE, "%s", address)) {
            set_message(message, "socket path is too long");
            return -1;
        }
        return 0;
    }
    bool system = false;
    char label[LAUNCHD_LABEL_MAX + 1];
    if (!is_service_address(address, &system, label)) {
        set_message(message, "Invalid launchd service address");
        return -1;
    }
    /* Stands ahead of the cache so that a remembered socket does not skip the allowlist check. */
    if (!socket_is_allowlisted(address, system, message))
        return -1;
    /* The remembered path is looked up again, because the socket may have gone or changed owner
       since; if so, the whole resolution runs anew. */
    if (strcmp(address, cached_service_address) == 0 &&
        is_owned_socket(cached_service_socket, system)) {
        return helper_format(out, HELPER_PATH_SIZE, "%s", cached_service_socket) ? 0 : -1;
    }
    if (system && geteuid() != 0) {
        set_message(message, "Resolving a system service requires the root socket bridge.");
        return -1;
    }

    char domain[64];
    char target[256];
    if (system)
        helper_format(domain, sizeof domain, "system");
    else
        helper_format(domain, sizeof domain, "gui/%lu", (unsigned long)getuid());
    /* For user id 501 and label "com.example.agent" the target is "gui/501/com.example.agent". The
       temporary job is loaded into the same domain, as it could not learn the socket from another
       one. */
    helper_format(target, sizeof target, "%s/%s", domain, label);
    {
        char *print[] = {"launchctl", "print", target, NULL};
        if (tovel_launchd_run(print) != 0) {
            helper_format(message, HELPER_MESSAGE_SIZE, "The launchd service %s is not loaded in %s.",
                          label, domain);
            return -1;
        }
    }

    /* An array and not a pointer to a literal, because mkdtemp writes the chosen characters over
       the X's. */
    char directory[] = TOVELSSH_HELPER_RESOLVER_ROOT "/toveldunes-resolve.XXXXXX";
    if (mkdtemp(directory) == NULL) {
        helper_format(message, HELPER_MESSAGE_SIZE, "Could not create socket resolver directory: %s",
                      strerror(errno));
        return -1;
    }
    char definition[HELPER_PATH_SIZE];
    char output[HELPER_PATH_SIZE];
    char job_label[128];
    char job_target[256];
    /* The six characters mkdtemp chose also make the job label distinct: a folder ending in
       ".aB3xYz" gives a label ending in ".resolve.aB3xYz". */
    const char *suffix = directory + strlen(directory) - 6;
    helper_format(definition, sizeof definition, "%s/resolver.plist", directory);
    helper_format(output, sizeof output, "%s/socket", directory);
    helper_format(job_label, sizeof job_label, "%s.resolve.%s", TOVELSSH_HOME_REVERSE_DOMAIN, suffix);
    helper_format(job_target, sizeof job_target, "%s/%s", domain, job_label);

    bool loaded = false;
    if (write_job_definition(definition, job_label, label, output)) {
        char *bootstrap[] = {"launchctl", "bootstrap", domain, definition, NULL};
        loaded = tovel_launchd_run(bootstrap) == 0;
    }
    if (!loaded) {
        /* The files go first, since rmdir removes only an empty folder. Names that were never
           created just make unlink fail without harm. */
        unlink(output);
        unlink(definition);
        rmdir(directory);
        set_unavailable(message, label);
        return -1;
    }

    char line[RESOLVED_LINE_MAX + 1] = "";
    bool valid = false;
    /* The job runs on its own after bootstrap returns, so its output is awaited for about 1 s (100
       times 10 ms). The first complete line decides, valid or not. */
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (read_resolved_line(output, line)) {
            valid = is_owned_socket(line, system);
            break;
        }
        sleep_ms(10);
    }
    /* Unloaded whether or not a path was found, and before its files are deleted, so that no job
       stays behind in the domain. */
    char *bootout[] = {"launchctl", "bootout", job_target, NULL};
    const bool unloaded = tovel_launchd_run(bootout) == 0;
    unlink(output);
    unlink(definition);
    rmdir(directory);

    /* A job that could not be unloaded fails the call even when the path is good. The longest
       address, 16 bytes of "/launchd/system/" plus a label of 128, is 144 bytes and fits the
       cache. */
    if (!unloaded || !valid || strlen(line) >= sizeof cached_service_socket ||
        strlen(address) >= sizeof cached_service_address) {
        set_unavailable(message, label);
        return -1;
    }
    /* Stored only after all checks have passed, so a failed call leaves the earlier pair as it
       was. */
    helper_format(cached_service_address, sizeof cached_service_address, "%s", address);
    helper_format(cached_service_socket, sizeof cached_service_socket, "%s", line);
    return helper_format(out, HELPER_PATH_SIZE, "%s", line) ? 0 : -1;
}

#endif /* TOVELSSH_HELPER_LAUNCHD */
