#pragma once
// Optional whitespace (RFC 9110, section 5.6.3: spaces and tabs) around
// the elements of header values.

#include <string_view>

namespace lirn::base {

constexpr bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// `text` without the spaces and tabs at its start and its end.
constexpr std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace lirn::base
