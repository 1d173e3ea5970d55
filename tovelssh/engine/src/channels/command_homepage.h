/* The home page read: the command that prints a home-page file of the
 * server, and the reading of what it printed. The read itself is
 * tovelsshpriv_session_pool_read_homepage (session_hooks.h). */
#ifndef TOVELSSH_COMMAND_HOMEPAGE_H
#define TOVELSSH_COMMAND_HOMEPAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The command for the user's file or the system's, in sh or (Windows)
 * PowerShell form; newly allocated, NULL without memory. */
char *tovelsshpriv_homepage_command(bool windows, bool system, size_t *out_length);

enum {
    TOVELSSH_HOMEPAGE_FOUND = 0,
    TOVELSSH_HOMEPAGE_EMPTY = 1,        /* missing, or only blanks */
    TOVELSSH_HOMEPAGE_NO_PATH = 2,      /* no path line */
    TOVELSSH_HOMEPAGE_UNREADABLE = 3,   /* the command failed */
    TOVELSSH_HOMEPAGE_TOO_LARGE = 4,    /* above 8192 bytes */
    TOVELSSH_HOMEPAGE_NOT_ONE_URL = 5   /* blanks or controls inside */
};

/* Pieces of the command's output (pointers into it). */
typedef struct TovelSSHHomepageFile {
    const char *path;
    size_t path_length;
    const char *url; /* trimmed of spaces, tabs, CR and LF */
    size_t url_length;
} TovelSSHHomepageFile;

int tovelsshpriv_homepage_parse(const uint8_t *output, size_t length, int32_t exit_status,
                                TovelSSHHomepageFile *file);

#ifdef __cplusplus
}
#endif

#endif
