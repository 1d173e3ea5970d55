/*
 * Table-driven tests pin down the byte-level helpers under the packet code: the bounds-checked
 * reader, the search in comma-separated name lists, the size-limited writer and the base64 codec.
 * Inputs and expected results are mostly written as hex text, which from_hex and to_hex convert,
 * so a mismatch shows up as readable bytes. Each test builds its own readers and writers, and no
 * state passes from one test to another. Besides return codes, the tests check what a failed call
 * leaves behind and who owns the memory afterwards.
 */
#include "crypto/crypto_util.h"
#include "test_hex.hpp"
#include "tovelssh/ssh_errors.h"
#include "transport/wire_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Picks the getter that the switch below calls, so that one table can cover getters with different
// output types.
enum class Get { U8, U32, U64, String, Mpint, NameList };

// Each getter on truncated or malformed input fails with its code and leaves
// the reader where it was.
TEST(WireReader, GettersCheckWhatRemains) {
    // value is the decoded result in hex. It is compared only when the call succeeds, so failing
    // rows leave it empty.
    struct Case { Get get; const char *input; int expected; const char *value; };
    const Case cases[] = {
        {Get::U8, "", LIBSSH2_ERROR_BUFFER_TOO_SMALL, ""},
        {Get::U8, "ff", 0, "ff"},
        {Get::U32, "000001", LIBSSH2_ERROR_BUFFER_TOO_SMALL, ""},
        {Get::U32, "01020304", 0, "01020304"},
        {Get::U64, "01020304050607", LIBSSH2_ERROR_BUFFER_TOO_SMALL, ""},
        {Get::U64, "0102030405060708", 0, "0102030405060708"},
        {Get::String, "000000", LIBSSH2_ERROR_BUFFER_TOO_SMALL, ""},
        {Get::String, "00000003616263", 0, "616263"},
        {Get::String, "0000000461626364", 0, "61626364"},
        {Get::String, "00000005616263", LIBSSH2_ERROR_BUFFER_TOO_SMALL, ""},
        {Get::String, "ffffffff616263", LIBSSH2_ERROR_PROTO, ""},         // length beyond any limit
        {Get::String, "00ffffff616263", LIBSSH2_ERROR_BUFFER_TOO_SMALL, ""},
        {Get::Mpint, "00000000", 0, ""},
        {Get::Mpint, "000000020080", 0, "80"},
        {Get::Mpint, "00000003000001", 0, "01"},                          // leading zeros dropped
        {Get::Mpint, "0000000180", LIBSSH2_ERROR_PROTO, ""},              // negative
        {Get::NameList, "000000086165732c7a6c6962", 0, "6165732c7a6c6962"},
        {Get::NameList, "00000003610062", LIBSSH2_ERROR_PROTO, ""},       // NUL inside
        {Get::NameList, "00000003612062", LIBSSH2_ERROR_PROTO, ""},       // space inside
    };
    for (const Case &c : cases) {
        auto input = from_hex(c.input);
        TovelSSHWireReader r;
        tovelsshpriv_wire_reader_init(&r, input.data(), input.size());
        std::string got;
        int rc = 0;
        switch (c.get) {
        case Get::U8: { uint8_t v = 0; rc = tovelsshpriv_wire_get_u8(&r, &v); got = to_hex(&v, 1); break; }
        case Get::U32: {
            uint32_t v = 0;
            rc = tovelsshpriv_wire_get_u32(&r, &v);
            unsigned char b[4];
            // The integer goes back to four bytes so that it can be compared with the row's hex:
            // 01020304 must come back unchanged.
            tovelsshpriv_store_u32(b, v);
            got = to_hex(b, 4);
            break;
        }
        case Get::U64: {
            uint64_t v = 0;
            rc = tovelsshpriv_wire_get_u64(&r, &v);
            unsigned char b[8];
            // The high half is stored first, so 0102030405060708 is rebuilt from 01020304 and
            // 05060708.
            tovelsshpriv_store_u32(b, uint32_t(v >> 32));
            tovelsshpriv_store_u32(b + 4, uint32_t(v));
            got = to_hex(b, 8);
            break;
        }
        case Get::String: {
            // to_hex runs before rc is looked at, so the pointer and length need defined starting
            // values for rows where the getter fails.
            const unsigned char *d = nullptr;
            size_t n = 0;
            rc = tovelsshpriv_wire_get_string(&r, &d, &n);
            got = to_hex(d, n);
            break;
        }
        case Get::Mpint: {
            const unsigned char *d = nullptr;
            size_t n = 0;
            rc = tovelsshpriv_wire_get_mpint(&r, &d, &n);
            // The result is the bare magnitude: 000000020080 has length 2 and bytes 00 80, and the
            // zero that only keeps the number positive is gone, leaving 80.
            got = to_hex(d, n);
            break;
        }
        case Get::NameList: {
            const char *d = nullptr;
            size_t n = 0;
            rc = tovelsshpriv_wire_get_name_list(&r, &d, &n);
            got = to_hex(reinterpret_cast<const unsigned char *>(d), n);
            break;
        }
        }
        EXPECT_EQ(rc, c.expected) << c.input;
        if (rc == 0) {
            EXPECT_EQ(got, c.value) << c.input;
        } else {
            // This also holds when the length field itself was readable: 00000005616263 announces
            // five bytes with three left, and the offset must be 0 again, not 4.
            EXPECT_EQ(r.offset, 0u) << c.input;
        }
    }
}

TEST(WireReader, ExpectStringMatchesExactly) {
    // A length of 4 followed by the bytes of "none". The loop tries a shorter text, a longer one
    // and one in another case.
    auto input = from_hex("000000046e6f6e65");
    for (const char *text : {"non", "none!", "NONE"}) {
        TovelSSHWireReader r;
        tovelsshpriv_wire_reader_init(&r, input.data(), input.size());
        EXPECT_EQ(tovelsshpriv_wire_expect_string(&r, text), LIBSSH2_ERROR_PROTO) << text;
        EXPECT_EQ(r.offset, 0u);
    }
    TovelSSHWireReader r;
    tovelsshpriv_wire_reader_init(&r, input.data(), input.size());
    EXPECT_EQ(tovelsshpriv_wire_expect_string(&r, "none"), 0);
    // A match consumes the length field as well as the text, all 8 bytes.
    EXPECT_EQ(tovelsshpriv_wire_remaining(&r), 0u);
}

// The result is the byte offset of the entry, or -1. The first name has 17 characters and a comma
// follows, so the second entry starts at 18. Prefixes, suffixes, a name containing the comma and
// the empty name must not match.
TEST(NameList, FindsWholeEntriesOnly) {
    const std::string list = "curve25519-sha256,ext-info-c,kex-strict-s-v00@openssh.com";
    struct Case { const char *name; long expected; };
    const Case cases[] = {
        {"curve25519-sha256", 0}, {"ext-info-c", 18}, {"kex-strict-s-v00@openssh.com", 29},
        {"curve25519", -1}, {"info-c", -1}, {"ext-info-c,", -1}, {"", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tovelsshpriv_name_list_find(list.data(), list.size(), c.name, std::strlen(c.name)), c.expected)
            << c.name;
    // An empty entry is stepped over without ending the search: b sits at offset 3.
    EXPECT_EQ(tovelsshpriv_name_list_find("a,,b", 4, "b", 1), 3);
    // The name is longer than the whole list.
    EXPECT_EQ(tovelsshpriv_name_list_find("abc", 3, "abcd", 4), -1);
}

TEST(WireWriter, BuildsMessagesAndStopsAtItsLimit) {
    TovelSSHWireWriter w;
    tovelsshpriv_wire_writer_init(&w, 40);
    EXPECT_EQ(tovelsshpriv_wire_put_u8(&w, 50), 0);
    EXPECT_EQ(tovelsshpriv_wire_put_cstring(&w, "user"), 0);
    EXPECT_EQ(tovelsshpriv_wire_put_bool(&w, true), 0);
    EXPECT_EQ(tovelsshpriv_wire_put_u64(&w, 0x0102030405060708ull), 0);
    // Both leading zeros are dropped, then one is put back because 80 has its top bit set and
    // would read as negative: length 3, bytes 00 80 01.
    const unsigned char magnitude[] = {0x00, 0x00, 0x80, 0x01};
    EXPECT_EQ(tovelsshpriv_wire_put_mpint(&w, magnitude, sizeof magnitude), 0);
    EXPECT_EQ(to_hex(w.data, w.length), "3200000004757365720101020304050607080000000300" "8001");
    // 25 bytes are already written and this needs 4 + 16 more, which makes 45 and passes the limit
    // of 40.
    EXPECT_EQ(tovelsshpriv_wire_put_string(&w, "0123456789abcdef", 16), LIBSSH2_ERROR_OUT_OF_BOUNDARY);
    // One byte would still fit, so only the remembered error can make this fail.
    EXPECT_EQ(tovelsshpriv_wire_put_u8(&w, 1), LIBSSH2_ERROR_OUT_OF_BOUNDARY) << "the first error sticks";
    // Starts at a non-zero value to show that a failed take resets the length.
    size_t length = 99;
    EXPECT_EQ(tovelsshpriv_wire_writer_take(&w, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(WireWriter, GrowsAndHandsOverItsMessage) {
    TovelSSHWireWriter w;
    tovelsshpriv_wire_writer_init(&w, 1u << 20);
    std::vector<unsigned char> chunk(1000, 0xAB);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(tovelsshpriv_wire_put_string(&w, chunk.data(), chunk.size()), 0);
    size_t length = 0;
    unsigned char *message = tovelsshpriv_wire_writer_take(&w, &length);
    ASSERT_NE(message, nullptr);
    // Each string costs its 1000 bytes plus a 4-byte length, so 100400 in total, well under the
    // limit of 1048576.
    EXPECT_EQ(length, 100u * 1004u);
    EXPECT_EQ(message[4], 0xAB);
    // Taking the message moves ownership to the caller, who frees it; the writer keeps no pointer
    // and can be initialised again.
    EXPECT_EQ(w.data, nullptr);
    tovelsshpriv_wipe_free(message, length);

    unsigned char fixed[8];
    tovelsshpriv_wire_writer_init_fixed(&w, fixed, sizeof fixed);
    EXPECT_EQ(tovelsshpriv_wire_put_u32(&w, 7), 0);
    EXPECT_EQ(tovelsshpriv_wire_put_u32(&w, 8), 0);
    // Two 32-bit values fill the eight bytes exactly. The ninth byte is refused and the stored
    // ones stay as they were.
    EXPECT_EQ(tovelsshpriv_wire_put_u8(&w, 9), LIBSSH2_ERROR_OUT_OF_BOUNDARY);
    EXPECT_EQ(to_hex(fixed, 8), "0000000700000008");
    // The storage here is an array on the stack, so freeing the writer must leave it alone.
    tovelsshpriv_wire_writer_free(&w);
}

TEST(Base64, DecodesStrictlyAndSkipsLineBreaks) {
    struct Case { const char *text; int expected; const char *bytes; };
    // In QR== the second character stands for 010001, and its last four bits belong to no output
    // byte. They must be zero, as in QQ==, where it is 010000.
    const Case cases[] = {
        {"", 0, ""},
        {"QQ==", 0, "41"},
        {"QUI=", 0, "4142"},
        {"QUJD", 0, "414243"},
        {"QU\r\nJD\n", 0, "414243"},
        {" Q U J D\t", 0, "414243"},
        {"QR==", -1, ""},   // non-zero trailing bits
        {"QUJ", -1, ""},    // incomplete group
        {"Q===", -1, ""},
        {"QQ==QQ==", -1, ""},
        {"QU*D", -1, ""},
        {"QUJD=", -1, ""},
    };
    for (const Case &c : cases) {
        // The release at the end of the loop runs for failing rows too, so both start out as null
        // and 0.
        unsigned char *out = nullptr;
        size_t length = 0;
        EXPECT_EQ(tovelsshpriv_base64_decode(c.text, std::strlen(c.text), &out, &length), c.expected) << c.text;
        if (c.expected == 0) {
            EXPECT_EQ(to_hex(out, length), c.bytes) << c.text;
        }
        tovelsshpriv_wipe_free(out, length);
    }
    char encoded[16];
    // The flag selects padding: without it two bytes give three characters, with it one byte is
    // filled up to four. The count leaves out the terminating NUL.
    EXPECT_EQ(tovelsshpriv_base64_encode("AB", 2, false, encoded), 3u);
    EXPECT_STREQ(encoded, "QUI");
    EXPECT_EQ(tovelsshpriv_base64_encode("A", 1, true, encoded), 4u);
    EXPECT_STREQ(encoded, "QQ==");
}

} // namespace
