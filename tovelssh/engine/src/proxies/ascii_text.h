/* ASCII case folding for protocol text (header names, host names, tokens).
 * Locale-independent on purpose: protocol text must not fold differently on
 * a machine with another locale. */
#ifndef TOVELSSH_ASCII_TEXT_H
#define TOVELSSH_ASCII_TEXT_H

#include <stdbool.h>
#include <stddef.h>
#include <string.h>

static inline char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* The first `length` bytes of a and b are equal apart from ASCII case. */
static inline bool ascii_equal_n(const char *a, const char *b, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

/* a (a_length bytes) equals the literal apart from ASCII case. */
static inline bool ascii_equals(const char *a, size_t a_length, const char *literal)
{
    return a_length == strlen(literal) && ascii_equal_n(a, literal, a_length);
}

#endif
