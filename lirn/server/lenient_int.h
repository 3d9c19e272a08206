#pragma once
// Lenient text-to-integer conversion: an optional sign, then decimal digits;
// reading stops at the first other byte, and text without a leading number
// gives 0. Values beyond the 32-bit range saturate instead of overflowing.

#include <cstdint>
#include <string_view>

namespace lirn {

std::int32_t lenient_to_int32(std::string_view text);

}  // namespace lirn
