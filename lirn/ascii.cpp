/*
 * Compares and searches text without regard to case, folding one character at a time through
 * ascii_lower().
 */
#include "lirn/ascii.h"

namespace lirn {

bool eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool contains_ignore_case(std::string_view haystack, std::string_view needle) {
  // Keeps the unsigned subtraction below from wrapping. An empty needle passes and matches at
  // once.
  if (needle.size() > haystack.size()) return false;
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t start = 0; start <= last; ++start) {
    if (eq_ignore_case(haystack.substr(start, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace lirn
