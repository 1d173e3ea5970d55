/*
 * Checks the socket host name encoder and decoder against each other and against a plain
 * bit-string encoder kept here. One test takes paths of 1 to 141 bytes through encode, the
 * reference and decode; the other alters finished names and re-encodes whatever still decodes.
 * encode returns an empty string for a refused path, decode returns false for a refused name.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tovelssh/socket_hosts.h"

namespace {

std::string encode(const std::string& path) {
  char out[TOVELSSH_SOCKET_HOST_SIZE];
  size_t length = 0;
  if (!tovelssh_unix_socket_host_name(path.data(), path.size(), out, &length)) return "";
  // Reading out as a C string proves that the terminator sits exactly at the reported length.
  EXPECT_EQ(std::string(out).size(), length);
  return std::string(out, length);
}

// An independent, plain encoder to compare with.
std::string reference_host(const std::string& path, const std::string& suffix) {
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string bits, label;
  for (const unsigned char c : path)
    for (int k = 7; k >= 0; --k) bits += ((c >> k) & 1) ? '1' : '0';
  while (bits.size() % 5 != 0) bits += '0';
  for (size_t i = 0; i < bits.size(); i += 5) {
    if (i > 0 && (i / 5) % 50 == 0) label += '.';
    // Worked example: "/" is 00101111, padded to 00101 11100, which gives indexes 5 and 28 and the
    // label "f4".
    label += alphabet[std::stoi(bits.substr(i, 5), nullptr, 2)];
  }
  return label + suffix;
}

bool decode(const std::string& host, int* pipe, std::string* path) {
  char out[TOVELSSH_SOCKET_PATH_SIZE];
  size_t length = 0;
  if (!tovelsshpriv_socket_host_decode(host.data(), host.size(), pipe, out, &length)) return false;
  *path = std::string(out, length);
  return true;
}

// Every path the encoder takes decodes back to itself, at every length up to
// the limit, and the label length follows L + (L - 1) / 50.
TEST(SocketHosts, RoundTripAtEveryLength) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0x20, 0xFF);
  for (size_t length = 1; length <= 141; ++length) {
    std::string path = "/";
    while (path.size() < length) {
      const int b = byte(random);
      path += static_cast<char>(b == 0x7F ? 'x' : b);
    }
    const std::string host = encode(path);
    // Rounds 8 * length / 5 up: 32 bytes are 256 bits, so 52 characters, and 51 / 50 adds one dot
    // for 53.
    const size_t characters = (8 * length + 4) / 5;
    const size_t label = characters + (characters - 1) / 50;
    if (label > TOVELSSH_SOCKET_LABEL_MAX) {
      EXPECT_EQ(host, "") << length;
      continue;
    }
    ASSERT_EQ(host, reference_host(path, TOVELSSH_UNIX_HOST_SUFFIX)) << length;
    ASSERT_EQ(host.size(), label + TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH) << length;
    int pipe = -1;
    std::string back;
    ASSERT_TRUE(decode(host, &pipe, &back)) << host;
    EXPECT_EQ(pipe, 0);
    EXPECT_EQ(back, path);
  }
  // 140 bytes make 224 characters and 4 dots; the 24-byte suffix brings the name to 252.
  EXPECT_EQ(encode("/" + std::string(139, 'a')).size(), 252u);
  EXPECT_EQ(encode("/" + std::string(140, 'a')), "");
}

// Changing any one character of a name either makes it refuse or yields the
// one name of another path: no second spelling of a path slips through.
TEST(SocketHosts, OnlyCanonicalNamesDecode) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567.019=-";
  for (const std::string host : {
           "f5zhk3rpmfyhalttn5rww.unix.tovelssh.localhost",
           "lroc4xdqnfygkxdbobya.pipe.tovelssh.localhost",
           "f54hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb4hq6dypb.4hq6dypb4hq6dypb4hq6dypb4hq6dypb4h"
           "q6dypb4hq6dypa.unix.tovelssh.localhost",
       }) {
    const size_t labels = host.size() - TOVELSSH_SOCKET_HOST_SUFFIX_LENGTH;
    for (size_t i = 0; i < labels; ++i) {
      for (const char c : alphabet) {
        std::string changed = host;
        changed[i] = c;
        int pipe = 0;
        std::string path;
        if (!decode(changed, &pipe, &path)) continue;
        // The first name's 21 characters carry 105 bits for 13 bytes. Turning its last "w" (10110)
        // into "x" (10111) sets only the spare bit, so a decoder that ignored it would return the
        // old path, whose reference spelling differs from changed.
        EXPECT_EQ(reference_host(path, pipe ? TOVELSSH_PIPE_HOST_SUFFIX : TOVELSSH_UNIX_HOST_SUFFIX),
                  changed);
      }
    }
  }
}

}  // namespace
