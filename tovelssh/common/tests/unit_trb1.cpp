/*
 * Checks the framing code from three sides: the bytes of an encoded header, the status and detail
 * of a decoded one, and a buffering reader fed in pieces. Input comes from header and frame, or is
 * spelled out as raw bytes. On the reader the order is append, then next until it stops returning
 * READY, with a consume after each frame. Payload pointers belong to the reader, so tests copy
 * what they keep.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tovelssh/trb1.h"

namespace {

std::string header(uint32_t type, uint32_t id, uint64_t length) {
  uint8_t bytes[TOVELSSH_FRAME_HEADER_SIZE];
  EXPECT_TRUE(tovelsshpriv_frame_encode_header(type, id, length, bytes));
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string frame(uint32_t type, uint32_t id, const std::string& payload) {
  return header(type, id, payload.size()) + payload;
}

// Ties the reader's init and free to a scope, so a failed ASSERT that leaves the test early still
// frees it.
struct Reader {
  TovelSSHFrameReader reader{};
  Reader() { tovelsshpriv_frame_reader_init(&reader); }
  ~Reader() { tovelsshpriv_frame_reader_free(&reader); }
  bool append(const std::string& bytes) {
    return tovelsshpriv_frame_reader_append(&reader, bytes.data(), bytes.size());
  }
  int next(TovelSSHFrame& out, uint32_t* detail = nullptr) {
    return tovelsshpriv_frame_reader_next(&reader, &out, detail);
  }
};

struct Decoded {
  uint32_t type, id;
  std::string payload;
  bool operator==(const Decoded& other) const {
    return type == other.type && id == other.id && payload == other.payload;
  }
};

TEST(Trb1, HeaderLayoutIsLittleEndianWithTypeInByteSix) {
  // The bytes of the id differ from one another, so a wrong order shows: 0x01020304 must come out
  // as 04 03 02 01, and type 23 as 17 00.
  const std::string h = header(TOVELSSH_FRAME_APP_REPLY, 0x01020304u, 0x000A0B0Cu);
  const std::string expected("TRB1\x01\x00\x17\x00\x04\x03\x02\x01\x0C\x0B\x0A\x00", 16);
  EXPECT_EQ(h, expected);

  uint8_t out[16];
  // The pairs straddle the limits: types 1 and 23 pass while 0 and 24 fail, and 1048576 bytes pass
  // while 1048577 fail.
  struct Case {
    uint32_t type;
    uint64_t length;
    bool ok;
  } cases[] = {{0, 0, false},  {1, 0, true},         {23, 0, true},
               {24, 0, false}, {5, 1048576, true},   {5, 1048577, false}};
  for (const auto& c : cases)
    EXPECT_EQ(tovelsshpriv_frame_encode_header(c.type, 1, c.length, out), c.ok) << c.type << " " << c.length;
  EXPECT_FALSE(tovelsshpriv_frame_encode_header(1, 0, 0, nullptr));

  // The helper's own writer takes type 24.
  tovelsshpriv_frame_write_header(TOVELSSH_FRAME_OPEN_REFUSED, 7, 3, out);
  TovelSSHFrameHeader decoded{};
  ASSERT_EQ(tovelsshpriv_frame_decode_header(out, &decoded, nullptr), TOVELSSH_FRAME_READY);
  EXPECT_EQ(decoded.type, 24u);
  EXPECT_EQ(decoded.id, 7u);
  EXPECT_EQ(decoded.length, 3u);
}

TEST(Trb1, DecodeRejectsBadHeadersWithDetail) {
  // Detail carries the offending value: "TRB2" read as a little-endian number is 0x32425254, and
  // length bytes 01 00 10 00 are 0x100001, or 1048577. It is 0 when the header is accepted.
  struct Case {
    std::string bytes;
    int status;
    uint32_t detail;
  } cases[] = {
      {std::string("TRB2\x01\x00\x01\x00\0\0\0\0\0\0\0\0", 16), TOVELSSH_FRAME_BAD_MAGIC, 0x32425254u},
      {std::string("TRB1\x02\x00\x01\x00\0\0\0\0\0\0\0\0", 16), TOVELSSH_FRAME_BAD_VERSION, 2},
      {std::string("TRB1\x01\x00\x05\x00\0\0\0\0\x01\x00\x10\x00", 16), TOVELSSH_FRAME_OVERSIZED, 1048577},
      {std::string("TRB1\x01\x00\x05\x00\0\0\0\0\x00\x00\x10\x00", 16), TOVELSSH_FRAME_READY, 0},
      // A reader takes bytes 6-7 as one number: a type above 255 is handed on as is.
      {std::string("TRB1\x01\x00\x05\x01\0\0\0\0\0\0\0\0", 16), TOVELSSH_FRAME_READY, 0},
  };
  for (const auto& c : cases) {
    TovelSSHFrameHeader out{};
    // Starts at a value no case expects, so the zero of an accepted header must have been written
    // by the decoder.
    uint32_t detail = 99;
    EXPECT_EQ(tovelsshpriv_frame_decode_header(reinterpret_cast<const uint8_t*>(c.bytes.data()), &out, &detail),
              c.status);
    EXPECT_EQ(detail, c.detail);
  }
  TovelSSHFrameHeader out{};
  const std::string wide("TRB1\x01\x00\x05\x01\0\0\0\0\0\0\0\0", 16);
  tovelsshpriv_frame_decode_header(reinterpret_cast<const uint8_t*>(wide.data()), &out, nullptr);
  EXPECT_EQ(out.type, 0x105u);
  EXPECT_EQ(tovelsshpriv_frame_decode_header(nullptr, &out, nullptr), TOVELSSH_FRAME_NO_OUTPUT);
}

TEST(Trb1, OutputSplitAtAnyByteDecodesToTheSameFrames) {
  const std::vector<Decoded> expected = {
      {TOVELSSH_FRAME_HELLO, 0, ""},
      {TOVELSSH_FRAME_DATA, 3, std::string("bytes\0with nul", 14)},
      {TOVELSSH_FRAME_PONG, 0xFFFFFFFFu, "p"},
      {TOVELSSH_FRAME_CLOSE, 3, ""},
  };
  std::string stream;
  for (const auto& f : expected) stream += frame(f.type, f.id, f.payload);

  // The four frames make 64 header bytes and 15 payload bytes, so the first piece runs from 0 to
  // all 79 and the cut falls once at each position.
  for (size_t split = 0; split <= stream.size(); ++split) {
    for (size_t step : {size_t{1}, size_t{7}, stream.size()}) {
      Reader r;
      std::vector<Decoded> got;
      // Runs after each append, because the reader refuses new bytes while a frame is handed out;
      // it copies and consumes until no frame is ready.
      auto drain = [&] {
        TovelSSHFrame f{};
        while (r.next(f) == TOVELSSH_FRAME_READY) {
          // The copy comes before consume, which gives the payload back to the reader; the length
          // test avoids building a string from the null pointer of an empty frame.
          got.push_back({f.type, f.id,
                         f.length ? std::string(reinterpret_cast<const char*>(f.payload), f.length) : ""});
          if (f.length == 0) {
            EXPECT_EQ(f.payload, nullptr);
          }
          tovelsshpriv_frame_reader_consume(&r.reader);
        }
      };
      ASSERT_TRUE(r.append(stream.substr(0, split)));
      drain();
      for (size_t at = split; at < stream.size(); at += step) {
        ASSERT_TRUE(r.append(stream.substr(at, step)));
        drain();
      }
      EXPECT_EQ(got, expected) << "split " << split << " step " << step;
      EXPECT_EQ(tovelsshpriv_frame_reader_length(&r.reader), 0u);
    }
  }
}

TEST(Trb1, HandedOutFrameStaysUntilConsumed) {
  Reader r;
  ASSERT_TRUE(r.append(frame(TOVELSSH_FRAME_DATA, 1, "one") + frame(TOVELSSH_FRAME_DATA, 2, "two")));
  TovelSSHFrame f{};
  ASSERT_EQ(r.next(f), TOVELSSH_FRAME_READY);
  EXPECT_EQ(f.id, 1u);
  // Appending would move the payload under the caller's feet.
  EXPECT_FALSE(r.append("x"));
  // A second next without consume returns the same frame, and the refused append has not disturbed
  // it.
  ASSERT_EQ(r.next(f), TOVELSSH_FRAME_READY);
  EXPECT_EQ(f.id, 1u);
  tovelsshpriv_frame_reader_consume(&r.reader);
  ASSERT_EQ(r.next(f), TOVELSSH_FRAME_READY);
  EXPECT_EQ(f.id, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.payload), f.length), "two");
  tovelsshpriv_frame_reader_consume(&r.reader);
  EXPECT_EQ(r.next(f), TOVELSSH_FRAME_NEED_MORE);
  EXPECT_EQ(tovelsshpriv_frame_reader_next(&r.reader, nullptr, nullptr), TOVELSSH_FRAME_NO_OUTPUT);
  EXPECT_FALSE(tovelsshpriv_frame_reader_append(&r.reader, nullptr, 1));
}

TEST(Trb1, PayloadLimitAndReaderBound) {
  Reader r;
  const std::string largest(TOVELSSH_FRAME_PAYLOAD_MAX, 'a');
  ASSERT_TRUE(r.append(frame(TOVELSSH_FRAME_DATA, 1, largest)));
  TovelSSHFrame f{};
  ASSERT_EQ(r.next(f), TOVELSSH_FRAME_READY);
  EXPECT_EQ(f.length, TOVELSSH_FRAME_PAYLOAD_MAX);
  tovelsshpriv_frame_reader_consume(&r.reader);

  // A header announcing one byte more fails before its payload arrives.
  uint32_t detail = 0;
  ASSERT_TRUE(r.append(std::string("TRB1\x01\x00\x05\x00\x01\0\0\0\x01\x00\x10\x00", 16)));
  EXPECT_EQ(r.next(f, &detail), TOVELSSH_FRAME_OVERSIZED);
  EXPECT_EQ(detail, TOVELSSH_FRAME_PAYLOAD_MAX + 1);

  // The reader never buffers more than 4 MiB.
  Reader bounded;
  const std::string chunk(1024 * 1024, 'b');
  // Append only stores bytes, so chunks without any frame magic are accepted. Four fill 4194304
  // bytes exactly; one more byte is refused and the length stays.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(bounded.append(chunk));
  EXPECT_FALSE(bounded.append("c"));
  EXPECT_EQ(tovelsshpriv_frame_reader_length(&bounded.reader), 4u * 1024 * 1024);
  EXPECT_LE(bounded.reader.capacity, size_t{TOVELSSH_FRAME_READER_MAX});
}

}  // namespace
