/*
 * Checks and lowercases named pipe paths, and finds the SID that a path's name may end with.
 * normalize_pipe_path yields the form pipe_name_sid expects, since the latter searches for a
 * lowercase marker and counts on the fixed prefix length. The SID text is parsed, written again in
 * standard form, and accepted only if that matches the path's own text apart from letter case.
 * Failure is told by false and a message in the one, by an empty string in the other.
 */
#include "tc/pipe_names.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tc {
namespace {

constexpr std::size_t prefix_length = 9;

// The result is false in every case, so a caller can report and fail in one statement; a null
// buffer just drops the message.
bool set_error(char* error, const char* message) noexcept {
  if (error != nullptr) std::snprintf(error, pipe_error_capacity, "%s", message);
  return false;
}

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }

// Backslash and NUL are excluded, so the name adds no further path level and the result stays
// whole as a C string.
bool is_name_character(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_';
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_digit(char c) noexcept {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the SID text "S-1-<authority>(-<subauthority>)*" the way the system's
// own SID reader does and writes the standard text form of the SID it names.
// Returns false for text that names no SID. Non-standard spellings (leading
// zeros, a hexadecimal authority below 2^32) read fine but give a standard
// form of another spelling, which the caller compares against.
bool standard_sid_text(const char* text, std::size_t length, char out[pipe_sid_capacity]) noexcept {
  if (length < 4 || text[0] != 'S' || text[1] != '-') return false;
  std::size_t at = 2;
  auto read_decimal = [&](std::uint64_t limit, std::uint64_t& value) {
    if (at >= length || !is_digit(text[at])) return false;
    value = 0;
    while (at < length && is_digit(text[at])) {
      value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
      // Checked after each digit, so the next multiplication starts from at most the limit and
      // cannot overflow 64 bits.
      if (value > limit) return false;
      ++at;
    }
    return true;
  };
  std::uint64_t revision = 0;
  if (!read_decimal(0xFF, revision) || revision != 1) return false;
  if (at >= length || text[at] != '-') return false;
  ++at;
  std::uint64_t authority = 0;
  if (length - at > 2 && text[at] == '0' && lower(text[at + 1]) == 'x') {
    at += 2;
    std::size_t digits = 0;
    while (at < length && hex_digit(text[at]) >= 0) {
      authority = authority * 16 + static_cast<std::uint64_t>(hex_digit(text[at]));
      // Twelve digits are the 48 bits of a SID authority; leading zeros count towards them.
      if (++digits > 12) return false;
      ++at;
    }
    if (digits == 0) return false;
  } else if (!read_decimal(0xFFFFFFFFull, authority)) {
    return false;
  }
  // An authority of 0x5 is written as S-1-5, while 2^32 becomes S-1-0x000100000000.
  int written = authority < 0x100000000ull
                    ? std::snprintf(out, pipe_sid_capacity, "S-1-%llu",
                                    static_cast<unsigned long long>(authority))
                    : std::snprintf(out, pipe_sid_capacity, "S-1-0x%012llX",
                                    static_cast<unsigned long long>(authority));
  std::size_t used = static_cast<std::size_t>(written);
  int subauthorities = 0;
  while (at < length) {
    if (text[at] != '-' || ++subauthorities > 15) return false;
    ++at;
    std::uint64_t value = 0;
    if (!read_decimal(0xFFFFFFFFull, value)) return false;
    written = std::snprintf(out + used, pipe_sid_capacity - used, "-%llu",
                            static_cast<unsigned long long>(value));
    // snprintf returns the length it needed, so a value equal to the space left already means the
    // text was cut.
    if (written < 0 || static_cast<std::size_t>(written) >= pipe_sid_capacity - used) return false;
    used += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool normalize_pipe_path(const char* bytes, std::size_t length, char out[pipe_path_capacity],
                         char error[pipe_error_capacity]) noexcept {
  if (out != nullptr) out[0] = '\0';
  // Nine prefix characters plus a name of 1 to 101.
  if (bytes == nullptr || out == nullptr || length < 10 || length > 110)
    return set_error(error, pipe_path_message);
  for (std::size_t i = 0; i < prefix_length; ++i) {
    if (lower(bytes[i]) != pipe_prefix[i]) return set_error(error, pipe_path_message);
  }
  for (std::size_t i = prefix_length; i < length; ++i) {
    if (!is_name_character(bytes[i])) return set_error(error, pipe_character_message);
  }
  std::memcpy(out, pipe_prefix, prefix_length);
  for (std::size_t i = prefix_length; i < length; ++i) out[i] = lower(bytes[i]);
  out[length] = '\0';
  return true;
}

void pipe_name_sid(const char* canonical_path, char out[pipe_sid_capacity]) noexcept {
  if (out == nullptr) return;
  out[0] = '\0';
  if (canonical_path == nullptr) return;
  const std::size_t length = std::strlen(canonical_path);
  // The last ".s-" of the path, with at least one name character before it.
  std::size_t dot = 0;
  bool found = false;
  // The first index tried is length - 3, the last place where three bytes fit; going backwards
  // makes the last marker win.
  for (std::size_t i = length >= 3 ? length - 2 : 0; !found && i-- > 0;) {
    if (std::memcmp(canonical_path + i, ".s-", 3) == 0) {
      dot = i;
      found = true;
    }
  }
  if (!found || dot < prefix_length + 1) return;
  const char* suffix = canonical_path + dot + 1;
  const std::size_t suffix_length = length - dot - 1;
  if (suffix_length >= pipe_sid_capacity) return;
  char raised[pipe_sid_capacity];
  std::memcpy(raised, suffix, suffix_length);
  // The parser requires a capital S, and the canonical path has a small one. The copy has no
  // terminator, so its length is passed along.
  raised[0] = 'S';
  char standard[pipe_sid_capacity];
  if (!standard_sid_text(raised, suffix_length, standard)) return;
  // s-1-05-18 gives S-1-5-18, 8 characters against 9, so it counts as no SID. Equal lengths also
  // keep the loop below within both texts.
  if (std::strlen(standard) != suffix_length) return;
  for (std::size_t i = 0; i < suffix_length; ++i) {
    // Hexadecimal authorities are written with capitals, while the path's are lowercase.
    if (lower(standard[i]) != lower(suffix[i])) return;
  }
  std::memcpy(out, standard, suffix_length + 1);
}

}  // namespace tc
