/*
 * Finds a needle by sliding a window compared with eq_ignore_case along the haystack until one
 * matches.
 */
#include "lirn/core/ascii.h"

namespace lirn {

bool contains_ignore_case(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  // The size test above keeps this subtraction from wrapping.
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t start = 0; start <= last; ++start) {
    if (eq_ignore_case(haystack.substr(start, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace lirn
