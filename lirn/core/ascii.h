#pragma once
// ASCII-only text helpers. Only the letters "A" to "Z" are folded: no locale,
// no folding of other bytes.

#include <cstddef>
#include <string_view>

namespace lirn {

// True when `needle` occurs in `haystack` under eq_ignore_case; true for an empty needle.
bool contains_ignore_case(std::string_view haystack, std::string_view needle);

inline constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// True when `a` and `b` have the same length and equal bytes after folding
// A-Z. Inline: header names are compared against constants on every request.
inline bool eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Equal bytes, the common case, need no folding.
    if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace lirn
