/*
 * Endpoint registration records: the parser and merger of endpoint
 * snapshots, the canonical record line, the endpoint icon check and the icon
 * file name. Shared by the client programs, the engine and the remote helper;
 * portable C11 with no state, no messages and no outside library.
 *
 * Records are handed out as one allocation (the record array followed by all
 * of its strings), so a single free() releases a whole block.
 */
#ifndef TOVELSSH_ENDPOINT_RECORDS_H
#define TOVELSSH_ENDPOINT_RECORDS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size limits of the registration formats. */
#define TOVELSSH_ENDPOINT_SNAPSHOT_MAX 1048576u /* bytes in one snapshot */
#define TOVELSSH_ENDPOINT_FILE_MAX 65536u       /* bytes in one registration file */
#define TOVELSSH_ENDPOINT_RECORDS_MAX 8192u     /* records in one snapshot */
#define TOVELSSH_ENDPOINT_LINE_MAX 4096u        /* bytes in an address or record line */
#define TOVELSSH_ENDPOINT_TEXT_MAX 256u         /* bytes in an owner, name or detail */
#define TOVELSSH_ENDPOINT_ICON_MAX 65536u       /* bytes in one endpoint icon */
#define TOVELSSH_ENDPOINT_ICON_SIDE_MAX 512u    /* pixels of an icon's width and height */
/* 64 hexadecimal digits, ".png" and the NUL. */
#define TOVELSSH_ENDPOINT_ICON_NAME_SIZE 69u

/* One registered endpoint. Every string is NUL-terminated clean text. */
typedef struct TovelSSHEndpointRecord {
    char *kind;    /* "tcp", "unix" or "pipe" */
    char *address; /* host, socket path or pipe path as registered */
    uint16_t port; /* 1 to 65535 for tcp, 0 otherwise */
    char *name;    /* may be empty */
    char *owner;   /* account that owns the registration directory */
    char *detail;  /* never empty */
} TovelSSHEndpointRecord;

/*
 * Parses a whole snapshot (owner NUL file NUL pairs), merges registrations of
 * one endpoint and returns the survivors in snapshot order as one block. A
 * snapshot is accepted only as a whole; on failure *records is NULL and
 * *count 0. An empty snapshot gives a valid empty block.
 */
bool tovelsshpriv_endpoint_names_parse(const uint8_t *snapshot, size_t length,
                                       TovelSSHEndpointRecord **records, size_t *count);

/* A new block holding copies of the records, or NULL. */
TovelSSHEndpointRecord *tovelssh_endpoint_records_copy(const TovelSSHEndpointRecord *records,
                                                       size_t count);

/*
 * The first record with this kind, port and address (addresses compare
 * exactly for unix, ignoring ASCII letter case otherwise), or NULL.
 */
const TovelSSHEndpointRecord *tovelssh_endpoint_records_find(const TovelSSHEndpointRecord *records,
                                                             size_t count, const char *kind,
                                                             const char *address, uint16_t port);

/*
 * The canonical line of an endpoint ("tcp localhost 8080", "unix /run/a.sock",
 * "pipe \\.\pipe\app"), newly allocated, or NULL when the endpoint is not
 * well-formed. Its length (without the NUL) goes to *line_length when given.
 */
char *tovelsshpriv_endpoint_record_line(const char *kind, const char *address,
                                        size_t address_length, uint16_t port,
                                        size_t *line_length);

/*
 * Splits a NUL-terminated address line in place; on success *kind and
 * *address point into the line.
 */
bool tovelsshpriv_endpoint_record_parse(char *line, char **kind, char **address, uint16_t *port);

/*
 * The same for an address line received as bytes (1 to TOVELSSH_ENDPOINT_LINE_MAX,
 * no NUL): copied into line (TOVELSSH_ENDPOINT_LINE_MAX + 1 bytes) and split there.
 */
bool tovelsshpriv_endpoint_record_parse_bytes(const uint8_t *bytes, size_t length, char *line,
                                              char **kind, char **address, uint16_t *port);

/* True for a PNG of at most 64 KiB and 512 by 512 pixels with sound chunks. */
bool tovelssh_endpoint_icon_is_valid(const uint8_t *data, size_t length);

/* The icon cache file name of an endpoint: hex SHA-256 of its record line + ".png". */
bool tovelssh_endpoint_icon_file_name(const char *kind, const char *address, size_t address_length,
                                      uint16_t port, char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE]);

/* SHA-256 (FIPS 180-4) of a byte string, for callers that name icons themselves. */
void tovelsshpriv_endpoint_sha256(const void *data, size_t length, uint8_t digest[32]);

#ifdef __cplusplus
}
#endif

#endif /* TOVELSSH_ENDPOINT_RECORDS_H */
