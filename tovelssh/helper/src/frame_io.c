/*
 * Frames on standard input and output. Reads block until a whole frame is
 * in; a frame cut short by the end of input counts as a normal end.
 */
#include "helper.h"

#include "tovelssh/trb1.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* Moves whole frames between memory and the standard streams, hiding short reads, short writes and
   interrupted calls from the callers. send_frame writes a header and its payload to standard
   output; read_frame fills a struct helper_frame through read_exactly, and free_frame releases it.
   write_all does the same retrying for plain bytes on a given descriptor. The functions here take
   no lock, so frames sent from several threads at once could interleave. */
uint64_t helper_now_ms(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

int write_all(int fd, const void *bytes, size_t length)
{
    /* A write may take only part of the bytes, so the loop moves on by what was taken; a length of
       0 succeeds without a call. */
    const uint8_t *next = bytes;
    while (length > 0) {
        const ssize_t written = write(fd, next, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        next += written;
        length -= (size_t)written;
    }
    return 0;
}

int send_frame(uint8_t type, uint32_t id, const void *payload, size_t length)
{
    if (length > TOVELSSH_FRAME_PAYLOAD_MAX || (payload == NULL && length != 0))
        return -1;
    uint8_t header[TOVELSSH_FRAME_HEADER_SIZE];
    tovelsshpriv_frame_write_header(type, id, (uint32_t)length, header);
    /* Header and payload in one call where the pipe takes them, else piece by piece. */
    struct iovec parts[2] = {{header, sizeof header}, {(void *)(uintptr_t)payload, length}};
    int count = length ? 2 : 1;
    struct iovec *part = parts;
    while (count > 0) {
        const ssize_t written = writev(STDOUT_FILENO, part, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        size_t done = (size_t)written;
        /* Drops the parts that went out whole, then moves into the one cut short. If writev took
           the header and 3 payload bytes, the header part is dropped, done is 3, and the payload
           part starts 3 bytes later. */
        while (count > 0 && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = (uint8_t *)part->iov_base + done;
            part->iov_len -= done;
        }
    }
    return 0;
}

/* 1 all bytes read, 0 end of input first, -1 error. */
static int read_exactly(void *out, size_t length)
{
    uint8_t *next = out;
    while (length > 0) {
        const ssize_t got = read(STDIN_FILENO, next, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return 0;
        next += got;
        length -= (size_t)got;
    }
    return 1;
}

int read_frame(struct helper_frame *frame)
{
    /* Cleared first so that each failure leaves payload NULL and free_frame may be called after
       any result. On 1 the caller owns the payload. */
    memset(frame, 0, sizeof *frame);
    uint8_t bytes[TOVELSSH_FRAME_HEADER_SIZE];
    int status = read_exactly(bytes, sizeof bytes);
    if (status <= 0)
        return status;
    TovelSSHFrameHeader header;
    /* The header must be accepted before its length is used for the allocation. */
    if (tovelsshpriv_frame_decode_header(bytes, &header, NULL) != TOVELSSH_FRAME_READY)
        return -1;
    if (header.length > 0) {
        frame->payload = malloc(header.length);
        if (frame->payload == NULL)
            return -1;
        status = read_exactly(frame->payload, header.length);
        if (status <= 0) {
            free(frame->payload);
            frame->payload = NULL;
            return status;
        }
    }
    frame->type = header.type;
    frame->id = header.id;
    frame->length = header.length;
    return 1;
}

void free_frame(struct helper_frame *frame)
{
    free(frame->payload);
    frame->payload = NULL;
    frame->length = 0;
}
