#include "lirn/core/header.h"

#include <array>
#include <cstdint>

#include "lirn/core/ascii.h"
#include "lirn/core/text_copy.h"

namespace lirn {
namespace {

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
//         "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA   (RFC 9110, 5.6.2)
// 1 for a tchar, 0 for any other byte: numbers, so that four of them are
// combined with & and no branch.
constexpr std::array<std::uint8_t, 256> make_token_table() {
  std::array<std::uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = 1;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = 1;
  return table;
}
constexpr std::array<std::uint8_t, 256> kTokenChar = make_token_table();

}  // namespace

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  // No branch per byte: names are short and nearly always valid. Four
  // bytes a step, the last four overlapping what was looked at before.
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  const auto four = [](const unsigned char* at) -> unsigned {
    return kTokenChar[at[0]] & kTokenChar[at[1]] & kTokenChar[at[2]] & kTokenChar[at[3]];
  };
  unsigned all = 1;
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) all &= kTokenChar[p[i]];
    return all != 0;
  }
  for (std::size_t i = 0; i + 4 < n; i += 4) all &= four(p + i);
  return (all & four(p + n - 4)) != 0;
}

std::optional<HeaderError> Header::add_checked(std::string_view name, std::string_view value) {
  if (!is_token(name)) return HeaderError::invalid_name;
  if (pairs_.size() >= kMaxPairs) return HeaderError::full;
  append(name, value);
  return std::nullopt;
}

std::optional<std::string_view> Header::get(std::string_view name) const {
  for (const auto& [key, value] : *this) {
    // The exact spelling is the usual one and the cheaper test.
    if (same_text(key, name) || eq_ignore_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace lirn
