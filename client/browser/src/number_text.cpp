// Decimal numbers with the standard conversions' rules and sentences.
#include "tc/number_text.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>

namespace tc {
namespace {

// The magnitude and sign of the leading number; throws for no digit or a
// magnitude beyond `limit`.
std::uint64_t read_magnitude(const std::string& text, std::string_view name, std::uint64_t limit, bool& negative) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t start = i;
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (limit - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (i == start) throw std::invalid_argument("invalid " + std::string(name) + " argument");
  if (overflow) throw std::out_of_range(std::string(name) + " argument out of range");
  return value;
}

}  // namespace

int read_stoi(const std::string& text) {
  bool negative = false;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + 1;
  const std::uint64_t value = read_magnitude(text, "stoi", limit, negative);
  if (!negative && value == limit) throw std::out_of_range("stoi argument out of range");
  return negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
}

std::uint32_t read_stoul(const std::string& text) {
  bool negative = false;
  const std::uint64_t value = read_magnitude(text, "stoul", std::numeric_limits<std::uint32_t>::max(), negative);
  // As the standard conversion does, a minus sign wraps the value.
  return negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(value)) : static_cast<std::uint32_t>(value);
}

std::uint64_t read_stoull(const std::string& text) {
  bool negative = false;
  const std::uint64_t value = read_magnitude(text, "stoull", std::numeric_limits<std::uint64_t>::max(), negative);
  return negative ? 0 - value : value;
}

}  // namespace tc
