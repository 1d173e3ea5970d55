/*
 * Socket host names. Host names come from browsers and web pages, so every
 * length is checked before a byte is written, and a name is accepted only
 * when encoding its path again gives the same name.
 */
#include "tovelssh/socket_hosts.h"

#include <string.h>

/* The Base32 alphabet of RFC 4648 in lower case: values 0 to 25 are the letters and 26 to 31 the
   digits 2 to 7. Host names ignore case, so 32 symbols are used and not 64. */
static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
static const char unix_suffix[] = TOVELSSH_UNIX_HOST_SUFFIX;
static const char pipe_suffix[] = TOVELSSH_PIPE_HOST_SUFFIX;
static const char pipe_prefix[] = "\\\\.\\pipe\\";
#define PIPE_PREFIX_LENGTH 9u
/* The prefix of 9 bytes and at least one byte of name. */
#define PIPE_PATH_MIN 10u
#define PIPE_PATH_MAX 110u
/* A DNS label may have at most 63 characters, so the encoded text is split into labels of 50. */
#define DOT_EVERY 50u

/* Refuses control bytes, NUL among them, but lets bytes from 0x80 up through, so paths need not be
   ASCII. */
static bool is_path_byte(unsigned char c)
{
    return c >= 0x20 && c != 0x7F;
}

/* Capitals are refused and not lowered, so a pipe has one accepted spelling. */
static bool is_pipe_name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

/* Characters and dots of the labels of a path of this many bytes. */
static size_t label_length(size_t bytes)
{
    /* Rounds 8 * bytes / 5 up: one byte needs (8 + 4) / 5 = 2 characters. A dot stands only
       between full groups, so 50 characters take none and 51 take one. */
    size_t characters = (8u * bytes + 4u) / 5u;
    return characters == 0 ? 0 : characters + (characters - 1u) / DOT_EVERY;
}

/* Writes labels, suffix and NUL; the caller has checked that they fit. */
static size_t write_host(const unsigned char *path, size_t length, const char *suffix, char *out)
{
    size_t n = 0, written = 0;
    unsigned bits = 0, waiting = 0;
    for (size_t i = 0; i < length; i++) {
        /* At most 4 bits wait from the byte before, so bits never holds more than 12. */
        bits = (bits << 8) | path[i];
        waiting += 8;
        while (waiting >= 5) {
            waiting -= 5;
            /* The dot goes in just before the next character, so a label that ends exactly at 50
               leaves no trailing dot. */
            if (written > 0 && written % DOT_EVERY == 0)
                out[n++] = '.';
            out[n++] = alphabet[(bits >> waiting) & 31u];
            written++;
        }
        bits &= (1u << waiting) - 1u;
    }
    if (waiting > 0) {
        if (written > 0 && written % DOT_EVERY == 0)
            out[n++] = '.';
        /* Pads the last bits with zeros on the right. The path "/" is 00101111: the first five
           bits are 5, 'f', and the remaining 111 becomes 11100, 28, '4', giving "f4". */
        out[n++] = alphabet[(bits << (5 - waiting)) & 31u];
    }
    memcpy(out + n, suffix, TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH);
    n += TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH;
    out[n] = '\0';
    return n;
}

bool tovelssh_unix_socket_host_name(const char *path, size_t length, char *out,
                                    size_t *out_length)
{
    /* Both outputs are emptied before any check, so each refusal below leaves an empty name of
       length 0. */
    if (out_length != NULL)
        *out_length = 0;
    if (out != NULL)
        out[0] = '\0';
    if (out == NULL || out_length == NULL || path == NULL || length == 0 ||
        length > TOVELSSH_SOCKET_PATH_MAX || path[0] != '/')
        return false;
    const unsigned char *bytes = (const unsigned char *)path;
    for (size_t i = 0; i < length; i++) {
        if (!is_path_byte(bytes[i]))
            return false;
    }
    /* Counts the dots too, and must come before write_host, which checks no bounds. */
    if (label_length(length) > TOVELSSH_SOCKET_LABEL_MAX)
        return false;
    *out_length = write_host(bytes, length, unix_suffix, out);
    return true;
}

/* Clears whichever outputs exist, so a path already partly decoded does not reach the caller. */
static bool refuse(int *pipe, char *path, size_t *path_length)
{
    if (pipe != NULL)
        *pipe = 0;
    if (path_length != NULL)
        *path_length = 0;
    if (path != NULL)
        path[0] = '\0';
    return false;
}

bool tovelsshpriv_socket_host_decode(const char *host, size_t host_length, int *pipe,
                                     char *path, size_t *path_length)
{
    if (host == NULL || pipe == NULL || path == NULL || path_length == NULL)
        return refuse(pipe, path, path_length);
    /* Requires at least one character before the suffix and keeps the name within the two local
       buffers. */
    if (host_length < TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH + 1 ||
        host_length > TOVELSSH_SOCKET_HOST_SIZE - 1 || memchr(host, '\0', host_length) != NULL)
        return refuse(pipe, path, path_length);

    char lowered[TOVELSSH_SOCKET_HOST_SIZE];
    for (size_t i = 0; i < host_length; i++) {
        char c = host[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    size_t labels = host_length - TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH;
    bool is_pipe;
    if (memcmp(lowered + labels, unix_suffix, TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH) == 0)
        is_pipe = false;
    else if (memcmp(lowered + labels, pipe_suffix, TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH) == 0)
        is_pipe = true;
    else
        return refuse(pipe, path, path_length);

    /* 229 label characters carry at most 143 bytes, far below the path buffer. */
    size_t length = 0;
    unsigned bits = 0, waiting = 0;
    for (size_t i = 0; i < labels; i++) {
        char c = lowered[i];
        unsigned value;
        /* Dots are skipped wherever they stand; one in the wrong place shows up in the comparison
           at the end. */
        if (c == '.')
            continue;
        if (c >= 'a' && c <= 'z')
            value = (unsigned)(c - 'a');
        else if (c >= '2' && c <= '7')
            value = (unsigned)(c - '2') + 26u;
        else
            return refuse(pipe, path, path_length);
        bits = (bits << 5) | value;
        waiting += 5;
        if (waiting >= 8) {
            waiting -= 8;
            unsigned char byte = (unsigned char)(bits >> waiting);
            bits &= (1u << waiting) - 1u;
            /* The length test keeps the last byte of the path buffer for the NUL. */
            if (!is_path_byte(byte) || length == TOVELSSH_SOCKET_PATH_SIZE - 1)
                return refuse(pipe, path, path_length);
            path[length++] = (char)byte;
        }
    }
    path[length] = '\0';

    const unsigned char *bytes = (const unsigned char *)path;
    char again[TOVELSSH_SOCKET_HOST_SIZE];
    size_t again_length = 0;
    if (is_pipe) {
        if (length < PIPE_PATH_MIN || length > PIPE_PATH_MAX ||
            memcmp(path, pipe_prefix, PIPE_PREFIX_LENGTH) != 0)
            return refuse(pipe, path, path_length);
        for (size_t i = PIPE_PREFIX_LENGTH; i < length; i++) {
            if (!is_pipe_name_byte(bytes[i]))
                return refuse(pipe, path, path_length);
        }
        /* 110 bytes take 176 characters and 3 dots, well within a host name. */
        again_length = write_host(bytes, length, pipe_suffix, again);
    } else if (!tovelssh_unix_socket_host_name(path, length, again, &again_length)) {
        return refuse(pipe, path, path_length);
    }
    /* Catches what decoding passed over, such as misplaced dots and non-zero padding. "f5" also
       decodes to "/", with 01 left over, but encodes again as "f4" and is refused. The lengths are
       compared first, so the memcmp stays within both names, and the suffix has already been
       matched. */
    if (again_length != host_length || memcmp(again, lowered, labels) != 0)
        return refuse(pipe, path, path_length);
    *pipe = is_pipe ? 1 : 0;
    *path_length = length;
    return true;
}
