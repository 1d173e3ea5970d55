/* The one bounded buffer API for SSH wire data. A reader walks a borrowed byte
 * range; each getter checks what remains before any arithmetic, returns 0 or a
 * negative LIBSSH2_ERROR_* code and leaves the reader where it was on failure.
 * A writer builds a message in memory that grows up to a limit (or in a fixed
 * caller buffer); its first failure sticks, and its memory is wiped whenever it
 * is moved or released, since messages carry passwords and signatures. */
#ifndef TOVELSSH_WIRE_BUFFER_H
#define TOVELSSH_WIRE_BUFFER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest string a reader accepts: nothing on the SSH wire is longer. */
#define TOVELSSH_WIRE_MAX_STRING (16u * 1024u * 1024u)

typedef struct TovelSSHWireReader {
    const unsigned char *data;
    size_t length;
    size_t offset;
} TovelSSHWireReader;

void tovelsshpriv_wire_reader_init(TovelSSHWireReader *reader, const void *data, size_t length);
size_t tovelsshpriv_wire_remaining(const TovelSSHWireReader *reader);
/* Pointer to the next unread byte. */
const unsigned char *tovelsshpriv_wire_position(const TovelSSHWireReader *reader);

/* Getters: 0, or LIBSSH2_ERROR_BUFFER_TOO_SMALL when the data runs out, or
 * LIBSSH2_ERROR_PROTO when what is there is malformed. */
int tovelsshpriv_wire_get_u8(TovelSSHWireReader *reader, uint8_t *value);
int tovelsshpriv_wire_get_bool(TovelSSHWireReader *reader, bool *value); /* any non-zero byte is true */
int tovelsshpriv_wire_get_u32(TovelSSHWireReader *reader, uint32_t *value);
int tovelsshpriv_wire_get_u64(TovelSSHWireReader *reader, uint64_t *value);
/* count raw bytes; *data points into the reader's range. */
int tovelsshpriv_wire_get_bytes(TovelSSHWireReader *reader, size_t count, const unsigned char **data);
int tovelsshpriv_wire_skip(TovelSSHWireReader *reader, size_t count);
/* string: u32 length and the bytes; *data points into the reader's range. */
int tovelsshpriv_wire_get_string(TovelSSHWireReader *reader, const unsigned char **data, size_t *length);
/* A string that must equal the given text exactly (LIBSSH2_ERROR_PROTO otherwise). */
int tovelsshpriv_wire_expect_string(TovelSSHWireReader *reader, const char *text);
/* mpint of a non-negative number: a negative one is LIBSSH2_ERROR_PROTO; the
 * magnitude is returned big-endian without leading zero bytes (length 0 for 0). */
int tovelsshpriv_wire_get_mpint(TovelSSHWireReader *reader, const unsigned char **magnitude, size_t *length);
/* name-list: a string of printable ASCII without NUL (LIBSSH2_ERROR_PROTO otherwise). */
int tovelsshpriv_wire_get_name_list(TovelSSHWireReader *reader, const char **list, size_t *length);

/* Position of the entry of a comma-separated list that equals name exactly,
 * or -1; an empty name or one longer than the list finds nothing. */
long tovelsshpriv_name_list_find(const char *list, size_t list_length, const char *name, size_t name_length);

typedef struct TovelSSHWireWriter {
    unsigned char *data;
    size_t length;
    size_t capacity;
    size_t limit;  /* the message may not grow beyond this */
    int error;     /* first failure, 0 while none */
    bool fixed;    /* data is the caller's buffer and never reallocated or freed */
} TovelSSHWireWriter;

/* A growing writer whose message may reach limit bytes. */
void tovelsshpriv_wire_writer_init(TovelSSHWireWriter *writer, size_t limit);
/* A writer into the caller's buffer of capacity bytes. */
void tovelsshpriv_wire_writer_init_fixed(TovelSSHWireWriter *writer, void *buffer, size_t capacity);
/* Wipes and frees the message of a growing writer; clears the record. */
void tovelsshpriv_wire_writer_free(TovelSSHWireWriter *writer);
/* Hands the message (malloc'd, exactly length bytes used) to the caller, who
 * wipes and frees it; the writer is cleared. NULL when the writer failed or
 * is fixed. A writer that wrote nothing still returns an allocation. */
unsigned char *tovelsshpriv_wire_writer_take(TovelSSHWireWriter *writer, size_t *length);

/* Setters: 0, LIBSSH2_ERROR_ALLOC or LIBSSH2_ERROR_OUT_OF_BOUNDARY (limit or
 * fixed capacity reached); a writer that has failed refuses further data with
 * its first error. */
int tovelsshpriv_wire_put_u8(TovelSSHWireWriter *writer, uint8_t value);
int tovelsshpriv_wire_put_bool(TovelSSHWireWriter *writer, bool value);
int tovelsshpriv_wire_put_u32(TovelSSHWireWriter *writer, uint32_t value);
int tovelsshpriv_wire_put_u64(TovelSSHWireWriter *writer, uint64_t value);
int tovelsshpriv_wire_put_bytes(TovelSSHWireWriter *writer, const void *data, size_t length);
int tovelsshpriv_wire_put_string(TovelSSHWireWriter *writer, const void *data, size_t length);
int tovelsshpriv_wire_put_cstring(TovelSSHWireWriter *writer, const char *text);
/* mpint of the non-negative number whose big-endian magnitude is given
 * (leading zero bytes are dropped; a zero byte is put in front of a top bit). */
int tovelsshpriv_wire_put_mpint(TovelSSHWireWriter *writer, const void *magnitude, size_t length);
/* Reserves count bytes at the end and returns where they start, or NULL. */
unsigned char *tovelsshpriv_wire_put_space(TovelSSHWireWriter *writer, size_t count);

/* Big-endian helpers for fixed layouts. */
uint32_t tovelsshpriv_load_u32(const unsigned char *p);
void tovelsshpriv_store_u32(unsigned char *p, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
