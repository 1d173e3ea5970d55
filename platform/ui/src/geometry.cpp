/*
 * Computes a * b / c through a 64-bit product, rounding halves away from zero: 5 * 1 / 2 gives 3,
 * and -5 * 1 / 2 gives -3.
 */
#include "tc/ui/geometry.hpp"

#include <climits>
#include <cstdint>

namespace tc::ui {

int mul_div(int a, int b, int c) noexcept {
  if (c == 0) return -1;
  std::int64_t product = static_cast<std::int64_t>(a) * b;
  const bool negative = (product < 0) != (c < 0);
  std::uint64_t magnitude = product < 0 ? static_cast<std::uint64_t>(-product) : static_cast<std::uint64_t>(product);
  const std::uint64_t divisor = c < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(c))
                                      : static_cast<std::uint64_t>(c);
  // Halves round away from zero: add half the divisor before dividing.
  const std::uint64_t quotient = (magnitude + divisor / 2) / divisor;
  // A negative result may reach 2147483648 in magnitude, one more than a positive one.
  if (quotient > static_cast<std::uint64_t>(INT_MAX) + (negative ? 1u : 0u)) return -1;
  return negative ? static_cast<int>(-static_cast<std::int64_t>(quotient)) : static_cast<int>(quotient);
}

}  // namespace tc::ui
