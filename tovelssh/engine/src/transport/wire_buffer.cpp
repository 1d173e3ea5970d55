/*
 * Encodes and decodes SSH wire values in big-endian order, on top of one bounds-checked primitive
 * per direction. Decoding goes through tovelsshpriv_wire_get_bytes or
 * tovelsshpriv_wire_get_string, which are the places that advance the reader's offset; the
 * stricter getters copy the reader first and put it back when the content is refused. Encoding
 * goes through tovelsshpriv_wire_put_space, which alone checks the limit, grows the block and
 * advances the length. A writer must be initialised before the first put and ends in either free
 * or take, both of which zero it.
 */
#include "wire_buffer.h"

#include "crypto/crypto_util.h"
#include "tovelssh/ssh_errors.h"

#include <cstdlib>
#include <cstring>

extern "C" {

uint32_t tovelsshpriv_load_u32(const unsigned char *p) {
    // Each byte is widened before shifting, because an unsigned char would promote to signed int
    // and a top byte of 0x80 or more would shift into the sign bit. Bytes 00 00 01 02 give 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void tovelsshpriv_store_u32(unsigned char *p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

void tovelsshpriv_wire_reader_init(TovelSSHWireReader *reader, const void *data, size_t length) {
    reader->data = static_cast<const unsigned char *>(data);
    // Null data forces the length to 0, so a getter that needs bytes fails before it dereferences
    // the pointer.
    reader->length = data ? length : 0;
    reader->offset = 0;
}

size_t tovelsshpriv_wire_remaining(const TovelSSHWireReader *reader) {
    // Relies on offset never exceeding length; otherwise the unsigned subtraction would wrap and
    // the bounds checks would pass.
    return reader->length - reader->offset;
}

const unsigned char *tovelsshpriv_wire_position(const TovelSSHWireReader *reader) {
    return reader->data + reader->offset;
}

int tovelsshpriv_wire_get_bytes(TovelSSHWireReader *reader, size_t count, const unsigned char **data) {
    // Comparing with what remains avoids computing offset + count, which could wrap for a huge
    // count.
    if (count > tovelsshpriv_wire_remaining(reader))
        return LIBSSH2_ERROR_BUFFER_TOO_SMALL;
    *data = reader->data + reader->offset;
    reader->offset += count;
    return 0;
}

int tovelsshpriv_wire_skip(TovelSSHWireReader *reader, size_t count) {
    const unsigned char *ignored;
    return tovelsshpriv_wire_get_bytes(reader, count, &ignored);
}

int tovelsshpriv_wire_get_u8(TovelSSHWireReader *reader, uint8_t *value) {
    const unsigned char *p;
    int rc = tovelsshpriv_wire_get_bytes(reader, 1, &p);
    if (rc == 0)
        *value = p[0];
    return rc;
}

int tovelsshpriv_wire_get_bool(TovelSSHWireReader *reader, bool *value) {
    uint8_t byte;
    int rc = tovelsshpriv_wire_get_u8(reader, &byte);
    if (rc == 0)
        *value = byte != 0;
    return rc;
}

int tovelsshpriv_wire_get_u32(TovelSSHWireReader *reader, uint32_t *value) {
    const unsigned char *p;
    int rc = tovelsshpriv_wire_get_bytes(reader, 4, &p);
    if (rc == 0)
        *value = tovelsshpriv_load_u32(p);
    return rc;
}

int tovelsshpriv_wire_get_u64(TovelSSHWireReader *reader, uint64_t *value) {
    const unsigned char *p;
    int rc = tovelsshpriv_wire_get_bytes(reader, 8, &p);
    // The high word comes first and is widened to 64 bits before the shift, which would otherwise
    // be undefined on a 32-bit value.
    if (rc == 0)
        *value = (uint64_t(tovelsshpriv_load_u32(p)) << 32) | tovelsshpriv_load_u32(p + 4);
    return rc;
}

int tovelsshpriv_wire_get_string(TovelSSHWireReader *reader, const unsigned char **data, size_t *length) {
    // Peeks at the length without consuming it, so the later failure returns need no rollback.
    // This check also keeps the "remaining - 4" below from wrapping.
    if (tovelsshpriv_wire_remaining(reader) < 4)
        return LIBSSH2_ERROR_BUFFER_TOO_SMALL;
    uint32_t n = tovelsshpriv_load_u32(reader->data + reader->offset);
    // Tested before availability, so an oversized length is reported as malformed rather than as
    // data that has run out.
    if (n > TOVELSSH_WIRE_MAX_STRING)
        return LIBSSH2_ERROR_PROTO;
    // With 10 bytes remaining, a length of 6 fits exactly behind the 4-byte prefix and 7 is
    // refused.
    if (n > tovelsshpriv_wire_remaining(reader) - 4)
        return LIBSSH2_ERROR_BUFFER_TOO_SMALL;
    *data = reader->data + reader->offset + 4;
    *length = n;
    reader->offset += 4 + size_t(n);
    return 0;
}

int tovelsshpriv_wire_expect_string(TovelSSHWireReader *reader, const char *text) {
    TovelSSHWireReader saved = *reader;
    const unsigned char *data;
    size_t length;
    int rc = tovelsshpriv_wire_get_string(reader, &data, &length);
    if (rc != 0)
        return rc;
    // Lengths are compared first, so memcmp runs only when both sides hold that many bytes. A
    // mismatch rewinds, which lets the caller try another text at the same position.
    if (length != std::strlen(text) || std::memcmp(data, text, length) != 0) {
        *reader = saved;
        return LIBSSH2_ERROR_PROTO;
    }
    return 0;
}

int tovelsshpriv_wire_get_mpint(TovelSSHWireReader *reader, const unsigned char **magnitude, size_t *length) {
    TovelSSHWireReader saved = *reader;
    const unsigned char *data;
    size_t n;
    int rc = tovelsshpriv_wire_get_string(reader, &data, &n);
    if (rc != 0)
        return rc;
    // A set top bit in the first byte marks a negative two's complement number.
    if (n > 0 && (data[0] & 0x80)) {
        *reader = saved;
        return LIBSSH2_ERROR_PROTO;
    }
    // Drops the sign byte and any redundant zeros: 00 80 yields the single byte 80, and a value of
    // only zeros ends with length 0.
    while (n > 0 && data[0] == 0) {
        ++data;
        --n;
    }
    *magnitude = data;
    *length = n;
    return 0;
}

int tovelsshpriv_wire_get_name_list(TovelSSHWireReader *reader, const char **list, size_t *length) {
    TovelSSHWireReader saved = *reader;
    const unsigned char *data;
    size_t n;
    int rc = tovelsshpriv_wire_get_string(reader, &data, &n);
    if (rc != 0)
        return rc;
    for (size_t i = 0; i < n; ++i) {
        // Space, control bytes, DEL and bytes above 0x7E are refused. An empty list passes, and
        // comma placement is not checked.
        if (data[i] < 0x21 || data[i] > 0x7E) {
            *reader = saved;
            return LIBSSH2_ERROR_PROTO;
        }
    }
    *list = reinterpret_cast<const char *>(data);
    *length = n;
    return 0;
}

// Compares whole entries, so "aes" is not found inside "aes128". The result is a byte offset, not
// an entry index: looking for "3des" in "aes,3des" returns 4.
long tovelsshpriv_name_list_find(const char *list, size_t list_length, const char *name, size_t name_length) {
    if (!list || !name || name_length == 0 || name_length > list_length)
        return -1;
    size_t start = 0;
    while (start <= list_length) {
        size_t end = start;
        while (end < list_length && list[end] != ',')
            ++end;
        if (end - start == name_length && std::memcmp(list + start, name, name_length) == 0)
            return static_cast<long>(start);
        // After the last entry, end equals list_length, so start moves past it and the loop stops.
        start = end + 1;
    }
    return -1;
}

void tovelsshpriv_wire_writer_init(TovelSSHWireWriter *writer, size_t limit) {
    std::memset(writer, 0, sizeof *writer);
    writer->limit = limit;
}

void tovelsshpriv_wire_writer_init_fixed(TovelSSHWireWriter *writer, void *buffer, size_t capacity) {
    std::memset(writer, 0, sizeof *writer);
    writer->data = static_cast<unsigned char *>(buffer);
    writer->capacity = capacity;
    writer->limit = capacity;
    writer->fixed = true;
}

void tovelsshpriv_wire_writer_free(TovelSSHWireWriter *writer) {
    // A fixed buffer belongs to the caller and is neither wiped nor freed here.
    if (!writer->fixed)
        tovelsshpriv_wipe_free(writer->data, writer->capacity);
    std::memset(writer, 0, sizeof *writer);
}

unsigned char *tovelsshpriv_wire_writer_take(TovelSSHWireWriter *writer, size_t *length) {
    *length = 0;
    // A failed writer's partial message is released here, so the caller has nothing to clean up
    // after a null result.
    if (writer->fixed || writer->error) {
        tovelsshpriv_wire_writer_free(writer);
        return nullptr;
    }
    unsigned char *data = writer->data;
    // Lets the caller tell an empty message from failure; null with length 0 can still result if
    // this allocation fails.
    if (!data)
        data = static_cast<unsigned char *>(std::malloc(1));
    *length = data ? writer->length : 0;
    // Ownership has moved to the caller, so the record is cleared without touching the block.
    std::memset(writer, 0, sizeof *writer);
    return data;
}

// A later call may move the block, so a returned pointer must be filled before the next put. On
// failure the length and existing data stay as they were.
unsigned char *tovelsshpriv_wire_put_space(TovelSSHWireWriter *writer, size_t count) {
    if (writer->error)
        return nullptr;
    // Length never exceeds limit, so the subtraction cannot wrap, and passing this check means
    // needed is at most limit.
    if (count > writer->limit - writer->length) {
        writer->error = LIBSSH2_ERROR_OUT_OF_BOUNDARY;
        return nullptr;
    }
    size_t needed = writer->length + count;
    if (needed > writer->capacity) {
        if (writer->fixed) {
            writer->error = LIBSSH2_ERROR_OUT_OF_BOUNDARY;
            return nullptr;
        }
        // Grow by moving, never by realloc: the old block is wiped before it
        // goes back to the allocator.
        size_t capacity = writer->capacity ? writer->capacity : 64;
        // Doubles until the request fits, jumping to the limit when doubling would pass it. From
        // 64 with 300 needed, a limit of 1000 gives 512 and a limit of 400 gives 400.
        while (capacity < needed)
            capacity = capacity > writer->limit / 2 ? writer->limit : capacity * 2;
        unsigned char *grown = static_cast<unsigned char *>(std::malloc(capacity));
        if (!grown) {
            writer->error = LIBSSH2_ERROR_ALLOC;
            return nullptr;
        }
        if (writer->length)
            std::memcpy(grown, writer->data, writer->length);
        tovelsshpriv_wipe_free(writer->data, writer->capacity);
        writer->data = grown;
        writer->capacity = capacity;
    }
    unsigned char *at = writer->data + writer->length;
    writer->length = needed;
    return at;
}

int tovelsshpriv_wire_put_bytes(TovelSSHWireWriter *writer, const void *data, size_t length) {
    unsigned char *at = tovelsshpriv_wire_put_space(writer, length);
    // Zero bytes put into a writer with no block yet also yield null, but error is still 0, so
    // this returns success.
    if (!at)
        return writer->error;
    if (length)
        std::memcpy(at, data, length);
    return 0;
}

int tovelsshpriv_wire_put_u8(TovelSSHWireWriter *writer, uint8_t value) {
    return tovelsshpriv_wire_put_bytes(writer, &value, 1);
}

int tovelsshpriv_wire_put_bool(TovelSSHWireWriter *writer, bool value) {
    return tovelsshpriv_wire_put_u8(writer, value ? 1 : 0);
}

int tovelsshpriv_wire_put_u32(TovelSSHWireWriter *writer, uint32_t value) {
    unsigned char b[4];
    tovelsshpriv_store_u32(b, value);
    return tovelsshpriv_wire_put_bytes(writer, b, 4);
}

int tovelsshpriv_wire_put_u64(TovelSSHWireWriter *writer, uint64_t value) {
    unsigned char b[8];
    tovelsshpriv_store_u32(b, uint32_t(value >> 32));
    tovelsshpriv_store_u32(b + 4, uint32_t(value));
    // Both halves go in as one put, so a failure cannot leave half a number in the message.
    return tovelsshpriv_wire_put_bytes(writer, b, 8);
}

int tovelsshpriv_wire_put_string(TovelSSHWireWriter *writer, const void *data, size_t length) {
    if (writer->error)
        return writer->error;
    if (length > UINT32_MAX) {
        writer->error = LIBSSH2_ERROR_OUT_OF_BOUNDARY;
        return writer->error;
    }
    // Prefix and body are reserved together, so the message never ends in a length without its
    // bytes.
    unsigned char *at = tovelsshpriv_wire_put_space(writer, 4 + length);
    if (!at)
        return writer->error;
    tovelsshpriv_store_u32(at, uint32_t(length));
    if (length)
        std::memcpy(at + 4, data, length);
    return 0;
}

int tovelsshpriv_wire_put_cstring(TovelSSHWireWriter *writer, const char *text) {
    return tovelsshpriv_wire_put_string(writer, text, std::strlen(text));
}

int tovelsshpriv_wire_put_mpint(TovelSSHWireWriter *writer, const void *magnitude, size_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(magnitude);
    while (length > 0 && p[0] == 0) {
        ++p;
        --length;
    }
    if (writer->error)
        return writer->error;
    // A top bit would read back as negative, so a zero byte goes in front: magnitude 80 is written
    // as 00 00 00 02 00 80.
    bool prefix = length > 0 && (p[0] & 0x80);
    // Stops one short of the 32-bit maximum to leave room for that extra byte in the length field.
    if (length > UINT32_MAX - 1) {
        writer->error = LIBSSH2_ERROR_OUT_OF_BOUNDARY;
        return writer->error;
    }
    unsigned char *at = tovelsshpriv_wire_put_space(writer, 4 + length + (prefix ? 1 : 0));
    if (!at)
        return writer->error;
    tovelsshpriv_store_u32(at, uint32_t(length + (prefix ? 1 : 0)));
    at += 4;
    if (prefix)
        *at++ = 0;
    if (length)
        std::memcpy(at, p, length);
    return 0;
}

} // extern "C"
