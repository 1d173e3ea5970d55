/*
 * Converts text between UTF-8, UTF-16 and percent escapes, and builds the texts for user
 * identifiers and system errors. The UTF-8 readers share decode_utf8, which reports a malformed
 * sequence as length 0; is_valid_utf8 turns that into false and utf8_to_utf16 into an exception.
 * Malformed input is refused, not repaired with replacement characters. Nothing here keeps state
 * between calls.
 */
#include "tc/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace tc {
namespace {

constexpr char invalid_utf8[] = "Invalid UTF-8 text.";

// Decodes one code point at text[i]; returns its length in bytes, or 0 when
// the sequence is not well-formed.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) noexcept {
  // The caller must pass i below text.size(), as the first byte is read unchecked; out is set only
  // on success.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Bytes 0x80 to 0xC1 and 0xF5 upward cannot start a character: they are continuation bytes,
    // overlong forms or values beyond the Unicode range.
    return 0;
  }
  // Checked before the loop so that a sequence cut off at the end is refused, not read past the
  // view.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
    // Each further byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC, the euro
    // sign.
    value = (value << 6) | (b & 0x3F);
  }
  out = value;
  return length;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  char32_t ignored;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode_utf8(text, i, ignored);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string result;
  // The byte count is always enough, since one to three bytes give one unit and four bytes give
  // two.
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t n = decode_utf8(text, i, c);
    if (n == 0) throw std::runtime_error(invalid_utf8);
    i += n;
    if (c >= 0x10000) {
      // A surrogate pair carries the 20 bits above 0x10000. U+1F600 leaves 0xF600, whose upper
      // bits 0x3D give D83D and lower bits 0x200 give DE00.
      c -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(c));
    }
  }
  return result;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed by a low one; at the end of the text or before anything
      // else it is refused.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        throw std::runtime_error("Invalid Unicode text.");
      // The increment consumes the low surrogate, so the loop does not meet it again as a stray:
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      throw std::runtime_error("Invalid Unicode text.");
    }
    if (c < 0x80) {
      result.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      result.push_back(static_cast<char>(0xC0 | (c >> 6)));
      result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      result.push_back(static_cast<char>(0xE0 | (c >> 12)));
      result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      result.push_back(static_cast<char>(0xF0 | (c >> 18)));
      result.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return result;
}

std::string trim(std::string text) {
  constexpr const char* blanks = " \t\n\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // A non-blank character was found above, so this search succeeds too.
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Only A to Z change, whatever the locale; bytes of multi-byte UTF-8 characters stay as they are.
std::string ascii_lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return text;
}

std::string percent_encode(std::string_view bytes) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(bytes.size());
  for (const char ch : bytes) {
    // Without the unsigned type, bytes from 0x80 up could be negative and the shift below would
    // index outside digits. A space becomes %20, and the byte 0xE9 becomes %E9.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      result.push_back(ch);
    } else {
      result.push_back('%');
      result.push_back(digits[c >> 4]);
      result.push_back(digits[c & 0x0F]);
    }
  }
  return result;
}

std::string percent_decode(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '%') {
      // The percent sign and both digits must remain, so "%4" at the end is refused before text[i
      // + 2] is read.
      if (text.size() - i < 3) throw std::runtime_error("Incomplete URL escape.");
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) throw std::runtime_error("Invalid URL escape.");
      c = static_cast<char>(high * 16 + low);
      i += 3;
    } else {
      ++i;
    }
    // Tested after decoding, so %00, %0A and %0D are refused just like the raw characters.
    if (c == '\0' || c == '\n' || c == '\r') throw std::runtime_error("Invalid character in URL.");
    result.push_back(c);
  }
  // One character may be spread over several escapes, as in %C3%A9, so validity can be judged only
  // on the whole result.
  if (!is_valid_utf8(result)) throw std::runtime_error(invalid_utf8);
  return result;
}

// The uid is appended in decimal: 1000 gives S-1-22-1-1000.
std::string user_sid(unsigned long uid) { return "S-1-22-1-" + std::to_string(uid); }

std::string process_user_sid() { return user_sid(static_cast<unsigned long>(geteuid())); }

std::string system_error_text(std::string_view message, int error) {
  std::string text(message);
  text += " (system error ";
  text += std::to_string(error);
  text += ").";
  return text;
}

void throw_system_error(const char* message, int error) {
  throw std::runtime_error(system_error_text(message, error));
}

// errno is read only here, so the caller must make no other call between the failing one and this
// check that could change it.
void check_system(bool ok, const char* message) {
  if (!ok) throw_system_error(message, errno);
}

}  // namespace tc
