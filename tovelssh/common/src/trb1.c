/*
 * TRB1 frame codec. The reader's input comes from another machine, so every
 * length is checked against the limits before it is used in arithmetic.
 */
#include "tovelssh/trb1.h"

#include <stdlib.h>
#include <string.h>

static const uint8_t frame_magic[4] = {'T', 'R', 'B', '1'};

#define READER_INITIAL_CAPACITY 4096u

/* Numbers are stored low byte first by shifting, so the format does not depend on the machine's
   byte order. */
static void put_u16(uint8_t *out, uint16_t value)
{
    out[0] = (uint8_t)(value & 0xffu);
    out[1] = (uint8_t)(value >> 8);
}

static void put_u32(uint8_t *out, uint32_t value)
{
    out[0] = (uint8_t)(value & 0xffu);
    out[1] = (uint8_t)((value >> 8) & 0xffu);
    out[2] = (uint8_t)((value >> 16) & 0xffu);
    out[3] = (uint8_t)(value >> 24);
}

static uint16_t get_u16(const uint8_t *in)
{
    return (uint16_t)(in[0] | (in[1] << 8));
}

static uint32_t get_u32(const uint8_t *in)
{
    /* The casts come before the shifts because a byte is promoted to int, where shifting 0x80 or
       more by 24 would overflow. */
    return (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) |
           ((uint32_t)in[3] << 24);
}

/* Writes 16 bytes: magic, version, type, id and payload length. It checks nothing, so the caller
   must have done so; the encoder below does. */
void tovelsshpriv_frame_write_header(uint8_t type, uint32_t id, uint32_t length,
                                     uint8_t header[TOVELSSH_FRAME_HEADER_SIZE])
{
    memcpy(header, frame_magic, sizeof frame_magic);
    put_u16(header + 4, TOVELSSH_FRAME_VERSION);
    header[6] = type;
    /* The reader takes the type as 16 bits, low byte first, so this zero is its high half. */
    header[7] = 0;
    put_u32(header + 8, id);
    put_u32(header + 12, length);
}

/* Takes wider numbers than the header holds, so they can be checked before they are narrowed. A
   length of 4294967296 would otherwise become 0. */
bool tovelsshpriv_frame_encode_header(uint32_t type, uint32_t id, uint64_t length,
                                      uint8_t header[TOVELSSH_FRAME_HEADER_SIZE])
{
    if (header == NULL || type < TOVELSSH_FRAME_HELLO || type > TOVELSSH_FRAME_APP_REPLY ||
        length > TOVELSSH_FRAME_PAYLOAD_MAX)
        return false;
    tovelsshpriv_frame_write_header((uint8_t)type, id, (uint32_t)length, header);
    return true;
}

/* Checks the magic, then the version, then the length, and puts the offending value in *detail.
   out is written only on TOVELSSH_FRAME_READY. The type is not checked here, so an unknown one
   reaches the caller. */
int tovelsshpriv_frame_decode_header(const uint8_t *header, TovelSSHFrameHeader *out,
                                     uint32_t *detail)
{
    uint32_t ignored;
    if (detail == NULL)
        detail = &ignored;
    *detail = 0;
    if (header == NULL || out == NULL)
        return TOVELSSH_FRAME_NO_OUTPUT;
    if (memcmp(header, frame_magic, sizeof frame_magic) != 0) {
        *detail = get_u32(header);
        return TOVELSSH_FRAME_BAD_MAGIC;
    }
    const uint16_t version = get_u16(header + 4);
    if (version != TOVELSSH_FRAME_VERSION) {
        *detail = version;
        return TOVELSSH_FRAME_BAD_VERSION;
    }
    const uint32_t length = get_u32(header + 12);
    if (length > TOVELSSH_FRAME_PAYLOAD_MAX) {
        *detail = length;
        return TOVELSSH_FRAME_OVERSIZED;
    }
    out->type = get_u16(header + 6);
    out->id = get_u32(header + 8);
    out->length = length;
    return TOVELSSH_FRAME_READY;
}

void tovelsshpriv_frame_reader_init(TovelSSHFrameReader *reader)
{
    /* All zeros is a valid empty reader: no buffer, no bytes and no frame handed out. */
    if (reader != NULL)
        memset(reader, 0, sizeof *reader);
}

void tovelsshpriv_frame_reader_free(TovelSSHFrameReader *reader)
{
    if (reader == NULL)
        return;
    free(reader->data);
    /* Returns the reader to its initial state, so freeing it again does nothing and it can be
       filled anew. */
    memset(reader, 0, sizeof *reader);
}

/* Refuses bytes while a frame is handed out, because growing the buffer could move the payload the
   caller still points at. On false, the bytes already held stay as they were. */
bool tovelsshpriv_frame_reader_append(TovelSSHFrameReader *reader, const void *bytes,
                                      size_t length)
{
    if (reader == NULL || reader->frame_size != 0 || (bytes == NULL && length != 0))
        return false;
    if (length == 0)
        return true;
    /* Subtracting on the right avoids a sum that could wrap around; the first test makes sure the
       subtraction itself cannot. */
    if (reader->length > TOVELSSH_FRAME_READER_MAX ||
        length > TOVELSSH_FRAME_READER_MAX - reader->length)
        return false;
    const size_t needed = reader->length + length;
    if (needed > reader->capacity) {
        /* Doubling keeps repeated appends cheap: 10000 bytes into an empty reader go from 4096
           through 8192 to 16384. */
        size_t capacity = reader->capacity ? reader->capacity : READER_INITIAL_CAPACITY;
        while (capacity < needed)
            capacity *= 2; /* needed <= 4 MiB, so this cannot overflow */
        /* Kept in a separate pointer, since a failed realloc leaves the old block allocated and
           reader->data must still own it. */
        uint8_t *grown = realloc(reader->data, capacity);
        if (grown == NULL)
            return false;
        reader->data = grown;
        reader->capacity = capacity;
    }
    memcpy(reader->data + reader->length, bytes, length);
    reader->length = needed;
    return true;
}

uint64_t tovelsshpriv_frame_reader_length(const TovelSSHFrameReader *reader)
{
    return reader ? reader->length : 0;
}

/* Hands out the first frame without copying it: the payload points into the reader's buffer and
   holds until consume or free. Calling this again before consume yields the same frame. A bad
   header stays in the buffer, so later calls report the same error. */
int tovelsshpriv_frame_reader_next(TovelSSHFrameReader *reader, TovelSSHFrame *frame,
                                   uint32_t *detail)
{
    uint32_t ignored;
    if (detail == NULL)
        detail = &ignored;
    *detail = 0;
    if (reader == NULL || frame == NULL)
        return TOVELSSH_FRAME_NO_OUTPUT;
    if (reader->length < TOVELSSH_FRAME_HEADER_SIZE)
        return TOVELSSH_FRAME_NEED_MORE;
    TovelSSHFrameHeader header;
    const int status = tovelsshpriv_frame_decode_header(reader->data, &header, detail);
    if (status != TOVELSSH_FRAME_READY)
        return status;
    const size_t size = TOVELSSH_FRAME_HEADER_SIZE + (size_t)header.length;
    if (reader->length < size)
        return TOVELSSH_FRAME_NEED_MORE;
    frame->type = header.type;
    frame->id = header.id;
    frame->length = header.length;
    frame->payload = header.length ? reader->data + TOVELSSH_FRAME_HEADER_SIZE : NULL;
    /* Marks the frame as handed out, which blocks append and tells consume how many bytes to drop. */
    reader->frame_size = size;
    return TOVELSSH_FRAME_READY;
}

void tovelsshpriv_frame_reader_consume(TovelSSHFrameReader *reader)
{
    if (reader == NULL || reader->frame_size == 0)
        return;
    const size_t rest = reader->length - reader->frame_size;
    /* memmove, because the remaining bytes may overlap the place they move to. This overwrites the
       payload handed out before. */
    if (rest)
        memmove(reader->data, reader->data + reader->frame_size, rest);
    reader->length = rest;
    reader->frame_size = 0;
}
