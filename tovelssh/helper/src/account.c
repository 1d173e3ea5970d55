/*
 * The real user's account and a few text helpers.
 *
 * The glibc package is linked statically, and a static glibc can only reach
 * the password database by loading the server's own NSS modules, which may
 * belong to another glibc version and crash the helper. That build reads
 * the password file itself (as musl does); the others ask the C library.
 */
#include "helper.h"

#include <errno.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Finds the real user's home directory and login name and offers small text helpers. The home
   directory comes from HOME if that is set, else from the account database; the login name comes
   only from the database. Both use account_lookup, whose two builds keep one contract: fill the
   buffers asked for, skip those passed as NULL, and return false when the uid is missing or a
   value does not fit. */
bool helper_format(char *out, size_t size, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(out, size, format, arguments);
    va_end(arguments);
    /* vsnprintf returns the length the full text needs without its zero, so 8 characters in a
       buffer of 8 count as truncated. */
    return written >= 0 && (size_t)written < size;
}

const char *helper_environment(const char *name)
{
    const char *value = getenv(name);
    return (value != NULL && value[0] != '\0') ? value : NULL;
}

static bool copy_text(char *out, size_t size, const char *text)
{
    const size_t length = strlen(text);
    if (length >= size)
        return false;
    memcpy(out, text, length + 1);
    return true;
}

#if defined(TOVELSSH_HELPER_PASSWD_FILE) && TOVELSSH_HELPER_PASSWD_FILE

/* Splits one passwd line (name:password:uid:gid:gecos:home:shell) in place. */
static bool passwd_line_fields(char *line, char *fields[7])
{
    int count = 0;
    fields[count++] = line;
    for (char *c = line; *c != '\0'; ++c) {
        if (*c == ':') {
            /* An eighth field rejects the line before anything is written past fields[6]. */
            if (count == 7)
                return false;
            *c = '\0';
            fields[count++] = c + 1;
        }
    }
    return count == 7;
}

static bool account_lookup(uid_t uid, char *name, size_t name_size, char *home, size_t home_size)
{
    FILE *file = fopen("/etc/passwd", "re");
    if (file == NULL)
        return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, file) != NULL) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        else if (!feof(file)) {
            /* An over-long line: skip the rest of it. */
            int c;
            /* Without this, the tail would be parsed as an entry of its own. */
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
            continue;
        }
        char *fields[7];
        /* An empty uid must not pass, as strtoul would turn it into 0, which is root. */
        if (line[0] == '#' || !passwd_line_fields(line, fields) || fields[2][0] == '\0')
            continue;
        char *end = NULL;
        errno = 0;
        const unsigned long value = strtoul(fields[2], &end, 10);
        /* strtoul accepts a minus sign and wraps the value, so it is refused here. The cast back
           catches numbers too wide for uid_t: with 32 bits, 4294967296 would become 0. */
        if (errno != 0 || *end != '\0' || fields[2][0] == '-' || (uid_t)value != uid ||
            (unsigned long)(uid_t)value != value)
            continue;
        found = true;
        if (name != NULL && !copy_text(name, name_size, fields[0]))
            found = false;
        if (home != NULL && !copy_text(home, home_size, fields[5]))
            found = false;
        break;
    }
    fclose(file);
    return found;
}

#else

static bool account_lookup(uid_t uid, char *name, size_t name_size, char *home, size_t home_size)
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? (size_t)suggested : 16384;
    for (;;) {
        char *buffer = malloc(size);
        if (buffer == NULL)
            return false;
        struct passwd entry;
        struct passwd *result = NULL;
        const int error = getpwuid_r(uid, &entry, buffer, size, &result);
        /* ERANGE means the buffer was too small. Doubling from 16384 makes the last attempt at
           1048576. */
        if (error == ERANGE && size < 1048576) {
            free(buffer);
            size *= 2;
            continue;
        }
        bool found = error == 0 && result != NULL;
        if (found && name != NULL && !copy_text(name, name_size, entry.pw_name))
            found = false;
        if (found && home != NULL &&
            (entry.pw_dir == NULL || !copy_text(home, home_size, entry.pw_dir)))
            found = false;
        /* The strings in entry point into buffer, so they are copied out before this. */
        free(buffer);
        return found;
    }
}

#endif

bool helper_home_directory(char *out, size_t size)
{
    const char *home = helper_environment("HOME");
    /* A HOME that does not fit fails here, without falling back to the database. */
    if (home != NULL)
        return copy_text(out, size, home);
    return account_lookup(getuid(), NULL, 0, out, size) && out[0] != '\0';
}

bool helper_login_name(char *out, size_t size)
{
    return account_lookup(getuid(), out, size, NULL, 0) && out[0] != '\0';
}
