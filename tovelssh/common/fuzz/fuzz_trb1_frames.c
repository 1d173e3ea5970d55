/*
 * Feeds arbitrary bytes to the TRB1 frame reader in arbitrary pieces, as the
 * engine receives the helper's output, and checks every frame it hands out.
 * The first input byte chooses the piece size.
 */
#include "tovelssh/trb1.h"

#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void check(int condition)
{
    if (!condition)
        abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = (size_t)data[0] + 1;
    ++data;
    --size;

    TovelSSHFrameHeader header;
    if (size >= TOVELSSH_FRAME_HEADER_SIZE &&
        tovelsshpriv_frame_decode_header(data, &header, NULL) == TOVELSSH_FRAME_READY)
        check(header.length <= TOVELSSH_FRAME_PAYLOAD_MAX);

    TovelSSHFrameReader reader;
    tovelsshpriv_frame_reader_init(&reader);
    size_t consumed = 0;
    for (size_t at = 0; at < size;) {
        const size_t length = size - at < piece ? size - at : piece;
        if (!tovelsshpriv_frame_reader_append(&reader, data + at, length)) {
            /* Only the 4 MiB bound may refuse bytes here. */
            check(tovelsshpriv_frame_reader_length(&reader) + length > TOVELSSH_FRAME_READER_MAX);
            tovelsshpriv_frame_reader_free(&reader);
            return 0;
        }
        at += length;
        for (;;) {
            TovelSSHFrame frame;
            uint32_t detail = 0;
            const int status = tovelsshpriv_frame_reader_next(&reader, &frame, &detail);
            if (status == TOVELSSH_FRAME_NEED_MORE)
                break;
            if (status != TOVELSSH_FRAME_READY) {
                check(status >= TOVELSSH_FRAME_BAD_MAGIC && status <= TOVELSSH_FRAME_OVERSIZED);
                tovelsshpriv_frame_reader_free(&reader);
                return 0;
            }
            check(frame.length <= TOVELSSH_FRAME_PAYLOAD_MAX);
            check((frame.payload == NULL) == (frame.length == 0));
            if (frame.length) {
                /* The payload is the input's bytes right after this frame's header. */
                check(memcmp(frame.payload, data + consumed + TOVELSSH_FRAME_HEADER_SIZE,
                             (size_t)frame.length) == 0);
            }
            /* Until consumed, the same frame comes again and nothing may be appended. */
            TovelSSHFrame again;
            check(tovelsshpriv_frame_reader_next(&reader, &again, NULL) == TOVELSSH_FRAME_READY);
            check(again.id == frame.id && again.type == frame.type && again.length == frame.length);
            check(!tovelsshpriv_frame_reader_append(&reader, data, 1));
            consumed += TOVELSSH_FRAME_HEADER_SIZE + (size_t)frame.length;
            tovelsshpriv_frame_reader_consume(&reader);
        }
    }
    check(tovelsshpriv_frame_reader_length(&reader) == size - consumed);
    tovelsshpriv_frame_reader_free(&reader);
    return 0;
}
