/*
 * Command line and entry of the POSIX helper.
 *
 *   tovelssh-helper [--user-allowlist PATH | --system-allowlist PATH]...
 *       --version | list | service | authorize --socket PATH
 *       | bridge --socket PATH | --socket PATH | fd-bridge --socket PATH (Linux)
 */
#include "helper.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

/* Turns the argument list into a single run of one mode and returns its exit code.
   tovelssh_helper_main first consumes the leading allowlist options, publishing them through the
   two additional_allowlist globals, and then matches the remaining words by count and text. Both
   spellings of the bridge mode go through start_bridge, which checks the socket before it takes
   the installation lock. Word lists that match no mode end in usage. */
static const char usage_text[] =
    "usage: tovelssh-helper [--user-allowlist PATH] [--system-allowlist PATH] "
    "list|service|authorize --socket PATH|bridge --socket PATH\n";

static bool is_word(const char *word, const char *expected)
{
    return strcmp(word, expected) == 0;
}

static int usage(void)
{
    fputs(usage_text, stderr);
    return HELPER_EXIT_USAGE;
}

static int start_bridge(const char *argv0, const char *path)
{
    char message[HELPER_MESSAGE_SIZE];
    memset(message, 0, sizeof message);
    if (validate_socket(path, message) != 0) {
        /* The extra line lets the caller tell an absent socket from one that was refused; the exit
           code is the same for both. */
        bool missing = socket_is_missing(path);
#if TOVELSSH_HELPER_LAUNCHD
        /* A service address names a launchd job and not a file, so its absence from the file
           system says nothing about a listener. */
        if (strncmp(path, LAUNCHD_PREFIX, strlen(LAUNCHD_PREFIX)) == 0)
            missing = false;
#endif
        if (missing)
            fputs("Nothing is listening at the socket.\n", stderr);
        fprintf(stderr, "%s\n", message);
        return HELPER_EXIT_USAGE;
    }
    install_lock_take(argv0);
    return bridge_command(path);
}

static int authorize_command(const char *path)
{
    char message[HELPER_MESSAGE_SIZE];
    memset(message, 0, sizeof message);
    if (validate_socket(path, message) != 0) {
        fprintf(stderr, "%s\n", message);
        return HELPER_EXIT_REFUSED;
    }
    printf("allowed %s\n", path);
    return HELPER_EXIT_OK;
}

int tovelssh_helper_main(int argc, char **argv, tovelssh_helper_request_handler handler)
{
    /* A closed SSH channel must show up as a failed write, not end the helper. */
    signal(SIGPIPE, SIG_IGN);

    /* The option pairs stay in argv and are only counted here. For "helper --user-allowlist /a
       list" the count becomes 2 and next becomes 3, which leaves "list" as the single remaining
       word. */
    additional_allowlist_argv = argc > 0 ? argv + 1 : argv;
    additional_allowlist_argc = 0;
    int next = 1;
    while (next < argc &&
           (is_word(argv[next], "--user-allowlist") || is_word(argv[next], "--system-allowlist"))) {
        const bool system = is_word(argv[next], "--system-allowlist");
        char expanded[HELPER_PATH_SIZE];
        /* The bounds test must come first, since it keeps argv[next + 1] from being read when the
           option is the last word. The expanded text is dropped: this call only proves that the
           value can be expanded. */
        if (next + 1 >= argc ||
            additional_allowlist_path(argv[next + 1], system, expanded, sizeof expanded) != 0) {
            fputs("invalid additional allowlist path\n", stderr);
            return HELPER_EXIT_USAGE;
        }
        additional_allowlist_argc += 2;
        next += 2;
    }
    char **words = argv + next;
    const int count = argc - next;

    if (count == 1 && is_word(words[0], "--version")) {
        puts(HELPER_VERSION_TEXT);
        /* Output to a pipe is buffered, so a failed write may first show at the flush; it then
           becomes exit code 1. */
        return fflush(stdout) == 0 ? HELPER_EXIT_OK : HELPER_EXIT_FAILURE;
    }
    if (count == 1 && is_word(words[0], "list")) {
        list_allowlists();
        return fflush(stdout) == 0 ? HELPER_EXIT_OK : HELPER_EXIT_FAILURE;
    }
    const char *argv0 = argc > 0 ? argv[0] : NULL;
    if (count == 1 && is_word(words[0], "service")) {
        install_lock_take(argv0);
        return service_command(handler);
    }
    if (count == 2 && is_word(words[0], "--socket"))
        return start_bridge(argv0, words[1]);
    if (count == 3 && is_word(words[1], "--socket")) {
        if (is_word(words[0], "bridge"))
            return start_bridge(argv0, words[2]);
        if (is_word(words[0], "authorize")) {
            const int result = authorize_command(words[2]);
            fflush(stdout);
            return result;
        }
#if defined(__linux__)
        if (is_word(words[0], "fd-bridge")) {
            install_lock_take(argv0);
            return fd_bridge_command(words[2]);
        }
#endif
    }
    return usage();
}
