/*
 * Turns an optional sign and the digits right after it into a clamped number, ignoring whatever
 * follows; without digits the result is 0.
 */
#include "lirn/server/lenient_int.h"

#include <limits>

namespace lirn {

std::int32_t lenient_to_int32(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping on each digit keeps the next multiplication by ten within 64 bits, however long the
    // text.
    if (value > kMax + 1) value = kMax + 1;  // saturate; the sign decides below
  }
  // A held 2147483648 gives exactly kMin here, but kMax below.
  if (negative) return static_cast<std::int32_t>(-value < kMin ? kMin : -value);
  return static_cast<std::int32_t>(value > kMax ? kMax : value);
}

}  // namespace lirn
