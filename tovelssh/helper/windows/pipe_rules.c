/*
 * Named-pipe access rules without Windows calls. Every text here comes from
 * files or names that another program may have chosen, so each one is
 * checked whole before any part of it is used.
 */
#include "pipe_rules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* unit_pipe_rules.cpp compares these texts in full. */
static const char prefix_message[] = "Enter a local named pipe path beginning with \\\\.\\pipe\\.";
static const char name_message[] =
    "Pipe names may contain letters, numbers, dots, hyphens, and underscores.";

/* A caller that wants no reason may pass NULL. Otherwise the buffer must hold PIPE_MESSAGE_SIZE
   bytes; a longer text is cut and still terminated. */
void pipe_message(char *message, const char *text)
{
    if (message == NULL)
        return;
    snprintf(message, PIPE_MESSAGE_SIZE, "%s", text);
}

/* Folds A to Z alone and ignores the locale, so the same name gives the same canonical form
   everywhere. Other bytes pass through unchanged. */
static char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Backslash, blank, NUL and bytes above 0x7F are left out, so a name has one level and stays plain
   ASCII. */
static bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
}

/* The text needs no terminator, but out must have room for length + 1 bytes. It is written after
   the last check, so a refusal leaves it as it was. */
bool normalize_pipe_path(const char *text, size_t length, char *out, char *message)
{
    /* Comes first because the prefix loop reads text without a bound of its own; a text shorter
       than the prefix must not get that far. */
    if (text == NULL || length < PIPE_PATH_MIN || length > PIPE_PATH_MAX) {
        pipe_message(message, prefix_message);
        return false;
    }
    /* Folds the text but not PIPE_PREFIX, which therefore has to be in lower case itself. */
    for (size_t i = 0; i < PIPE_PREFIX_LENGTH; ++i) {
        if (lower_ascii(text[i]) != PIPE_PREFIX[i]) {
            pipe_message(message, prefix_message);
            return false;
        }
    }
    for (size_t i = PIPE_PREFIX_LENGTH; i < length; ++i) {
        if (!is_name_character(text[i])) {
            pipe_message(message, name_message);
            return false;
        }
    }
    memcpy(out, PIPE_PREFIX, PIPE_PREFIX_LENGTH);
    for (size_t i = PIPE_PREFIX_LENGTH; i < length; ++i)
        out[i] = lower_ascii(text[i]);
    out[length] = '\0';
    return true;
}

/* ---- SID texts ------------------------------------------------------------------------------ */

/* A decimal number as Windows writes it (no sign, no leading zero) of at most max. */
static bool canonical_number(const char *text, size_t length, uint64_t max)
{
    /* A lone "0" is allowed, but "018" is not. Twenty digits are enough for the largest 64-bit
       value. */
    if (length == 0 || length > 20 || (length > 1 && text[0] == '0'))
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const uint64_t digit = (uint64_t)(text[i] - '0');
        /* Tests value * 10 + digit > max without overflowing. With max 4294967295 and value
           429496729, digit 5 gives a bound of 429496729 and passes, while digit 6 gives 429496728
           and is refused. max must be at least 9, or the subtraction would wrap. */
        if (value > (max - digit) / 10u)
            return false;
        value = value * 10u + digit;
    }
    return true;
}

/* "S-1-<authority>[-<sub-authority>]..." with at most 15 sub-authorities. An
 * authority of 2^32 or more is written in hexadecimal by Windows; such names
 * are not taken as identities. */
bool sid_text_is_canonical(const char *text, size_t length)
{
    if (text == NULL || length < 5 || length >= PIPE_SID_TEXT_SIZE ||
        (text[0] != 'S' && text[0] != 's') || text[1] != '-' || text[2] != '1' || text[3] != '-')
        return false;
    size_t start = 4;
    int part = 0;
    /* Runs one step past the last character so that the final part is checked too. "S-1-5-18"
       yields "5" and "18"; with a dash at the end, a third part of length 0 follows and
       canonical_number refuses it. */
    for (size_t i = 4; i <= length; ++i) {
        if (i < length && text[i] != '-')
            continue;
        if (!canonical_number(text + start, i - start, 0xFFFFFFFFull))
            return false;
        /* The authority counts as a part, so 16 parts mean 15 sub-authorities. */
        if (++part > 16)
            return false;
        start = i + 1;
    }
    return true;
}

/* NULL equals nothing, not even another NULL, so a missing SID cannot match a missing one. */
bool sid_text_equal(const char *a, const char *b)
{
    if (a == NULL || b == NULL)
        return false;
    while (*a != '\0' && *b != '\0') {
        if (lower_ascii(*a) != lower_ascii(*b))
            return false;
        ++a;
        ++b;
    }
    /* True when both texts ended together; "S-1-5-18" and "S-1-5-180" stop here with '\0' against
       '0'. */
    return *a == *b;
}

/* Expects the output of normalize_pipe_path, since the mark is searched in lower case. out must
   hold PIPE_SID_TEXT_SIZE bytes and is an empty string whenever the result is false. */
bool pipe_name_sid(const char *canonical, char *out)
{
    out[0] = '\0';
    const char *last = NULL;
    for (const char *at = strstr(canonical, ".s-"); at != NULL; at = strstr(at + 1, ".s-"))
        last = at;
    /* The prefix fills offsets 0 to 8, so a mark at offset 9 has no name before it and claims
       nothing. */
    if (last == NULL || (size_t)(last - canonical) < 10u)
        return false;
    const char *candidate = last + 1;
    const size_t length = strlen(candidate);
    if (length >= PIPE_SID_TEXT_SIZE || !sid_text_is_canonical(candidate, length))
        return false;
    /* Copies the terminator as well. The canonical name has a small s, so the first letter is then
       set to the usual capital. */
    memcpy(out, candidate, length + 1);
    out[0] = 'S';
    return true;
}

/* ---- the allowlist -------------------------------------------------------------------------- */

static bool is_trimmed(char c)
{
    /* NUL counts as a blank at the ends of a line; one inside the path still fails the name check. */
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

/* Compares with strcmp, so canonical must already be in the form normalize_pipe_path gives. The
   text is bounded by length and needs no terminator. */
bool pipe_allowlist_text_lists(const char *text, size_t length, const char *canonical,
                               bool *listed, char *message)
{
    *listed = false;
    size_t start = 0;
    while (start < length) {
        const char *newline = memchr(text + start, '\n', length - start);
        size_t end = newline ? (size_t)(newline - text) : length;
        /* Taken before trimming, which moves end backwards. */
        const size_t next = newline ? end + 1 : length;
        while (start < end && is_trimmed(text[start]))
            ++start;
        while (end > start && is_trimmed(text[end - 1]))
            --end;
        if (end > start && text[start] != '#') {
            char entry[PIPE_PATH_MAX + 1];
            /* Every line must be a pipe path: a broken file lists nothing. */
            if (!normalize_pipe_path(text + start, end - start, entry, message)) {
                *listed = false;
                return false;
            }
            /* A match does not end the loop, because the lines after it must still be checked and
               one bad line withdraws it. */
            if (!*listed && strcmp(entry, canonical) == 0)
                *listed = true;
        }
        start = next;
    }
    return true;
}

/* ---- activations.tsv ---------------------------------------------------------------------- */

static bool is_utf8(const unsigned char *s, size_t length)
{
    size_t i = 0;
    while (i < length) {
        const unsigned char b = s[i];
        size_t n;
        /* Limits for the second byte alone. Some lead bytes narrow them below; later bytes use the
           full range 80 to BF. */
        unsigned char low = 0x80, high = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            /* A smaller second byte would be a longer spelling of a character below U+0800; for F0
               below, the same holds for U+10000. */
            if (b == 0xE0)
                low = 0xA0;
            if (b == 0xED)
                high = 0x9F; /* no surrogates */
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0)
                low = 0x90;
            /* F4 90 would already lie past U+10FFFF. */
            if (b == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        /* Checks that the whole sequence fits before reading it, so a file cut in the middle of a
           character is refused without reading past its end. */
        if (length - i < n || s[i + 1] < low || s[i + 1] > high)
            return false;
        for (size_t k = 2; k < n; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return false;
        i += n;
    }
    return true;
}

/* Keeps the pipe name alone, for the duplicate check. The one task path that is wanted is copied
   out as soon as its row is met. */
struct activation_row {
    char pipe[PIPE_PATH_MAX + 1];
};

static int compare_rows(const void *a, const void *b)
{
    return strcmp(((const struct activation_row *)a)->pipe,
                  ((const struct activation_row *)b)->pipe);
}

/* Like the allowlist, the file is accepted or refused as a whole. A missing pipe is no error: the
   result is true with *found false. canonical must come from normalize_pipe_path. */
bool activation_task_for_pipe(const char *bytes, size_t length, const char *canonical,
                              char *task, size_t task_size, bool *found, char *message)
{
    *found = false;
    if (task_size > 0)
        task[0] = '\0';
    if (length == 0)
        return true;
    if (!is_utf8((const unsigned char *)bytes, length)) {
        pipe_message(message, "Invalid UTF-8 text.");
        return false;
    }
    /* Every line is at least two bytes and a newline, so this bounds the rows. */
    const size_t row_limit = length / 3u + 1u;
    struct activation_row *rows = malloc(row_limit * sizeof *rows);
    if (rows == NULL) {
        pipe_message(message, "Out of memory.");
        return false;
    }
    size_t row_count = 0;
    bool ok = true;
    size_t start = 0;
    while (ok && start < length) {
        const char *newline = memchr(bytes + start, '\n', length - start);
        size_t end = newline ? (size_t)(newline - bytes) : length;
        const size_t next = newline ? end + 1 : length;
        /* Drops one carriage return of a Windows line end; a further one is refused below as a
           control character. */
        if (end > start && bytes[end - 1] == '\r')
            --end;
        if (end == start) {
            start = next;
            continue;
        }
        const char *row = bytes + start;
        const size_t row_length = end - start;
        const char *tab = memchr(row, '\t', row_length);
        /* Asks for exactly one tab with text on both sides. The task path is therefore at least
           one byte long, which the index task_length - 1 further down relies on. */
        if (tab == NULL || tab == row || tab == row + row_length - 1 ||
            memchr(tab + 1, '\t', row_length - (size_t)(tab + 1 - row)) != NULL) {
            pipe_message(message, "Invalid row in activations.tsv; expected pipe, tab, task path.");
            ok = false;
            break;
        }
        for (size_t i = 0; i < row_length; ++i) {
            if ((unsigned char)row[i] < 0x20 && row[i] != '\t') {
                pipe_message(message, "Invalid control character in activations.tsv.");
                ok = false;
                break;
            }
        }
        /* The break above leaves the inner loop alone, so the row loop has to be left here. */
        if (!ok)
            break;
        const size_t pipe_length = (size_t)(tab - row);
        const char *task_path = tab + 1;
        const size_t task_length = row_length - pipe_length - 1;
        if (row_count >= row_limit ||
            !normalize_pipe_path(row, pipe_length, rows[row_count].pipe, message)) {
            ok = false;
            break;
        }
        /* A path of a single backslash passes the first test and fails the second. */
        if (task_path[0] != '\\' || task_path[task_length - 1] == '\\') {
            pipe_message(message, "Task activation requires an absolute task path.");
            ok = false;
            break;
        }
        if (!*found && strcmp(rows[row_count].pipe, canonical) == 0) {
            /* Equal sizes are refused too, because the terminator needs a byte: a buffer of 1024
               takes 1023 bytes of path. */
            if (task_length >= task_size) {
                pipe_message(message, "Task activation requires an absolute task path.");
                ok = false;
                break;
            }
            memcpy(task, task_path, task_length);
            task[task_length] = '\0';
            *found = true;
        }
        ++row_count;
        start = next;
    }
    if (ok && row_count > 1) {
        /* A pipe named twice is refused whichever pipe was asked for. */
        qsort(rows, row_count, sizeof *rows, compare_rows);
        /* Sorting has put equal names side by side, so comparing neighbours finds each repeat
           without testing all pairs. */
        for (size_t i = 1; i < row_count; ++i) {
            if (strcmp(rows[i - 1].pipe, rows[i].pipe) == 0) {
                pipe_message(message, "Duplicate named pipe in activations.tsv.");
                ok = false;
                break;
            }
        }
    }
    free(rows);
    /* A row may have matched before a later one failed, so its task path is withdrawn here. */
    if (!ok) {
        *found = false;
        if (task_size > 0)
            task[0] = '\0';
    }
    return ok;
}

/* ---- security descriptors ----------------------------------------------------------------- */

static bool is_one_of(const char *sid, const char *const *sids, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (sid_text_equal(sid, sids[i]))
            return true;
    return false;
}

/* Judges each entry by itself, whatever its place in the list, and the first one that fails picks
   the message. A grant to an outsider counts even if a denial precedes it, which errs towards
   refusal. */
bool object_security_is_private(const char *owner, const struct pipe_ace *aces, size_t count,
                                const char *const *trusted, size_t trusted_count,
                                const struct object_security_texts *texts, char *message)
{
    /* The owner comes first because Windows lets an owner rewrite the access list even when no
       entry grants that. */
    if (owner == NULL || !is_one_of(owner, trusted, trusted_count)) {
        pipe_message(message, texts->untrusted_owner);
        return false;
    }
    /* Includes rights that lead to a change indirectly, such as a new owner or access list, or
       deletion of the file so that another can take its place. */
    const uint32_t writes = PIPE_ACCESS_GENERIC_ALL | PIPE_ACCESS_GENERIC_WRITE |
                            PIPE_ACCESS_WRITE_OWNER | PIPE_ACCESS_WRITE_DAC | PIPE_ACCESS_DELETE |
                            PIPE_ACCESS_FILE_DELETE_CHILD | PIPE_ACCESS_FILE_APPEND_DATA |
                            PIPE_ACCESS_FILE_WRITE_DATA;
    for (size_t i = 0; i < count; ++i) {
        const struct pipe_ace *ace = &aces[i];
        /* Must stay ahead of the inherit-only test: when an entry could not be read, its other
           fields say nothing. */
        if (ace->kind == PIPE_ACE_UNREADABLE) {
            pipe_message(message, texts->invalid_acl);
            return false;
        }
        /* Entries that only pass down to children, and denials, give no one access. */
        if (ace->inherit_only || ace->kind == PIPE_ACE_DENIED)
            continue;
        if (ace->kind != PIPE_ACE_ALLOWED) {
            pipe_message(message, texts->unsupported_acl);
            return false;
        }
        /* One of these bits is enough, so read access with write-data added for Everyone is
           refused. */
        if ((ace->mask & writes) != 0 && !is_one_of(ace->sid, trusted, trusted_count)) {
            pipe_message(message, texts->writable);
            return false;
        }
    }
    return true;
}

bool pipe_file_acl_is_safe(const char *owner, const struct pipe_ace *aces, size_t count,
                           const char *user_sid, char *message)
{
    static const struct object_security_texts texts = {
        "Named pipe allowlist has an untrusted owner.", "Invalid named pipe allowlist ACL.",
        "Unsupported named pipe allowlist ACL.",
        "Named pipe allowlist is writable by another principal."};
    /* The count passed below must match this array. Being the owner or having write access is
       acceptable for these three. */
    const char *const trusted[] = {user_sid, PIPE_SID_SYSTEM, PIPE_SID_ADMINISTRATORS};
    return object_security_is_private(owner, aces, count, trusted, 3, &texts, message);
}

/* Stricter about the owner than the file rule: a pipe that claims a user's SID fails even when
   Administrators own it. */
bool pipe_acl_matches_identity(const char *owner, const struct pipe_ace *aces, size_t count,
                               const char *identity, char *message)
{
    if (owner == NULL || !sid_text_equal(owner, identity)) {
        pipe_message(message, "The named pipe owner does not match the SID in its name.");
        return false;
    }
    /* Leaves out plain write-data, which clients need to send. Creating an instance is included
       because whoever can do it may answer clients under this name; generic write covers that
       right on a pipe. */
    const uint32_t takeover = PIPE_ACCESS_GENERIC_ALL | PIPE_ACCESS_GENERIC_WRITE |
                              PIPE_ACCESS_WRITE_OWNER | PIPE_ACCESS_WRITE_DAC |
                              PIPE_ACCESS_CREATE_PIPE_INSTANCE;
    for (size_t i = 0; i < count; ++i) {
        const struct pipe_ace *ace = &aces[i];
        if (ace->kind == PIPE_ACE_UNREADABLE) {
            pipe_message(message, "Invalid named pipe ACL.");
            return false;
        }
        if (ace->inherit_only || ace->kind == PIPE_ACE_DENIED)
            continue;
        if (ace->kind != PIPE_ACE_ALLOWED) {
            pipe_message(message, "Unsupported named pipe ACL; its identity cannot be verified.");
            return false;
        }
        /* The owner rights SID stands for the object's owner, already matched with the identity
           above, so it brings in nobody new. */
        if ((ace->mask & takeover) != 0 && !sid_text_equal(ace->sid, identity) &&
            !sid_text_equal(ace->sid, PIPE_SID_SYSTEM) &&
            !sid_text_equal(ace->sid, PIPE_SID_ADMINISTRATORS) &&
            !sid_text_equal(ace->sid, PIPE_SID_OWNER_RIGHTS)) {
            pipe_message(message,
                         "The named pipe allows another principal to create servers or change "
                         "its identity.");
            return false;
        }
    }
    return true;
}
