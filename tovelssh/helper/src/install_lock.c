/*
 * A privileged installation removes itself once no helper runs from it.
 *
 * The sudo installer puts a lock file beside the executable. Every helper
 * that serves from such an installation holds a shared lock on it; one that
 * ends tries for the exclusive lock, and only the last one gets it and
 * deletes the installation. So no password has to be kept for a removal
 * later, and a client that crashed leaves nothing behind once its helpers end
 * (their SSH channels close). A helper killed outright still drops its lock;
 * the next helper to end then cleans up.
 */
#include "helper.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static int lock_fd = -1;
static char lock_path[HELPER_PATH_SIZE];
static char executable_path[HELPER_PATH_SIZE];
static char install_dir[HELPER_PATH_SIZE];

/* The running executable's path: /proc/self/exe where there is one, else
 * argv[0] when it is absolute. */
static bool own_path(const char *argv0, char *out, size_t size)
{
#if defined(__linux__)
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n > 0 && (size_t)n < size - 1) {
        out[n] = '\0';
        return out[0] == '/';
    }
#endif
    return argv0 != NULL && argv0[0] == '/' && helper_format(out, size, "%s", argv0);
}

/* Cuts the last path segment off in place; false when none is left. */
static bool cut_last(char *path)
{
    char *slash = strrchr(path, '/');
    if (slash == NULL || slash == path)
        return false;
    *slash = '\0';
    return true;
}

/* Only signal-safe calls: it also runs from the handlers. */
static void release_lock(void)
{
    if (lock_fd < 0)
        return;
    const int fd = lock_fd;
    lock_fd = -1;
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && lstat(lock_path, &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        /* The last one, and the installation is still the one it ran from.
         * The shared folders above it stay: others may be installing there. */
        unlink(executable_path);
        unlink(lock_path);
        rmdir(install_dir);
    }
    close(fd);
}

static void end_on_signal(int number)
{
    release_lock();
    signal(number, SIG_DFL);
    raise(number);
}

void install_lock_take(const char *argv0)
{
    if (lock_fd >= 0 || !own_path(argv0, executable_path, sizeof executable_path))
        return;
    if (!helper_format(install_dir, sizeof install_dir, "%s", executable_path) || !cut_last(install_dir) ||
        !helper_format(lock_path, sizeof lock_path, "%s/" HELPER_INSTALL_LOCK_NAME, install_dir))
        return;
    const int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    /* Only an installation that this account alone may change removes itself. */
    struct stat file, folder;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != geteuid() ||
        lstat(install_dir, &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != geteuid() ||
        (folder.st_mode & 022) != 0) {
        close(fd);
        return;
    }
    while (flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    lock_fd = fd;
    atexit(release_lock);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = end_on_signal;
    sigemptyset(&action.sa_mask);
    const int endings[] = {SIGHUP, SIGINT, SIGTERM};
    for (size_t i = 0; i < sizeof endings / sizeof endings[0]; ++i) {
        struct sigaction previous;
        /* A signal the helper was started to ignore stays ignored. */
        if (sigaction(endings[i], NULL, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(endings[i], &action, NULL);
    }
}
