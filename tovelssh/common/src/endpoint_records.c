/*
 * Endpoint registration records. Every input here comes from files that other
 * accounts wrote (or from a server), so each length is checked before it is
 * used and a snapshot is taken only when all of it is sound.
 */
#include "tovelssh/endpoint_records.h"

#include <stdlib.h>
#include <string.h>

/* Reads, writes, compares and copies endpoints of kind unix, pipe or tcp, and derives and checks
   the icon files that belong to them. A snapshot passes through parse_pairs, parse_file and
   collect into a growing array, merge marks the survivors there, and copy_records puts them into
   one allocated block. Until that copy, texts are pointer and length pairs into the snapshot, so
   the snapshot must stay unchanged while parsing runs. parse_endpoint holds the address grammar
   for both reading and writing: a freshly built line is parsed again before it is returned. Icon
   names are the SHA-256 of such a line, so its exact bytes decide which file an endpoint gets. */
static const char header_line[] = "tovelssh-endpoints-v2";
/* Kept in lower case because parse_endpoint lowers just the input side of the comparison. The nine
   characters are two backslashes, a dot, a backslash, "pipe" and a backslash; the length constant
   leaves out the terminating NUL and must change with this text. */
static const char pipe_prefix[] = "\\\\.\\pipe\\";
#define PIPE_PREFIX_LENGTH 9u

/* A run of bytes that is not NUL-terminated (it points into a snapshot). */
struct text {
    const char *bytes;
    size_t length;
};

/* One record while a snapshot is parsed; its texts point into the snapshot. */
struct entry {
    struct text kind, address, name, owner, detail;
    uint16_t port;
    /* Index of the entry in the collection, set by collect. merge uses it both to find the
       earliest registration and to address the keep array after sorting. */
    size_t position;
};

/* ---- text rules ---------------------------------------------------------- */

static unsigned char lower_ascii(unsigned char c)
{
    /* Independent of the locale, and bytes from 0x80 up pass unchanged, so lowering never damages
       a UTF-8 sequence or changes a length. */
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

/*
 * Well-formed UTF-8 (shortest form, no surrogates, at most U+10FFFF) without
 * C0 controls, U+007F or C1 controls.
 */
static bool is_clean_text(const char *bytes, size_t length)
{
    const unsigned char *s = (const unsigned char *)bytes;
    size_t i = 0;
    /* Each pass consumes one whole code point. Empty text is accepted, so callers that need
       content test the length themselves. */
    while (i < length) {
        unsigned char b0 = s[i];
        if (b0 < 0x80) {
            if (b0 < 0x20 || b0 == 0x7F)
                return false;
            i++;
            continue;
        }
        size_t n;
        /* Bounds for the second byte. Narrowing these is enough to exclude the bad ranges, since
           later bytes may be anything from 80 to BF. */
        unsigned char low = 0x80, high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = 2;
            /* U+0080 to U+009F are C1 controls: C2 80 to C2 9F. */
            if (b0 == 0xC2)
                low = 0xA0;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = 3;
            /* E0 80 to E0 9F would encode values below U+0800, which have a shorter form. */
            if (b0 == 0xE0)
                low = 0xA0;
            /* ED A0 80 would be U+D800, the first surrogate, so the second byte stops at 9F. */
            if (b0 == 0xED)
                high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = 4;
            /* F0 80 to F0 8F would encode values below U+10000, which fit in three bytes. */
            if (b0 == 0xF0)
                low = 0x90;
            /* F4 8F BF BF is U+10FFFF, the last code point. */
            if (b0 == 0xF4)
                high = 0x8F;
        } else {
            /* Reached by stray continuation bytes (80 to BF), by C0 and C1, which could start only
               overlong forms, and by F5 and above. */
            return false;
        }
        /* Must come before the reads of s[i + 1] and beyond. Written as a subtraction because i is
           below length here, so it cannot wrap. */
        if (length - i < n)
            return false;
        if (s[i + 1] < low || s[i + 1] > high)
            return false;
        for (size_t k = 2; k < n; k++) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return false;
        }
        i += n;
    }
    return true;
}

/* Exact bytes, with no case folding; merge relies on this to decide whether two registrations
   agree. */
static bool text_equals(struct text a, struct text b)
{
    return a.length == b.length && memcmp(a.bytes, b.bytes, a.length) == 0;
}

static bool text_is(struct text a, const char *literal)
{
    return a.length == strlen(literal) && memcmp(a.bytes, literal, a.length) == 0;
}

/* Byte order, or byte order after lowering ASCII letters; shorter first on a tie. */
static int compare_bytes(struct text a, struct text b, bool fold_case)
{
    /* Compares the common prefix first, then the lengths: "ab" sorts before "abc", but "b" sorts
       after "abc". Bytes are taken as unsigned so that the order does not depend on the signedness
       of char. */
    size_t n = a.length < b.length ? a.length : b.length;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a.bytes[i], y = (unsigned char)b.bytes[i];
        if (fold_case) {
            x = lower_ascii(x);
            y = lower_ascii(y);
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.length == b.length)
        return 0;
    return a.length < b.length ? -1 : 1;
}

/* ---- address lines ------------------------------------------------------- */

/*
 * Splits an address line into kind, address and port without changing it.
 * The kind runs to the first space; a tcp port follows the last space.
 */
static bool parse_endpoint(const char *line, size_t length, struct text *kind,
                           struct text *address, uint16_t *port)
{
    /* memchr rather than strchr, because a line inside a snapshot is not NUL-terminated. A space
       at the very start gives an empty kind, which matches none of the three below. */
    const char *space = memchr(line, ' ', length);
    if (space == NULL)
        return false;
    kind->bytes = line;
    kind->length = (size_t)(space - line);
    const char *rest = space + 1;
    size_t rest_length = length - kind->length - 1;

    /* The whole rest is the path, so spaces inside it belong to the address. Just the leading
       slash is required. */
    if (text_is(*kind, "unix")) {
        if (rest_length == 0 || rest[0] != '/')
            return false;
        address->bytes = rest;
        address->length = rest_length;
        *port = 0;
        return true;
    }
    if (text_is(*kind, "pipe")) {
        /* "Less or equal" rather than "less": at least one character must follow the prefix. */
        if (rest_length <= PIPE_PREFIX_LENGTH)
            return false;
        for (size_t i = 0; i < PIPE_PREFIX_LENGTH; i++) {
            if (lower_ascii((unsigned char)rest[i]) != (unsigned char)pipe_prefix[i])
                return false;
        }
        address->bytes = rest;
        address->length = rest_length;
        *port = 0;
        return true;
    }
    if (text_is(*kind, "tcp")) {
        /* Scans back to just after the last space. For "tcp myhost 8022" the rest is "myhost
           8022", last becomes 7, host_length is 6 and digits_length is 4. With no space at all it
           reaches 0 and the line is refused. */
        size_t last = rest_length;
        while (last > 0 && rest[last - 1] != ' ')
            last--;
        if (last == 0)
            return false;
        size_t host_length = last - 1;
        const char *digits = rest + last;
        size_t digits_length = rest_length - last;
        if (host_length == 0 || digits_length == 0)
            return false;
        /* Signs and blanks are refused, but leading zeros are accepted: "0022" gives 22. Code that
           needs one spelling per endpoint should use tovelsshpriv_endpoint_record_line, which
           writes the port without them. */
        unsigned long value = 0;
        for (size_t i = 0; i < digits_length; i++) {
            if (digits[i] < '0' || digits[i] > '9')
                return false;
            value = value * 10u + (unsigned long)(digits[i] - '0');
            if (value > 65535u)
                return false; /* also keeps long runs of digits from overflowing */
        }
        if (value == 0)
            return false;
        /* Eight separate characters with no terminating NUL, so sizeof is the exact search length.
           The space keeps a host from holding more than one word. A colon is not listed, so a bare
           IPv6 address such as ::1 passes, while the bracketed form does not. */
        static const char forbidden[8] = {' ', '/', '\\', '?', '#', '@', '[', ']'};
        for (size_t i = 0; i < host_length; i++) {
            if (memchr(forbidden, rest[i], sizeof forbidden) != NULL)
                return false;
        }
        address->bytes = rest;
        address->length = host_length;
        *port = (uint16_t)value;
        return true;
    }
    /* An unknown kind is refused rather than kept, so entries that reach the sorting and comparing
       code have one of the three kinds. */
    return false;
}

/* Splits the line in place: on success kind and address point into the caller's buffer, which must
   be writable and outlive them. Parsing goes through local variables first, so on failure neither
   the line nor the outputs are changed. */
bool tovelsshpriv_endpoint_record_parse(char *line, char **kind, char **address, uint16_t *port)
{
    if (line == NULL || kind == NULL || address == NULL || port == NULL)
        return false;
    size_t length = strlen(line);
    if (length > TOVELSSH_ENDPOINT_LINE_MAX || !is_clean_text(line, length))
        return false;
    struct text k, a;
    uint16_t p;
    if (!parse_endpoint(line, length, &k, &a, &p))
        return false;
    /* Overwrites the space after the kind, which is safe to do only once parsing has finished, as
       parse_endpoint searches for that space. */
    line[k.length] = '\0';
    /* The address ends where the line ends, or at the space before a tcp port. */
    line[(size_t)(a.bytes - line) + a.length] = '\0';
    *kind = line;
    *address = line + (a.bytes - line);
    *port = p;
    return true;
}

/* For input without a terminator. The line buffer needs room for length + 1 bytes and is the
   storage that kind and address point into afterwards. An embedded NUL is refused before the copy,
   since strlen would otherwise see a shorter line than the one received. */
bool tovelsshpriv_endpoint_record_parse_bytes(const uint8_t *bytes, size_t length, char *line,
                                              char **kind, char **address, uint16_t *port)
{
    if (bytes == NULL || line == NULL || length == 0 || length > TOVELSSH_ENDPOINT_LINE_MAX ||
        memchr(bytes, '\0', length) != NULL)
        return false;
    memcpy(line, bytes, length);
    line[length] = '\0';
    return tovelsshpriv_endpoint_record_parse(line, kind, address, port);
}

/* Builds the normal form of an endpoint: tcp and pipe addresses in lower case, unix paths as
   given, since case matters in them. The address needs no terminator. The result comes from malloc
   and the caller frees it; NULL covers bad arguments, a refused address and lack of memory alike,
   and line_length is written on success only. */
char *tovelsshpriv_endpoint_record_line(const char *kind, const char *address,
                                        size_t address_length, uint16_t port,
                                        size_t *line_length)
{
    if (kind == NULL || address == NULL || address_length == 0 ||
        address_length > TOVELSSH_ENDPOINT_LINE_MAX || memchr(address, '\0', address_length) != NULL)
        return NULL;
    /* Chosen together with the port rule of each kind: tcp needs a port other than 0, the other
       two need exactly 0. */
    bool lower;
    if (strcmp(kind, "tcp") == 0) {
        if (port == 0)
            return NULL;
        lower = true;
    } else if (strcmp(kind, "pipe") == 0) {
        if (port != 0)
            return NULL;
        lower = true;
    } else if (strcmp(kind, "unix") == 0) {
        if (port != 0)
            return NULL;
        lower = false;
    } else {
        return NULL;
    }

#if defined(_WIN32)
    /* Windows servers name their loopback one way, so that an app reached as
     * 127.0.0.1 and as localhost shares one icon file there. */
    if (strcmp(kind, "tcp") == 0) {
        static const char *const loopback[] = {"localhost", "127.0.0.1", "::1"};
        for (size_t i = 0; i < 3; i++) {
            const size_t n = strlen(loopback[i]);
            size_t k = 0;
            while (k < n && k < address_length &&
                   lower_ascii((unsigned char)address[k]) == (unsigned char)loopback[i][k])
                k++;
            /* Both tests are needed for a full match: k == n alone would also accept "localhost2",
               which merely starts with the name. */
            if (k == n && n == address_length) {
                address = "localhost";
                /* Has to match the new address, because it sizes the buffer and is compared with
                   the parsed length further down. */
                address_length = 9;
                break;
            }
        }
    }
#endif
    size_t kind_length = strlen(kind);
    /* kind, space, address, then for tcp a space and at most five digits. */
    size_t capacity = kind_length + 1 + address_length + 7;
    /* The 7 covers a space, five digits and the NUL. The address length was limited above, so the
       sum stays small. "tcp myhost 8022" needs 16 bytes and gets 3 + 1 + 6 + 7 = 17. */
    char *line = malloc(capacity);
    if (line == NULL)
        return NULL;
    size_t n = 0;
    memcpy(line, kind, kind_length);
    n += kind_length;
    line[n++] = ' ';
    for (size_t i = 0; i < address_length; i++)
        line[n++] = lower ? (char)lower_ascii((unsigned char)address[i]) : address[i];
    if (port != 0) {
        /* Digits come out lowest first and are then written backwards: 8022 is stored as 2, 2, 0,
           8. Five places suffice because a uint16_t ends at 65535. */
        char digits[5];
        size_t d = 0;
        unsigned value = port;
        do {
            digits[d++] = (char)('0' + value % 10u);
            value /= 10u;
        } while (value != 0);
        line[n++] = ' ';
        while (d > 0)
            line[n++] = digits[--d];
    }
    line[n] = '\0';

    struct text k, a;
    uint16_t p;
    /* Reads the finished line back. This is where the leading slash, the pipe prefix, the
       forbidden host characters and the UTF-8 rules are applied to the caller's address, so the
       writer cannot produce a line that the parser refuses or understands differently. */
    if (n > TOVELSSH_ENDPOINT_LINE_MAX || !is_clean_text(line, n) ||
        !parse_endpoint(line, n, &k, &a, &p) || p != port || a.length != address_length) {
        free(line);
        return NULL;
    }
    if (line_length != NULL)
        *line_length = n;
    return line;
}

/* ---- record blocks -------------------------------------------------------- */

static bool add_size(size_t *total, size_t more)
{
    /* Tests before adding, as an unsigned sum would wrap silently. On false the total is
       unchanged. */
    if (more > SIZE_MAX - *total)
        return false;
    *total += more;
    return true;
}

/* Copies one string with its NUL, points the field at it and returns the place for the next one.
   The caller must have counted length + 1 bytes for it. */
static char *put_text(char *out, const char *bytes, size_t length, char **field)
{
    memcpy(out, bytes, length);
    out[length] = '\0';
    *field = out;
    return out + length + 1;
}

static struct text text_of(const char *s)
{
    struct text t = {s, strlen(s)};
    return t;
}

/*
 * Builds one block from parser entries (entries != NULL) or from records,
 * taking only those whose keep flag is set (keep may be NULL for all).
 */
static TovelSSHEndpointRecord *copy_records(const struct entry *entries,
                                            const TovelSSHEndpointRecord *records,
                                            const bool *keep, size_t count)
{
    size_t kept = 0;
    /* Starts at 1 for the closing NUL written after the last string. It also keeps the allocation
       above zero bytes when no record is kept, so that a NULL result means failure and not an
       empty list. */
    size_t size = 1;
    for (size_t i = 0; i < count; i++) {
        if (keep != NULL && !keep[i])
            continue;
        struct text t[5];
        if (entries != NULL) {
            t[0] = entries[i].kind;
            t[1] = entries[i].address;
            t[2] = entries[i].name;
            t[3] = entries[i].owner;
            t[4] = entries[i].detail;
        } else {
            const TovelSSHEndpointRecord *r = &records[i];
            if (r->kind == NULL || r->address == NULL || r->name == NULL || r->owner == NULL ||
                r->detail == NULL)
                return NULL;
            t[0] = text_of(r->kind);
            t[1] = text_of(r->address);
            t[2] = text_of(r->name);
            t[3] = text_of(r->owner);
            t[4] = text_of(r->detail);
        }
        /* Each string costs its length plus a terminator, so a record adds its five lengths plus
           5. */
        for (size_t f = 0; f < 5; f++) {
            if (!add_size(&size, t[f].length) || !add_size(&size, 1))
                return NULL;
        }
        kept++;
    }
    /* Division keeps the test itself from overflowing; once it passes, array_size + size fits in a
       size_t. */
    if (kept > (SIZE_MAX - size) / sizeof(TovelSSHEndpointRecord))
        return NULL;
    size_t array_size = kept * sizeof(TovelSSHEndpointRecord);
    /* The record array comes first, where malloc's alignment suits it, and the strings follow,
       needing none. Since the fields point into the same block, one free releases everything, and
       a field must not be freed by itself. */
    char *block = malloc(array_size + size);
    if (block == NULL)
        return NULL;

    TovelSSHEndpointRecord *out = (TovelSSHEndpointRecord *)(void *)block;
    char *strings = block + array_size;
    size_t o = 0;
    /* Must select the same records and lengths as the first pass, because the block was sized from
       that pass and nothing is checked again here. */
    for (size_t i = 0; i < count; i++) {
        if (keep != NULL && !keep[i])
            continue;
        TovelSSHEndpointRecord *r = &out[o++];
        if (entries != NULL) {
            const struct entry *e = &entries[i];
            strings = put_text(strings, e->kind.bytes, e->kind.length, &r->kind);
            strings = put_text(strings, e->address.bytes, e->address.length, &r->address);
            strings = put_text(strings, e->name.bytes, e->name.length, &r->name);
            strings = put_text(strings, e->owner.bytes, e->owner.length, &r->owner);
            strings = put_text(strings, e->detail.bytes, e->detail.length, &r->detail);
            r->port = e->port;
        } else {
            const TovelSSHEndpointRecord *s = &records[i];
            strings = put_text(strings, s->kind, strlen(s->kind), &r->kind);
            strings = put_text(strings, s->address, strlen(s->address), &r->address);
            strings = put_text(strings, s->name, strlen(s->name), &r->name);
            strings = put_text(strings, s->owner, strlen(s->owner), &r->owner);
            strings = put_text(strings, s->detail, strlen(s->detail), &r->detail);
            r->port = s->port;
        }
    }
    *strings = '\0';
    return out;
}

/* Makes a deep copy that shares no strings with its source. A count of 0 still gives a block to
   free; NULL means a missing array, a record with a NULL string, or no memory. */
TovelSSHEndpointRecord *tovelssh_endpoint_records_copy(const TovelSSHEndpointRecord *records,
                                                       size_t count)
{
    if (count != 0 && records == NULL)
        return NULL;
    return copy_records(NULL, records, NULL, count);
}

/* Linear search that returns the first match as a pointer into the caller's array, so it is valid
   only as long as that array. Kinds must match exactly. */
const TovelSSHEndpointRecord *tovelssh_endpoint_records_find(const TovelSSHEndpointRecord *records,
                                                             size_t count, const char *kind,
                                                             const char *address, uint16_t port)
{
    if (records == NULL || count == 0 || kind == NULL || address == NULL)
        return NULL;
    /* Unix paths compare byte for byte, while pipe and tcp addresses ignore ASCII case, as
       endpoint_compare does. The two must stay alike, or a lookup would treat as different what
       merge treated as one endpoint. */
    bool fold_case = strcmp(kind, "unix") != 0;
    struct text wanted = text_of(address);
    for (size_t i = 0; i < count; i++) {
        const TovelSSHEndpointRecord *r = &records[i];
        if (r->kind == NULL || r->address == NULL)
            continue;
        if (strcmp(r->kind, kind) == 0 && r->port == port &&
            compare_bytes(text_of(r->address), wanted, fold_case) == 0)
            return r;
    }
    return NULL;
}

/* ---- snapshots ------------------------------------------------------------ */

static int endpoint_compare(const struct entry *a, const struct entry *b)
{
    int c = compare_bytes(a->kind, b->kind, false);
    if (c != 0)
        return c;
    if (a->port != b->port)
        return a->port < b->port ? -1 : 1;
    /* Reached with equal kinds only, so looking at the kind of one side decides the folding for
       both and the order stays consistent for qsort. */
    return compare_bytes(a->address, b->address, !text_is(a->kind, "unix"));
}

static int record_order(const void *x, const void *y)
{
    const struct entry *a = *(const struct entry *const *)x;
    const struct entry *b = *(const struct entry *const *)y;
    int c = endpoint_compare(a, b);
    if (c != 0)
        return c;
    /* qsort gives no promise about the order of equal elements. The position breaks the tie, so
       the earliest registration stands first in its run. */
    return a->position < b->position ? -1 : (a->position > b->position ? 1 : 0);
}

/* Takes the next line of [*at, end); false when no line end follows it. */
static bool cut_line(const char **at, const char *end, struct text *line)
{
    const char *lf = memchr(*at, '\n', (size_t)(end - *at));
    const char *stop = lf != NULL ? lf : end;
    line->bytes = *at;
    line->length = (size_t)(stop - *at);
    /* Drops one carriage return, so files with CRLF line ends read the same. Another one before it
       would stay in the text and be refused as a control character. */
    if (line->length > 0 && line->bytes[line->length - 1] == '\r')
        line->length--;
    *at = lf != NULL ? lf + 1 : end;
    return lf != NULL;
}

/* Start it zeroed and free entries after use, also when parsing failed. The entries with index
   below count are filled, and entries[i].position equals i. */
struct collection {
    struct entry *entries;
    size_t count;
    size_t capacity;
};

static bool collect(struct collection *c, const struct entry *e)
{
    /* Going over the limit fails the whole snapshot rather than dropping the surplus. */
    if (c->count == TOVELSSH_ENDPOINT_RECORDS_MAX)
        return false;
    if (c->count == c->capacity) {
        size_t capacity = c->capacity == 0 ? 16 : c->capacity * 2;
        /* The result goes to a separate variable because a failed realloc leaves the old array
           allocated; c->entries still holds it for the caller to free. Capacity grows 16, 32, 64
           and so on. Growth may move the array, so pointers to entries may be taken only after
           collecting ends. */
        struct entry *grown = realloc(c->entries, capacity * sizeof(struct entry));
        if (grown == NULL)
            return false;
        c->entries = grown;
        c->capacity = capacity;
    }
    c->entries[c->count] = *e;
    c->entries[c->count].position = c->count;
    c->count++;
    return true;
}

/* Parses one registration file of an owner into the collection. */
static bool parse_file(struct collection *c, struct text owner, const char *content, size_t length)
{
    const char *at = content, *end = content + length;
    struct text line;
    /* The header is followed by groups of three lines: address, name, detail. The texts are stored
       by reference, so content must outlive the collection. */
    bool more = cut_line(&at, end, &line);
    if (!text_is(line, header_line))
        return false;
    /* A header without a line end is a file with no registrations, which is valid. */
    if (!more)
        return true;
    while (at < end) {
        struct text address_line, name, detail;
        /* Reaching the end here means that no name line follows, so a group cut short fails the
           file. */
        if (!cut_line(&at, end, &address_line) || at == end)
            return false;
        if (!cut_line(&at, end, &name) || at == end)
            return false;
        /* The result is ignored on purpose, since the last line of a file may lack its line end.
           Detail must have content, whereas an empty name line is accepted. */
        cut_line(&at, end, &detail);
        if (detail.length == 0)
            return false;
        if (address_line.length > TOVELSSH_ENDPOINT_LINE_MAX ||
            !is_clean_text(address_line.bytes, address_line.length) ||
            name.length > TOVELSSH_ENDPOINT_TEXT_MAX || !is_clean_text(name.bytes, name.length) ||
            detail.length > TOVELSSH_ENDPOINT_TEXT_MAX ||
            !is_clean_text(detail.bytes, detail.length))
            return false;
        struct entry e;
        memset(&e, 0, sizeof e);
        if (!parse_endpoint(address_line.bytes, address_line.length, &e.kind, &e.address, &e.port))
            return false;
        e.name = name;
        e.owner = owner;
        e.detail = detail;
        if (!collect(c, &e))
            return false;
    }
    return true;
}

/* The snapshot is a run of pairs: owner, NUL, file content, NUL. Both parts must be non-empty and
   terminated, so an owner without a file or a missing last NUL fails the whole snapshot. Splitting
   at NUL also means that no text taken from it contains one. */
static bool parse_pairs(struct collection *c, const char *s, size_t length)
{
    const char *at = s, *end = s + length;
    while (at < end) {
        const char *nul = memchr(at, '\0', (size_t)(end - at));
        if (nul == NULL || nul == at || (size_t)(nul - at) > TOVELSSH_ENDPOINT_TEXT_MAX)
            return false;
        struct text owner = {at, (size_t)(nul - at)};
        if (!is_clean_text(owner.bytes, owner.length))
            return false;
        at = nul + 1;
        nul = memchr(at, '\0', (size_t)(end - at));
        if (nul == NULL || nul == at || (size_t)(nul - at) > TOVELSSH_ENDPOINT_FILE_MAX)
            return false;
        if (!parse_file(c, owner, at, (size_t)(nul - at)))
            return false;
        at = nul + 1;
    }
    return true;
}

/*
 * Registrations of one endpoint survive as the earliest of them only when all
 * agree on name, owner and detail; disagreeing ones remove each other, so no
 * account can take over an endpoint that another one registered.
 */
static bool merge(const struct collection *c, bool *keep)
{
    /* Sorts pointers and leaves the entries in place, so position remains a valid index. At least
       one element is requested so that NULL can only mean lack of memory. */
    const struct entry **order = malloc((c->count ? c->count : 1) * sizeof *order);
    if (order == NULL)
        return false;
    for (size_t i = 0; i < c->count; i++)
        order[i] = &c->entries[i];
    qsort(order, c->count, sizeof *order, record_order);
    size_t run = 0;
    while (run < c->count) {
        size_t next = run + 1;
        bool agree = true;
        /* After sorting, registrations of one endpoint are neighbours. Comparing each with the
           first of the run is enough, because if all equal the first they equal one another. */
        while (next < c->count && endpoint_compare(order[run], order[next]) == 0) {
            if (!text_equals(order[run]->name, order[next]->name) ||
                !text_equals(order[run]->owner, order[next]->owner) ||
                !text_equals(order[run]->detail, order[next]->detail))
                agree = false;
            next++;
        }
        for (size_t i = run; i < next; i++)
            keep[order[i]->position] = agree && i == run;
        run = next;
    }
    free(order);
    return true;
}

bool tovelsshpriv_endpoint_names_parse(const uint8_t *snapshot, size_t length,
                                       TovelSSHEndpointRecord **records, size_t *count)
{
    /* The outputs are cleared before the other checks, so a failure after this point leaves NULL
       and 0. Success with no records still gives a non-NULL block that the caller must free. */
    if (records == NULL || count == NULL)
        return false;
    *records = NULL;
    *count = 0;
    if (length > TOVELSSH_ENDPOINT_SNAPSHOT_MAX || (snapshot == NULL && length != 0))
        return false;

    struct collection c = {NULL, 0, 0};
    bool *keep = NULL;
    TovelSSHEndpointRecord *block = NULL;
    if (length == 0 || parse_pairs(&c, (const char *)snapshot, length)) {
        keep = malloc(c.count ? c.count : 1);
        /* copy_records walks the entries by index, so the result follows the order of the snapshot
           and not the sorted order used inside merge. */
        if (keep != NULL && merge(&c, keep))
            block = copy_records(c.entries, NULL, keep, c.count);
    }
    size_t kept = 0;
    if (block != NULL) {
        for (size_t i = 0; i < c.count; i++)
            kept += keep[i] ? 1u : 0u;
    }
    /* Runs on success and failure alike. The flags were counted just before, and the block holds
       its own copies of the strings, so neither array is needed any more. */
    free(keep);
    free(c.entries);
    if (block == NULL)
        return false;
    *records = block;
    *count = kept;
    return true;
}

/* ---- endpoint icons ------------------------------------------------------- */

static uint32_t read_be32(const uint8_t *p)
{
    /* The casts come before the shifts, because a byte of 0x80 or more shifted left by 24 as an
       int would overflow. */
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* CRC-32 of PNG chunks (reflected polynomial 0xEDB88320), four bits at a time. */
static uint32_t png_crc(const uint8_t *data, size_t length)
{
    static const uint32_t nibble[16] = {
        0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u,
        0x4DB26158u, 0x5005713Cu, 0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu,
        0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu,
    };
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        /* The byte goes in at the low end because the polynomial is reflected, so the low four
           bits are looked up first and the high four second. */
        crc ^= data[i];
        crc = (crc >> 4) ^ nibble[crc & 15u];
        crc = (crc >> 4) ^ nibble[crc & 15u];
    }
    return crc ^ 0xFFFFFFFFu;
}

static bool is_chunk_letter(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/* Walks the chunks and checks the structure: signature, lengths, checksums, IHDR first and just
   once, at least one IDAT, and an empty IEND as the last bytes. Compressed image data is not
   unpacked, and other chunk types pass if their letters and checksum are right. */
bool tovelssh_endpoint_icon_is_valid(const uint8_t *data, size_t length)
{
    static const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    /* 20 is the signature plus the 12 bytes that even an empty chunk takes: length, type and CRC,
       four each. The length test also has to precede the comparison with the signature. */
    if (data == NULL || length < 20 || length > TOVELSSH_ENDPOINT_ICON_MAX ||
        memcmp(data, signature, sizeof signature) != 0)
        return false;
    size_t at = 8;
    bool first = true, image_data = false;
    for (;;) {
        size_t left = length - at;
        if (left < 12)
            return false;
        uint32_t data_length = read_be32(data + at);
        /* Compared with what is left, instead of adding to an offset, so a length such as
           0xFFFFFFFF cannot wrap. The reads of type, data and CRC below depend on it. */
        if (data_length > left - 12)
            return false;
        const uint8_t *type = data + at + 4;
        for (size_t i = 0; i < 4; i++) {
            if (!is_chunk_letter(type[i]))
                return false;
        }
        /* The checksum covers the type and the data but not the length field, hence 4 +
           data_length bytes from type. */
        if (png_crc(type, 4u + (size_t)data_length) != read_be32(type + 4 + data_length))
            return false;
        size_t chunk_end = at + 12u + (size_t)data_length;
        if (first) {
            if (memcmp(type, "IHDR", 4) != 0 || data_length != 13)
                return false;
            /* Width and height are the first eight of the 13 data bytes, and type + 4 is where the
               data starts. */
            uint32_t width = read_be32(type + 4), height = read_be32(type + 8);
            if (width < 1 || width > TOVELSSH_ENDPOINT_ICON_SIDE_MAX || height < 1 ||
                height > TOVELSSH_ENDPOINT_ICON_SIDE_MAX)
                return false;
            first = false;
        } else if (memcmp(type, "IHDR", 4) == 0) {
            return false;
        } else if (memcmp(type, "IDAT", 4) == 0) {
            image_data = true;
        } else if (memcmp(type, "IEND", 4) == 0) {
            /* The end of the chunk must be the end of the input, so bytes appended after the image
               make it invalid. */
            return data_length == 0 && image_data && chunk_end == length;
        }
        if (length - chunk_end < 12)
            return false;
        at = chunk_end;
    }
}

/* ---- SHA-256 and icon names ---------------------------------------------- */

static const uint32_t sha256_k[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u,
};

struct sha256 {
    uint32_t state[8];
    uint8_t block[64];
    /* Bytes waiting in block. It is below 64 between calls, since a full block is processed at
       once, while total counts all bytes fed in, padding included. */
    size_t used;
    uint64_t total;
};

static uint32_t rotr(uint32_t x, unsigned n)
{
    /* n must be from 1 to 31; with 0 the left shift would be by 32, which is undefined for a
       32-bit value. */
    return (x >> n) | (x << (32u - n));
}

static void sha256_block(uint32_t state[8], const uint8_t block[64])
{
    uint32_t w[64];
    for (size_t i = 0; i < 16; i++)
        w[i] = read_be32(block + 4 * i);
    /* Extends the 16 big-endian input words to 64. Sums here and in the rounds rely on uint32_t
       wrapping modulo 2^32. */
    for (size_t i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      sha256_k[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

static void sha256_update(struct sha256 *h, const uint8_t *data, size_t length)
{
    h->total += length;
    while (length > 0) {
        /* used is below 64 here, so at least one byte is taken in each pass and the loop ends. */
        size_t take = 64u - h->used;
        if (take > length)
            take = length;
        memcpy(h->block + h->used, data, take);
        h->used += take;
        data += take;
        length -= take;
        if (h->used == 64) {
            sha256_block(h->state, h->block);
            h->used = 0;
        }
    }
}

void tovelsshpriv_endpoint_sha256(const void *data, size_t length, uint8_t digest[32])
{
    struct sha256 h = {
        {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu,
         0x1f83d9abu, 0x5be0cd19u},
        {0},
        0,
        0,
    };
    /* Skipping the call lets data be NULL when the length is 0. */
    if (length > 0)
        sha256_update(&h, data, length);
    /* Has to be saved before padding, because the updates below raise total too. */
    uint64_t bits = h.total * 8u;
    static const uint8_t pad_start = 0x80;
    static const uint8_t zeros[64] = {0};
    sha256_update(&h, &pad_start, 1);
    /* Fills up to byte 56, leaving 8 for the length. A 3-byte message has used = 4 after the 0x80
       byte and gets 52 zeros. A 60-byte one has used = 61, so 120 - 61 = 59 zeros finish this
       block and fill 56 bytes of the next. The most ever needed is 63, within the array. */
    sha256_update(&h, zeros, (h.used <= 56 ? 56u : 120u) - h.used);
    uint8_t length_bytes[8];
    for (size_t i = 0; i < 8; i++)
        length_bytes[i] = (uint8_t)(bits >> (56u - 8u * i));
    sha256_update(&h, length_bytes, 8);
    for (size_t i = 0; i < 8; i++) {
        digest[4 * i] = (uint8_t)(h.state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(h.state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(h.state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)h.state[i];
    }
}

/* Hashes the normal form of the endpoint, so "MyHost" and "myhost" on the same tcp port share a
   name. Changing how that line is written would change the names and leave existing icon files
   unfound. On failure the buffer is not touched. */
bool tovelssh_endpoint_icon_file_name(const char *kind, const char *address, size_t address_length,
                                      uint16_t port, char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE])
{
    if (name == NULL)
        return false;
    size_t line_length = 0;
    char *line = tovelsshpriv_endpoint_record_line(kind, address, address_length, port, &line_length);
    if (line == NULL)
        return false;
    uint8_t digest[32];
    tovelsshpriv_endpoint_sha256(line, line_length, digest);
    free(line);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < 32; i++) {
        name[2 * i] = hex[digest[i] >> 4];
        name[2 * i + 1] = hex[digest[i] & 15u];
    }
    /* Five bytes include the NUL, so the name takes 64 + 5 = 69 bytes in all. */
    memcpy(name + 64, ".png", 5);
    return true;
}
