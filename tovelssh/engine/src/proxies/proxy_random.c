/* Random hexadecimal identifiers: proxy credentials and install identifiers. */
#include <stdlib.h>

#include "crypto/crypto_util.h"
#include "proxy_target.h"

/* Fills a stack chunk with random bytes, turns each byte into two hexadecimal characters of a heap
   text that the caller comes to own, and repeats until count bytes are done, wiping the chunk once
   drawing ends. */
char *tovelsshpriv_random_hex(int64_t count, int *error)
{
    static const char digits[] = "0123456789abcdef";
    if (error != NULL)
        *error = 0;
    if (count < 1 || count > 4294967295LL) {
        if (error != NULL)
            *error = 22;
        return NULL;
    }
    size_t bytes = (size_t)count;
    char *text = malloc(2 * bytes + 1);
    if (text == NULL) {
        if (error != NULL)
            *error = 12;
        return NULL;
    }
    unsigned char chunk[4096];
    for (size_t done = 0; done < bytes;) {
        size_t n = bytes - done < sizeof chunk ? bytes - done : sizeof chunk;
        if (tovelsshpriv_random(chunk, n) != 0) {
            tovelsshpriv_wipe(chunk, sizeof chunk);
            tovelsshpriv_wipe_free(text, 2 * bytes + 1);
            if (error != NULL)
                *error = 5;
            return NULL;
        }
        for (size_t i = 0; i < n; i++) {
            /* The high nibble goes first: byte 0x3A at position 0 gives '3' in text[0] and 'a' in
               text[1]. */
            text[2 * (done + i)] = digits[chunk[i] >> 4];
            text[2 * (done + i) + 1] = digits[chunk[i] & 15];
        }
        done += n;
    }
    tovelsshpriv_wipe(chunk, sizeof chunk);
    text[2 * bytes] = '\0';
    return text;
}
