/*
 * The app request that asks where the home application listens for this
 * user. The answer is an address the client can bridge; an empty answer
 * means the home application is not there.
 */
#include "helper.h"

#include "tovelssh/labels.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if TOVELSSH_HELPER_LAUNCHD
#include <sys/wait.h>
#endif

static const char home[] = "tovel-dunes-home";

static bool reply_with(const char *text, uint8_t **reply, size_t *reply_length, char *message,
                       size_t message_size)
{
    const size_t length = strlen(text);
    *reply = malloc(length ? length : 1);
    if (*reply == NULL) {
        helper_format(message, message_size, "Could not allocate the Tovel Dunes path.");
        return false;
    }
    memcpy(*reply, text, length);
    *reply_length = length;
    return true;
}

#if TOVELSSH_HELPER_LAUNCHD

/* launchctl print of the home service in the user's GUI domain, without a time limit. */
static int home_service_loaded(void)
{
    char target[256];
    helper_format(target, sizeof target, "gui/%lu/%s", (unsigned long)getuid(),
                  TOVELSSH_HOME_SERVICE_LABEL);
    char *argv[] = {"launchctl", "print", target, NULL};
    const pid_t child = helper_spawn_launchctl(argv);
    if (child < 0)
        return -1;
    int status = 0;
    pid_t done;
    while ((done = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != child)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

#endif

bool handle_request(const uint8_t *request, size_t length, uint8_t **reply, size_t *reply_length,
                    char *message, size_t message_size)
{
    *reply = NULL;
    *reply_length = 0;
    if (length != sizeof home - 1 || memcmp(request, home, length) != 0) {
        helper_format(message, message_size, "tovelcove-helper does not support this request.");
        return false;
    }
#if TOVELSSH_HELPER_LAUNCHD
    const int loaded = home_service_loaded();
    if (loaded < 0) {
        helper_format(message, message_size, "Could not check for Tovel Dunes.");
        return false;
    }
    return reply_with(loaded ? LAUNCHD_PREFIX "user/" TOVELSSH_HOME_SERVICE_LABEL : "", reply,
                      reply_length, message, message_size);
#else
    char directory[HELPER_PATH_SIZE];
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    bool formed;
    if (getuid() == 0)
        formed = helper_format(directory, sizeof directory, "/run");
    else if (runtime != NULL && runtime[0] == '/')
        formed = helper_format(directory, sizeof directory, "%s", runtime);
    else
        formed = helper_format(directory, sizeof directory, "/run/user/%lu", (unsigned long)getuid());
    if (!formed)
        return reply_with("", reply, reply_length, message, message_size);
    size_t used = strlen(directory);
    while (used > 1 && directory[used - 1] == '/')
        directory[--used] = '\0';
    if (strcmp(directory, "/") == 0)
        directory[0] = '\0';
    char path[HELPER_PATH_SIZE];
    struct stat st;
    /* Looked up as a bridge looks its socket up, so that the answer is a
     * path the bridge opens. */
    if (!helper_format(path, sizeof path, "%s/%s", directory, TOVELSSH_HOME_SERVICE_LABEL) ||
        lookup_socket_path(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return reply_with("", reply, reply_length, message, message_size);
    return reply_with(path, reply, reply_length, message, message_size);
#endif
}
