/*
 * Checks the session packet format and the private channels that carry it. Encoder output is fed
 * straight back to the decoder, while put_u32 and body write bytes by hand, so the decoder also
 * meets input the encoder would refuse to make. The later tests send packets through a connected
 * pair of channels and look at how a blocked reader is stopped and how a bad length or a closed
 * peer is reported. Failures are compared as message text through error_of.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "tc/channel.hpp"
#include "tc/test/errors.hpp"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<unsigned char>;

using tc::test::error_of;

// Appends v low byte first, whatever the host's byte order: 7 becomes 07 00 00 00.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Builds a packet body by hand: magic, version 1, kind, id 7 and part count make 20 bytes, then
// each part follows as a length and its bytes. UINT32_MAX for count_override means the real number
// of parts; another value lets the count disagree with what follows.
Bytes body(std::int32_t kind, const std::vector<std::string>& parts, std::uint32_t count_override = UINT32_MAX) {
  Bytes b = {'T', 'C', 'I', 'P'};
  put_u32(b, 1);
  put_u32(b, static_cast<std::uint32_t>(kind));
  put_u32(b, 7);
  put_u32(b, count_override == UINT32_MAX ? static_cast<std::uint32_t>(parts.size()) : count_override);
  for (const auto& p : parts) {
    put_u32(b, static_cast<std::uint32_t>(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

constexpr char invalid[] = "Invalid session protocol message.";

TEST(Channel, EncodeDecodeRoundTrip) {
  const tc::Packet empty{5, 0, {}};
  const Bytes e = tc::encode_packet(empty);
  EXPECT_EQ(e.size(), 20u);
  EXPECT_EQ(std::string(e.begin(), e.begin() + 4), "TCIP");

  tc::Packet packet{18, 0xFFFFFFFFu, {"", "text \xC3\xA9", std::string(1000, 'x')}};
  const tc::Packet back = tc::decode_packet(tc::encode_packet(packet));
  EXPECT_EQ(back.kind, 18);
  EXPECT_EQ(back.id, 0xFFFFFFFFu);
  EXPECT_EQ(back.parts, packet.parts);
}

TEST(Channel, EncoderLimits) {
  tc::Packet many{1, 1, std::vector<std::string>(155, "p")};
  EXPECT_NO_THROW(tc::decode_packet(tc::encode_packet(many)));
  many.parts.emplace_back("p");
  EXPECT_EQ(error_of([&] { tc::encode_packet(many); }), invalid);

  // One part that fills the body to exactly 2 MiB, and one byte more.
  tc::Packet largest{1, 1, {std::string(tc::max_packet_body - 24, 'a')}};
  // The 24 bytes taken off are the 20-byte header and the part's own 4-byte length.
  EXPECT_EQ(tc::encode_packet(largest).size(), tc::max_packet_body);
  largest.parts[0].push_back('a');
  EXPECT_EQ(error_of([&] { tc::encode_packet(largest); }), invalid);
}

TEST(Channel, DecoderRefusals) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  Bytes bad_magic = body(1, {});
  bad_magic[0] = 'X';
  Bytes bad_version = body(1, {});
  bad_version[4] = 2;
  Bytes truncated = body(1, {"abc"});
  truncated.pop_back();
  Bytes trailing = body(1, {"abc"});
  trailing.push_back(0);
  Bytes past_end = body(1, {"abc"});
  // Byte 20 is the low byte of the first part's length, right after the header, so the length
  // claims 200 bytes where 3 remain.
  past_end[20] = 200;
  const Case cases[] = {
      {"short body", Bytes(19, 0), invalid},
      {"bad magic", bad_magic, invalid},
      {"bad version", bad_version, invalid},
      {"156 parts", body(1, {}, 156), invalid},
      {"count past end", body(1, {}, 1), invalid},
      {"truncated part", truncated, invalid},
      {"part length past end", past_end, invalid},
      {"trailing byte", trailing, invalid},
      {"NUL in text", body(1, {"a\0b"s}), invalid},
      {"invalid UTF-8 text", body(1, {"\xC3("}), "Invalid UTF-8 text."},
      {"kind 35 with 3 parts", body(35, {"a", "b", "c"}), invalid},
      {"kind 35 binary over 1 MiB", body(35, {"a", std::string(1048577, '\0')}), invalid},
      {"kind 36 binary over 64 KiB", body(36, {std::string(65537, '\0')}), invalid},
      {"kind 36 with 2 parts is text", body(36, {"a", "\0"s}), invalid},
      {"kind 37 with 3 parts is text", body(37, {"a", "b", "\0"s}), invalid},
      {"kind 37 fifth part over 64 KiB", body(37, {"a", "b", "c", "d", std::string(65537, 'x')}), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { tc::decode_packet(c.bytes); }), c.error) << c.what;
}

// Kinds 35, 36 and 37 may carry bytes that are not text, depending on position: the last of one or
// two parts in 35 (up to 1 MiB), the sole part in 36 (up to 64 KiB), the last of four or five in
// 37.
TEST(Channel, BinaryPartsOfEndpointMessages) {
  const std::string binary = "\0\xFF\x80"s;
  EXPECT_EQ(tc::decode_packet(body(35, {"text", binary})).parts[1], binary);
  EXPECT_EQ(tc::decode_packet(body(35, {binary})).parts[0], binary);
  EXPECT_EQ(tc::decode_packet(body(35, {"a", std::string(1048576, '\0')})).parts[1].size(), 1048576u);
  EXPECT_EQ(tc::decode_packet(body(36, {std::string(65536, '\0')})).parts[0].size(), 65536u);
  EXPECT_EQ(tc::decode_packet(body(37, {"a", "b", "c", binary})).parts[3], binary);
  EXPECT_EQ(tc::decode_packet(body(37, {"a", "b", "c", "d", binary})).parts[4], binary);
  EXPECT_EQ(tc::decode_packet(body(1, {""})).parts[0], "");
}

TEST(Channel, FramesCrossTheChannelAndReaderStops) {
  auto [parent, child] = tc::create_private_channels();
  tc::write_packet(*parent, tc::Packet{9, 3, {"server"}});
  const tc::Packet got = tc::read_packet(*child);
  EXPECT_EQ(got.kind, 9);
  EXPECT_EQ(got.parts, std::vector<std::string>{"server"});

  // A reader blocked on an idle channel is stopped from another thread.
  std::string reader_error;
  // The lambda holds a raw pointer, so parent must outlive the thread. stop_reader joins it, which
  // also lets reader_error be read below without a lock.
  std::thread reader([&, endpoint = parent.get()] { reader_error = error_of([&] { tc::read_packet(*endpoint); }); });
  tc::stop_reader(*parent, reader);
  EXPECT_FALSE(reader.joinable());
  EXPECT_EQ(reader_error, "The isolated session disconnected.");
  std::thread empty;
  tc::stop_reader(*parent, empty);
}

TEST(Channel, RefusedLengthIsReportedAndClosedPeerDisconnects) {
  auto [parent, child] = tc::create_private_channels();
  const unsigned char too_long[4] = {0x01, 0x00, 0x20, 0x00};  // 2 MiB + 1
  ASSERT_EQ(::write(child->write, too_long, 4), 4);
  // Just the length was sent and the child is still open, so the refusal has to come from the
  // length alone; a reader waiting for the body would block here.
  EXPECT_EQ(error_of([&, p = parent.get()] { tc::read_packet(*p); }), invalid);

  child.reset();
  EXPECT_EQ(error_of([&, p = parent.get()] { tc::read_packet(*p); }), "The isolated session disconnected.");
  // Writing to a closed pipe or socket raises SIGPIPE by default, which would end the test
  // process; the failure has to surface as an exception.
  EXPECT_EQ(error_of([&, p = parent.get()] { tc::write_packet(*p, tc::Packet{1, 0, {"x"}}); }),
            "The isolated session disconnected.");
}

TEST(Channel, EndpointArguments) {
  int r = -1, w = -1;
  EXPECT_TRUE(tc::parse_endpoint_arguments("3", "14", r, w));
  EXPECT_EQ(r, 3);
  EXPECT_EQ(w, 14);
  for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
           {"", "4"}, {"-1", "4"}, {"3", "4x"}, {"+3", "4"}, {"3", "99999999999"}})
    EXPECT_FALSE(tc::parse_endpoint_arguments(a, b, r, w)) << a << " " << b;
}

}  // namespace
