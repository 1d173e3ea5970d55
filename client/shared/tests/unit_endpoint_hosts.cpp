/*
 * Pins down how local socket and pipe paths are turned into host names and back. Two host forms
 * are covered: base32 labels under the unix and pipe suffixes of tovelssh.localhost, and
 * hexadecimal labels under pipe.tovelcove.invalid. Between them come the rules for pipe paths
 * themselves, since both pipe forms yield a lower-case path. Apart from letter case, the decoders
 * refuse spellings the encoders would not write. Refusals are exceptions with a fixed message or,
 * in the buffer functions, false with the outputs cleared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tc/endpoint_hosts.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/pipe_names.hpp"
#include "tc/text.hpp"
#include "tc/test/errors.hpp"

namespace {

using namespace std::string_literals;

using tc::test::error_of;

const std::string too_long = "Socket path is too long or invalid for an TovelSSH address.";
const std::string path_message = "Enter a local named pipe path beginning with \\\\.\\pipe\\.";
const std::string character_message =
    "Pipe names may contain letters, numbers, dots, hyphens, and underscores.";

struct Decoded {
  bool ok;
  int pipe;
  std::string path;
};

// Wraps the buffer decoder and checks its output contract on the way. length and pipe start at 99
// and 7, so a refusal that left them untouched would show. On success strlen must equal length,
// which proves a terminator and no NUL inside the path.
Decoded decode(const std::string& host) {
  char path[tc::socket_path_capacity];
  std::size_t length = 99;
  int pipe = 7;
  const bool ok = tc::decode_socket_host(host.data(), host.size(), &pipe, path, &length);
  if (!ok) {
    EXPECT_EQ(pipe, 0) << host;
    EXPECT_EQ(length, 0u) << host;
    return {false, 0, ""};
  }
  EXPECT_EQ(std::strlen(path), length);
  return {true, pipe, std::string(path, length)};
}

// Known answers computed once with a reference base32 encoder (RFC 4648).
TEST(UnixHosts, EncodeKnownAnswersAndDecodeBack) {
  // Worked by hand, "/" is 0x2F, bits 00101111: the first five give 5, an f, and the remaining 111
  // filled up with zeros gives 28, a 4. Labels break after 50 characters, so the 32-byte notes
  // path, 52 characters in base32, becomes 50 and 2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "f4.unix.tovelssh.localhost"},
      {"/run/app.sock", "f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost"},
      {"/var/run/notes/app-server.socket",
       "f53gc4rpoj2w4l3on52gk4zpmfyhalltmvzhmzlsfzzw6y3lmv.2a.unix.tovelssh.localhost"},
      {"/run/my app.sock", "f5zhk3rpnv4saylqoaxhg33dnm.unix.tovelssh.localhost"},
      {"/home/jos\xC3\xA9/s", "f5ug63lff5vg646dvexxg.unix.tovelssh.localhost"},
      {"/" + std::string(139, 'a'),
       "f5qwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmf.qwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbm"
       "fqwcylbmfqw.cylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcy.lbmfqwcylbmfqwcylbmfqwcylbmf"
       "qwcylbmfqwcylbmfqwcylb.mfqwcylbmfqwcylbmfqwcylb.unix.tovelssh.localhost"},
  };
  for (const auto& [path, host] : cases) {
    EXPECT_EQ(tc::encode_unix_host(path), host);
    char buffer[tc::socket_host_capacity];
    std::size_t length = 0;
    ASSERT_TRUE(tc::encode_unix_host_buffer(path.data(), path.size(), buffer, &length));
    EXPECT_EQ(std::string(buffer), host);
    EXPECT_EQ(length, host.size());

    for (const std::string& spelling : {host, tc::ascii_lowercase(host)}) {
      const Decoded d = decode(spelling);
      EXPECT_TRUE(d.ok) << spelling;
      EXPECT_EQ(d.pipe, 0);
      EXPECT_EQ(d.path, path);
    }
    std::string upper = host;
    // The cast keeps toupper's argument in the unsigned char range; a negative char would be
    // undefined behaviour.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decode(upper).path, path);
  }
  // The longest path that encodes: 140 bytes take 224 base32 characters, and 4 dots between labels
  // and the 24-character suffix bring the host to 252.
  EXPECT_EQ(tc::encode_unix_host("/" + std::string(139, 'a')).size(), 252u);
}

TEST(UnixHosts, EncoderRefusals) {
  // A path must be absolute, free of control bytes and at most 140 bytes long, so a slash with 140
  // letters is already one byte too many.
  for (const std::string& path :
       {""s, "run/app.sock"s, "/a\tb"s, "/a\nb"s, "/a\x7F"s, "/a\0b"s, "/" + std::string(140, 'a'),
        "/" + std::string(144, 'a')}) {
    EXPECT_EQ(error_of([&] { tc::encode_unix_host(path); }), too_long) << path.size();
    // Stale contents show that a refusal empties the buffer and zeroes the length, so a caller
    // that ignores the result finds an empty string.
    char buffer[tc::socket_host_capacity] = "junk";
    std::size_t length = 5;
    EXPECT_FALSE(tc::encode_unix_host_buffer(path.data(), path.size(), buffer, &length));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(length, 0u);
  }
  char buffer[tc::socket_host_capacity];
  std::size_t length = 0;
  EXPECT_FALSE(tc::encode_unix_host_buffer(nullptr, 1, buffer, &length));
}

TEST(UnixHosts, DecoderAcceptsOnlyTheCanonicalForm) {
  const Decoded pipe = decode("lroc4xdqnfygkxdbobya.pipe.tovelssh.localhost");
  EXPECT_TRUE(pipe.ok);
  EXPECT_EQ(pipe.pipe, 1);
  EXPECT_EQ(pipe.path, "\\\\.\\pipe\\app");

  const std::string long_host =
      "f53gc4rpoj2w4l3on52gk4zpmfyhalltmvzhmzlsfzzw6y3lmv.2a.unix.tovelssh.localhost";
  // Several of these would give a path in a lenient base32 reader, and one socket would then have
  // several host names. In f5, for instance, the second character is 29, binary 11101, whose two
  // unused low bits are 01; f4 leaves 00 there.
  for (const std::string& host : {
           "f4.unix.tovelssh.localhost."s,             // trailing dot
           "f4======.unix.tovelssh.localhost"s,        // fill characters
           "f.4.unix.tovelssh.localhost"s,             // dot out of place
           ".f4.unix.tovelssh.localhost"s,             // leading dot
           "f53gc4rpoj2w4l3on52gk4zpmfyhalltmvzhmzlsfzzw6y3lm.v2a.unix.tovelssh.localhost"s,
           "f53gc4rpoj2w4l3on52gk4zpmfyhalltmvzhmzlsfzzw6y3lmv2a.unix.tovelssh.localhost"s,
           "f5.unix.tovelssh.localhost"s,              // leftover bits not zero
           ".unix.tovelssh.localhost"s,                // suffix alone
           "f.unix.tovelssh.localhost"s,               // no whole byte
           "f4.tcp.tovelssh.localhost"s,               // other suffix
           "f4.unix.tovelssh.localhost\0"s,            // NUL
           "f1.unix.tovelssh.localhost"s,              // outside the alphabet
           "ee.unix.tovelssh.localhost"s,              // decodes to "!" (not absolute)
           "be.unix.tovelssh.localhost"s,              // decodes to a tab
           "f4aq.unix.tovelssh.localhost"s,            // "/" and a control byte
           "lroc4xdqnfygkxdbobya.unix.tovelssh.localhost"s,  // a pipe under the Unix suffix
       }) {
    EXPECT_FALSE(decode(host).ok) << host;
  }
  EXPECT_TRUE(decode(long_host).ok);

  // Pipe form: upper-case letters, spaces and short paths are refused even
  // though the same bytes would pass the Unix rules.
  for (const std::string& host : {
           "lroc4xdqnfygkxcbobya.pipe.tovelssh.localhost"s,  // \\.\pipe\App
           "lroc4xdqnfygkxdbebqxa4a.pipe.tovelssh.localhost"s,  // \\.\pipe\a app (space)
           "lroc4xdqnfygkxa.pipe.tovelssh.localhost"s,          // \\.\pipe\ only
           "f5zhk3rpmfyhalttn5rww.pipe.tovelssh.localhost"s,    // /run/app.sock as a pipe
       }) {
    EXPECT_FALSE(decode(host).ok) << host;
  }

  // The canonical labels of a 141-byte path make a host of 254 characters,
  // beyond what the encoder writes, so they do not decode either.
  const std::string beyond =
      "f5qwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmf.qwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbm"
      "fqwcylbmfqw.cylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcylbmfqwcy.lbmfqwcylbmfqwcylbmfqwcylbmf"
      "qwcylbmfqwcylbmfqwcylb.mfqwcylbmfqwcylbmfqwcylbme.unix.tovelssh.localhost";
  // 141 bytes need 226 base32 characters, two more than 140 bytes do, hence 254 and not 252.
  EXPECT_EQ(beyond.size(), 254u);
  EXPECT_FALSE(decode(beyond).ok);

  char path[tc::socket_path_capacity];
  std::size_t length = 1;
  int flag = 1;
  EXPECT_FALSE(tc::decode_socket_host(nullptr, 30, &flag, path, &length));
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(length, 0u);
}

TEST(PipeNames, CanonicalPathsAndOwnerSuffixes) {
  // Prefix and name come out in lower case whatever their spelling. A name may have up to 101
  // characters, which makes 110 with the nine-character prefix.
  EXPECT_EQ(tc::canonical_pipe_path("\\\\.\\PIPE\\My.App"), "\\\\.\\pipe\\my.app");
  EXPECT_EQ(tc::canonical_pipe_path("\\\\.\\pipe\\" + std::string(101, 'A')),
            "\\\\.\\pipe\\" + std::string(101, 'a'));
  // A wrong prefix or name length gets the path message, a bad character inside the name the
  // character message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"\\\\.\\pipe\\", path_message},
      {"\\\\.\\pipe\\" + std::string(102, 'a'), path_message},
      {"//./pipe/abc", path_message},
      {"\\\\server\\pipe\\abc", path_message},
      {"\\\\.\\pipe\\a b", character_message},
      {"\\\\.\\pipe\\a/b", character_message},
      {"\\\\.\\pipe\\a\\b", character_message},
      {"\\\\.\\pipe\\a\0b"s, character_message},
      {"\\\\.\\pipe\\caf\xC3\xA9", character_message},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of([&] { tc::canonical_pipe_path(c.first); }), c.second) << c.first;
  }

  // The owner is what follows the last ".s-", and it counts only as a complete SID in standard
  // form. It comes back with a capital S and capital hex digits, while 0x stays in lower case. A
  // hexadecimal authority is taken for 0x123456789abc but not for 5, and up to 15 parts may follow
  // the authority. A name without such a suffix gives an empty string, not an error.
  const std::vector<std::pair<std::string, std::string>> owners = {
      {"\\\\.\\pipe\\app.s-1-5-32-544", "S-1-5-32-544"},
      {"\\\\.\\pipe\\App.S-1-5-18", "S-1-5-18"},
      {"\\\\.\\pipe\\app.s-1-22-1-1000", "S-1-22-1-1000"},
      {"\\\\.\\pipe\\a.s-1-5-18.s-1-5-32-544", "S-1-5-32-544"},
      {"\\\\.\\pipe\\a.s-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295"},
      {"\\\\.\\pipe\\a.s-1-0x123456789abc-1", "S-1-0x123456789ABC-1"},
      {"\\\\.\\pipe\\.s-1-5-18", ""},              // no name character before the suffix
      {"\\\\.\\pipe\\app.s-1-5-018", ""},          // leading zero: not the standard form
      {"\\\\.\\pipe\\app.s-1-5-4294967296", ""},   // part beyond 32 bits
      {"\\\\.\\pipe\\app.s-2-5-18", ""},           // revision 2
      {"\\\\.\\pipe\\app.s-1-0x5-1", ""},          // small authority written in hex
      {"\\\\.\\pipe\\app.s-1-5-18.x", ""},         // the last ".s-" is not followed by a SID
      {"\\\\.\\pipe\\app.s-1-5-", ""},
      {"\\\\.\\pipe\\app.s-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"\\\\.\\pipe\\app.s-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", ""},
      {"\\\\.\\pipe\\app", ""},
  };
  for (const auto& [path, sid] : owners) EXPECT_EQ(tc::pipe_owner_sid(path), sid) << path;
  EXPECT_EQ(error_of([] { tc::pipe_owner_sid("pipe"); }), path_message);

  char out[tc::pipe_path_capacity] = "junk";
  // Ten characters are the nine of the prefix and one of name. The length output may be null, and
  // a refusal still empties the buffer.
  EXPECT_TRUE(tc::normalize_pipe_path("\\\\.\\pipe\\x", 10, out, nullptr));
  EXPECT_STREQ(out, "\\\\.\\pipe\\x");
  EXPECT_FALSE(tc::normalize_pipe_path("short", 5, out, nullptr));
  EXPECT_EQ(out[0], '\0');
}

TEST(PipeHosts, EncodeAndDecode) {
  // The prefix is dropped and the name, lowered first, is written as two hex digits a byte: App
  // becomes app, then 61 70 70. The decoder puts the prefix back.
  EXPECT_EQ(tc::encode_pipe_host("\\\\.\\pipe\\App"), "617070.pipe.tovelcove.invalid");
  EXPECT_EQ(tc::decode_pipe_host("617070.pipe.tovelcove.invalid"), "\\\\.\\pipe\\app");
  EXPECT_EQ(tc::decode_pipe_host("617070.PIPE.TOVELCOVE.INVALID"), "\\\\.\\pipe\\app");

  const std::string name30(30, 'a');
  std::string label60;
  for (int i = 0; i < 30; ++i) label60 += "61";
  EXPECT_EQ(tc::encode_pipe_host("\\\\.\\pipe\\" + name30), label60 + ".pipe.tovelcove.invalid");
  EXPECT_EQ(tc::encode_pipe_host("\\\\.\\pipe\\" + name30 + "b"),
            label60 + ".62.pipe.tovelcove.invalid");
  std::string longest;
  for (int i = 0; i < 101; ++i) longest += "7a";
  const std::string longest_host = longest.substr(0, 60) + "." + longest.substr(60, 60) + "." +
                                   longest.substr(120, 60) + "." + longest.substr(180) +
                                   ".pipe.tovelcove.invalid";
  EXPECT_EQ(tc::encode_pipe_host("\\\\.\\pipe\\" + std::string(101, 'z')), longest_host);
  // A label holds 30 name bytes as 60 digits, so 101 bytes give 202 digits split 60, 60, 60 and
  // 22. With 3 dots and the 23-character suffix that is 228.
  EXPECT_EQ(longest_host.size(), 228u);
  EXPECT_EQ(tc::decode_pipe_host(longest_host), "\\\\.\\pipe\\" + std::string(101, 'z'));

  // A host outside this scheme, or the suffix with no label before it, gives an empty string. The
  // faults listed further down, where something does precede the suffix, throw.
  for (const std::string host : {"pipe.tovelcove.invalid", ".pipe.tovelcove.invalid",
                                 "617070.pipe.tovelcove.invalid.", "617070.tovelcove.localhost",
                                 "example.com", ""}) {
    EXPECT_EQ(tc::decode_pipe_host(host), "") << host;
  }
  // 417070 spells App with a capital, which the encoder would write as 617070, and 6170.70 breaks
  // a label too early. The last case is not split into labels either, yet it reports the path
  // message, so the 102-byte name is refused before the layout is compared.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"..pipe.tovelcove.invalid", "Invalid named pipe address."},
      {"61707.pipe.tovelcove.invalid", "Invalid named pipe address."},
      {"6170zz.pipe.tovelcove.invalid", "Invalid named pipe address."},
      {"417070.pipe.tovelcove.invalid", "Noncanonical named pipe address."},
      {"6170.70.pipe.tovelcove.invalid", "Noncanonical named pipe address."},
      {"617070..pipe.tovelcove.invalid", "Noncanonical named pipe address."},
      {label60.substr(0, 30) + "." + label60.substr(30) + ".pipe.tovelcove.invalid",
       "Noncanonical named pipe address."},
      {"612070.pipe.tovelcove.invalid", character_message},
      {"610070.pipe.tovelcove.invalid", character_message},
      {longest + "7a.pipe.tovelcove.invalid", path_message},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of([&] { tc::decode_pipe_host(c.first); }), c.second) << c.first;
  }
  EXPECT_EQ(error_of([] { tc::encode_pipe_host("\\\\.\\pipe\\a b"); }), character_message);
}

}  // namespace
