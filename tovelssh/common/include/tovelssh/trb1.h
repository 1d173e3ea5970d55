/*
 * TRB1 frames: the protocol between the engine and the remote helper
 * (tovelssh-helper), carried on the helper's standard input and output.
 *
 * A frame is a 16-byte header followed by its payload:
 *
 *   offset 0  4 bytes  magic "TRB1"
 *   offset 4  u16      version (1)
 *   offset 6  u8       type (1 to 24); byte 7 is written as 0, and readers
 *                      take bytes 6-7 as one u16
 *   offset 8  u32      stream, watch or request id
 *   offset 12 u32      payload length, at most 1 MiB
 *
 * Every integer is little-endian. No padding, checksum or trailer.
 *
 * Portable C11 with no outside library, so that the client, the engine and
 * the statically linked helper compile the same file.
 */
#ifndef TOVELSSH_TRB1_H
#define TOVELSSH_TRB1_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVELSSH_FRAME_HEADER_SIZE 16u
#define TOVELSSH_FRAME_VERSION 1u
#define TOVELSSH_FRAME_PAYLOAD_MAX 1048576u /* largest payload of one frame */
#define TOVELSSH_FRAME_DATA_MAX 65536u      /* bytes each side puts in one frame_data */
#define TOVELSSH_FRAME_READER_MAX 4194304u  /* bytes a frame reader ever buffers */

/* Frame types, in protocol order. */
enum {
    TOVELSSH_FRAME_HELLO = 1,
    TOVELSSH_FRAME_OPEN = 2,
    TOVELSSH_FRAME_OPENED = 3,
    TOVELSSH_FRAME_OPEN_FAILED = 4,
    TOVELSSH_FRAME_DATA = 5,
    TOVELSSH_FRAME_EOF = 6,
    TOVELSSH_FRAME_CLOSE = 7,
    TOVELSSH_FRAME_PING = 8,
    TOVELSSH_FRAME_PONG = 9,
    TOVELSSH_FRAME_WATCH_STATE = 10,
    TOVELSSH_FRAME_AUTHORIZE = 11,
    TOVELSSH_FRAME_RESULT = 12,
    TOVELSSH_FRAME_WATCH = 13,
    TOVELSSH_FRAME_UNWATCH = 14,
    TOVELSSH_FRAME_AUTHORIZATION = 15,
    TOVELSSH_FRAME_SNAPSHOT = 16,
    TOVELSSH_FRAME_SNAPSHOT_REQUEST = 17,
    TOVELSSH_FRAME_SNAPSHOT_UNAVAILABLE = 18,
    TOVELSSH_FRAME_ICON_STORE = 19,
    TOVELSSH_FRAME_ICON_READ = 20,
    TOVELSSH_FRAME_ICON_DATA = 21,
    TOVELSSH_FRAME_APP_REQUEST = 22,
    TOVELSSH_FRAME_APP_REPLY = 23,
    TOVELSSH_FRAME_OPEN_REFUSED = 24
};

/* Socket states in frame_watch_state. */
enum {
    TOVELSSH_WATCH_ABSENT = 0,
    TOVELSSH_WATCH_PRESENT = 1,
    TOVELSSH_WATCH_NOT_ALLOWED = 2
};

/* The first byte of frame_authorization: access class in bits 0-1, owner flags above. */
#define TOVELSSH_AUTHORIZATION_CLASS_MASK 0x03u
#define TOVELSSH_AUTHORIZATION_OWNER_IS_HELPER_USER 0x40u
#define TOVELSSH_AUTHORIZATION_OWNER_IS_ROOT 0x80u

/* The helper's refusals of a socket path through a symbolic link, as
 * frame_result, frame_open_failed and bridge start-up texts carry them: the
 * link is one another account could change, or it leads into the system run
 * folder, whose sockets only the system allowlists open. The sentence may go
 * on with TOVELSSH_REFUSAL_REAL_PATH and the socket's path without links,
 * up to the end of the text. */
#define TOVELSSH_REFUSAL_SYMBOLIC_LINK "socket path passes through a symbolic link"
#define TOVELSSH_REFUSAL_SYSTEM_FOLDER_LINK TOVELSSH_REFUSAL_SYMBOLIC_LINK " into the system run folder"
#define TOVELSSH_REFUSAL_REAL_PATH "; without links it is "
/* The refusal of a system socket (another account's, or one in the system
 * run folder) that only the account's own allowlist lists. */
#define TOVELSSH_REFUSAL_SYSTEM_SOCKET "socket is on the account's allowlist, but only a system allowlist opens it"

/* Results of decoding a header or taking the next frame from a reader. */
enum {
    TOVELSSH_FRAME_READY = 0,        /* a frame is in the output */
    TOVELSSH_FRAME_NEED_MORE = 1,    /* not yet a whole frame */
    TOVELSSH_FRAME_BAD_MAGIC = 2,    /* detail: the four magic bytes read, little-endian */
    TOVELSSH_FRAME_BAD_VERSION = 3,  /* detail: the version read */
    TOVELSSH_FRAME_OVERSIZED = 4,    /* detail: the payload length read */
    TOVELSSH_FRAME_NO_OUTPUT = 5     /* no output was given */
};

/* A decoded header. */
typedef struct TovelSSHFrameHeader {
    uint32_t type; /* header bytes 6-7 as one u16 */
    uint32_t id;
    uint32_t length;
} TovelSSHFrameHeader;

/* A decoded frame; the payload points into the reader until the frame is consumed. */
typedef struct TovelSSHFrame {
    uint32_t type;
    uint32_t id;
    const uint8_t *payload; /* NULL for an empty payload */
    uint64_t length;
} TovelSSHFrame;

/*
 * The receive buffer of one frame stream. Zero-initialise it (or call
 * tovelsshpriv_frame_reader_init) and release it with
 * tovelsshpriv_frame_reader_free.
 */
typedef struct TovelSSHFrameReader {
    uint8_t *data;
    size_t length;     /* bytes buffered */
    size_t capacity;   /* 0, then 4096 and doubling, at most 4 MiB */
    size_t frame_size; /* header + payload of the frame handed out, 0 when none */
} TovelSSHFrameReader;

/*
 * Writes a header as the engine sends it: false unless 1 <= type <= 23,
 * length <= 1 MiB and header is given. (Type 24 is the helper's alone.)
 */
bool tovelsshpriv_frame_encode_header(uint32_t type, uint32_t id, uint64_t length,
                                      uint8_t header[TOVELSSH_FRAME_HEADER_SIZE]);

/* Writes any header without checks (the helper's writer; the caller keeps length <= 1 MiB). */
void tovelsshpriv_frame_write_header(uint8_t type, uint32_t id, uint32_t length,
                                     uint8_t header[TOVELSSH_FRAME_HEADER_SIZE]);

/*
 * Decodes 16 header bytes: TOVELSSH_FRAME_READY, or BAD_MAGIC, BAD_VERSION or
 * OVERSIZED with *detail set (detail may be NULL), or NO_OUTPUT without header
 * or output. The type is not checked.
 */
int tovelsshpriv_frame_decode_header(const uint8_t *header, TovelSSHFrameHeader *out,
                                     uint32_t *detail);

void tovelsshpriv_frame_reader_init(TovelSSHFrameReader *reader);
/* Frees the buffer and leaves the reader empty and reusable. */
void tovelsshpriv_frame_reader_free(TovelSSHFrameReader *reader);

/*
 * Appends received bytes. False (nothing appended) while a handed-out frame
 * is not consumed, for NULL bytes with a nonzero length, when the buffered
 * total would pass 4 MiB, or when memory runs out.
 */
bool tovelsshpriv_frame_reader_append(TovelSSHFrameReader *reader, const void *bytes,
                                      size_t length);

/* Bytes currently buffered. */
uint64_t tovelsshpriv_frame_reader_length(const TovelSSHFrameReader *reader);

/*
 * Hands out the next whole frame (a TOVELSSH_FRAME_* result). Until it is
 * consumed, further calls hand out the same frame again.
 */
int tovelsshpriv_frame_reader_next(TovelSSHFrameReader *reader, TovelSSHFrame *frame,
                                   uint32_t *detail);

/* Drops the handed-out frame and moves the remaining bytes to the front. */
void tovelsshpriv_frame_reader_consume(TovelSSHFrameReader *reader);

#ifdef __cplusplus
}
#endif

#endif /* TOVELSSH_TRB1_H */
