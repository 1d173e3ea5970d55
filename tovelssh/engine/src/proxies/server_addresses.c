/* Reading the server's list of its own addresses. The text comes from the
 * server; it only ever adds addresses to guard, so a line it cannot read is
 * skipped, never a reason to guard less. */
#include "server_addresses.h"
#include "proxy_target.h"

#include <string.h>

/* Builds one shell script whose parts append to the same output. In fib_trie the address stands on
   a "|-- " line and its kind on a later line, so p holds the last address until "/32 host LOCAL"
   marks it as the machine's own. Failing parts stay silent and the final exit 0 keeps the status
   clean, so a server without these tables still answers. */
const char tovelsshpriv_server_addresses_command[] =
    "{ p=; while read -r a b c; do case \"$a $b $c\" in '|-- '*) p=$b;; '/32 host LOCAL') echo \"inet $p\";; "
    "esac; done < /proc/net/fib_trie; "
    "while read -r a b; do echo \"inet6 $a\"; done < /proc/net/if_inet6; "
    "ip -o addr show || ifconfig -a; } 2>/dev/null; exit 0";

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* One address word: false when it is none. */
static bool read_address(const char *word, size_t length, bool ipv6, uint8_t out[16])
{
    if (length >= 5 && memcmp(word, "addr:", 5) == 0) {
        word += 5;
        length -= 5;
    }
    for (size_t i = 0; i < length; i++) {
        if (word[i] == '/' || word[i] == '%') {
            length = i;
            break;
        }
    }
    if (!ipv6) {
        uint8_t quad[4];
        if (!tovelsshpriv_ipv4_parse(word, length, quad))
            return false;
        tovelsshpriv_ipv4_mapped(quad, out);
        return true;
    }
    /* The kernel's IPv6 table has no colons: "fe80" and 28 more digits give 0xfe, 0x80 and so on,
       two digits a byte. */
    if (length == 32) {
        for (size_t i = 0; i < 16; i++) {
            int high = hex_digit(word[2 * i]), low = hex_digit(word[2 * i + 1]);
            if (high < 0 || low < 0)
                return false;
            out[i] = (uint8_t)(high << 4 | low);
        }
        return true;
    }
    return tovelsshpriv_ipv6_parse(word, length, out);
}

size_t tovelsshpriv_server_addresses_parse(const char *text, size_t length, uint8_t (*out)[16],
                                           size_t capacity)
{
    if (text == NULL || out == NULL)
        return 0;
    size_t count = 0;
    size_t at = 0;
    /* The previous word, when it was "inet" (4) or "inet6" (6). */
    int previous = 0;
    while (at < length) {
        while (at < length && is_space(text[at]))
            at++;
        size_t start = at;
        while (at < length && !is_space(text[at]))
            at++;
        size_t word = at - start;
        if (word == 0)
            break;
        uint8_t address[16];
        if (previous != 0 && read_address(text + start, word, previous == 6, address)) {
            bool seen = false;
            for (size_t i = 0; i < count && !seen; i++)
                seen = memcmp(out[i], address, 16) == 0;
            if (!seen) {
                /* Checked after the search for duplicates, so a full list still accepts repeats
                   and fails only on one more distinct address. */
                if (count == capacity)
                    return SIZE_MAX;
                memcpy(out[count++], address, 16);
            }
        }
        if (word == 4 && memcmp(text + start, "inet", 4) == 0)
            previous = 4;
        else if (word == 5 && memcmp(text + start, "inet6", 5) == 0)
            previous = 6;
        else
            previous = 0;
    }
    return count;
}
