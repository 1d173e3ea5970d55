/*
 * Turns socket paths into host names and back. A path is written in lower-case base32, split by
 * dots into labels of at most 50 characters, and followed by a suffix that tells Unix sockets from
 * pipes. Decoding reverses this and then encodes the result again, so that each path has exactly
 * one accepted host name. The buffer functions report failure by returning false; encode_unix_host
 * wraps one of them and throws.
 */
#include "tc/endpoint_hosts.hpp"

#include <cstring>
#include <stdexcept>

namespace tc {
namespace {

constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t suffix_length = 24;
// With the 24 characters of the suffix this makes 253, the longest host name DNS allows. It is
// tighter than unix_path_limit: 140 bytes take 224 characters and 4 dots, while 141 take 226 and
// 4, one too many.
constexpr std::size_t label_limit = 229;  // base32 characters and dots
constexpr std::size_t unix_path_limit = 144;
constexpr std::size_t dot_every = 50;

bool is_path_byte(unsigned char c) noexcept { return c >= 0x20 && c != 0x7F; }

// Rounds up to whole characters of five bits: 2 bytes are 16 bits and take 4.
std::size_t base32_length(std::size_t bytes) noexcept { return (8 * bytes + 4) / 5; }
std::size_t dot_count(std::size_t characters) noexcept {
  // Subtracting one avoids a dot after a full last label: 50 characters need none, 51 need one.
  return characters == 0 ? 0 : (characters - 1) / dot_every;
}

// Writes the labels and the suffix; the caller has checked that they fit.
std::size_t write_host(const unsigned char* path, std::size_t length, const char* suffix,
                       char* out) noexcept {
  std::size_t n = 0, k = 0;
  unsigned bits = 0, waiting = 0;
  auto put = [&](unsigned value) {
    if (k > 0 && k % dot_every == 0) out[n++] = '.';
    out[n++] = alphabet[value & 31u];
    ++k;
  };
  // Bits queue up in the low end of bits, and five at a time leave from the top. "/a" is 00101111
  // 01100001, which gives 5, 29, 16 and a remaining 1; padded with zeros on the right, that is 16
  // again, so the labels read "f5qq".
  for (std::size_t i = 0; i < length; ++i) {
    bits = (bits << 8) | path[i];
    waiting += 8;
    while (waiting >= 5) {
      waiting -= 5;
      put(bits >> waiting);
    }
    // Drops the bits already written, so at most four remain and the next shift by eight cannot
    // overflow.
    bits &= (1u << waiting) - 1u;
  }
  if (waiting > 0) put(bits << (5 - waiting));
  std::memcpy(out + n, suffix, suffix_length);
  n += suffix_length;
  out[n] = '\0';
  return n;
}

bool is_pipe_name_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

// The outputs are cleared first, so a caller that ignores the result finds an empty host. The path
// must be absolute and free of control bytes.
bool encode_unix_host_buffer(const char* path, std::size_t path_length,
                             char out[socket_host_capacity], std::size_t* out_length) noexcept {
  if (out_length != nullptr) *out_length = 0;
  if (out != nullptr) out[0] = '\0';
  if (out == nullptr || out_length == nullptr || path == nullptr || path_length == 0 ||
      path[0] != '/' || path_length > unix_path_limit)
    return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(path);
  for (std::size_t i = 0; i < path_length; ++i) {
    if (!is_path_byte(bytes[i])) return false;
  }
  const std::size_t characters = base32_length(path_length);
  if (characters + dot_count(characters) > label_limit) return false;
  *out_length = write_host(bytes, path_length, unix_host_suffix, out);
  return true;
}

std::string encode_unix_host(const std::string& path) {
  char host[socket_host_capacity];
  std::size_t length = 0;
  if (!encode_unix_host_buffer(path.data(), path.size(), host, &length))
    throw std::runtime_error("Socket path is too long or invalid for an TovelSSH address.");
  return std::string(host, length);
}

// Returns true with the path, its length and the pipe flag set. Letter case in the host does not
// matter, because host names are compared without it.
bool decode_socket_host(const char* host, std::size_t host_length, int* pipe,
                        char path[socket_path_capacity], std::size_t* path_length) noexcept {
  if (pipe != nullptr) *pipe = 0;
  if (path_length != nullptr) *path_length = 0;
  if (host == nullptr || pipe == nullptr || path == nullptr || path_length == nullptr) return false;
  path[0] = '\0';
  // At least one character must precede the suffix, and the upper bound leaves room for the final
  // zero in the local buffers.
  if (host_length < suffix_length + 1 || host_length > socket_host_capacity - 1 ||
      std::memchr(host, '\0', host_length) != nullptr)
    return false;

  char lowered[socket_host_capacity];
  for (std::size_t i = 0; i < host_length; ++i) {
    const char c = host[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
  }
  const std::size_t labels = host_length - suffix_length;
  bool is_pipe;
  if (std::memcmp(lowered + labels, unix_host_suffix, suffix_length) == 0)
    is_pipe = false;
  else if (std::memcmp(lowered + labels, pipe_tovelssh_host_suffix, suffix_length) == 0)
    is_pipe = true;
  else
    return false;

  std::size_t length = 0;
  unsigned bits = 0, waiting = 0;
  for (std::size_t i = 0; i < labels; ++i) {
    const char c = lowered[i];
    // Dots are skipped wherever they stand; the comparison at the end refuses those in the wrong
    // place.
    if (c == '.') continue;
    unsigned value;
    if (c >= 'a' && c <= 'z')
      value = static_cast<unsigned>(c - 'a');
    else if (c >= '2' && c <= '7')
      value = static_cast<unsigned>(c - '2' + 26);
    else
      return false;
    bits = (bits << 5) | value;
    waiting += 5;
    if (waiting >= 8) {
      waiting -= 8;
      const auto byte = static_cast<unsigned char>(bits >> waiting);
      bits &= (1u << waiting) - 1u;
      if (!is_path_byte(byte) || length == socket_path_capacity - 1) return false;
      path[length++] = static_cast<char>(byte);
    }
  }
  path[length] = '\0';

  const auto* bytes = reinterpret_cast<const unsigned char*>(path);
  char again[socket_host_capacity];
  std::size_t again_length = 0;
  if (is_pipe) {
    // The prefix has 9 bytes, so 10 is the shortest path that names a pipe.
    if (length < 10 || length > 110 || std::memcmp(path, "\\\\.\\pipe\\", 9) != 0) return false;
    for (std::size_t i = 9; i < length; ++i) {
      if (!is_pipe_name_byte(bytes[i])) return false;
    }
    // 110 bytes take 176 characters and 3 dots, well within a host name.
    again_length = write_host(bytes, length, pipe_tovelssh_host_suffix, again);
  } else if (!encode_unix_host_buffer(path, length, again, &again_length)) {
    path[0] = '\0';
    return false;
  }
  // Several spellings can decode to one path: "f5qr" gives "/a" like "f5qq", as its leftover bits
  // are ignored. Encoding again yields "f5qq", so the other is refused. The suffix was matched
  // above and needs no second comparison.
  if (again_length != host_length || std::memcmp(again, lowered, labels) != 0) {
    path[0] = '\0';
    return false;
  }
  *pipe = is_pipe ? 1 : 0;
  *path_length = length;
  return true;
}

}  // namespace tc
