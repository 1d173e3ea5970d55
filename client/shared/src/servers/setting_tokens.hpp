// Reading the whitespace-separated tokens of the settings files: strings in
// double quotes (a backslash takes the next byte literally) or bare words,
// and decimal integers as ordinary stream extraction reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tc::detail {

class TokenReader {
 public:
  explicit TokenReader(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool at_end() {
    skip_space();
    return pos_ >= text_.size();
  }

  // False at the end of the text or for a quoted string without its closing quote.
  bool read_string(std::string& out) {
    skip_space();
    if (pos_ >= text_.size()) return false;
    out.clear();
    if (text_[pos_] != '"') {
      while (pos_ < text_.size() && !is_space(text_[pos_])) out.push_back(text_[pos_++]);
      return true;
    }
    for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '\\') {
        if (++i >= text_.size()) break;
        c = text_[i];
      } else if (c == '"') {
        pos_ = i + 1;
        return true;
      }
      out.push_back(c);
    }
    pos_ = text_.size();
    return false;
  }

  // A signed decimal integer that fits in 32 bits; false otherwise.
  bool read_int(std::int32_t& out) {
    skip_space();
    std::size_t i = pos_;
    bool negative = false;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) negative = text_[i++] == '-';
    const std::size_t digits_start = i;
    std::int64_t value = 0;
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') {
      value = value * 10 + (text_[i] - '0');
      if (value > 2147483648LL) return false;
      ++i;
    }
    if (i == digits_start) return false;
    if (negative) value = -value;
    if (value > 2147483647LL) return false;
    out = static_cast<std::int32_t>(value);
    pos_ = i;
    return true;
  }

  // 0 or 1.
  bool read_bool(bool& out) {
    std::int32_t value;
    if (!read_int(value) || (value != 0 && value != 1)) return false;
    out = value == 1;
    return true;
  }

 private:
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace tc::detail
