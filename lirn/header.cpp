/*
 * Validates header names through a table built at compile time, stores accepted pairs in the order
 * added, and finds values by a linear scan that ignores case.
 */
#include "lirn/header.h"

#include <array>

#include "lirn/ascii.h"

namespace lirn {
namespace {

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
//         "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA   (RFC 9110, 5.6.2)
constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kTokenChar = make_token_table();

}  // namespace

bool is_token(std::string_view name) {
  // The loop below would accept an empty name, so it is refused here.
  if (name.empty()) return false;
  for (char c : name) {
    // Where char is signed, byte 0xE9 would index at -23; the cast makes it 233, whose entry is
    // false.
    if (!kTokenChar[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::optional<HeaderError> Header::add_custom(std::string_view name, std::string_view value) {
  if (!is_token(name)) return HeaderError::invalid_name;
  if (pairs_.size() >= kMaxPairs) return HeaderError::full;
  pairs_.emplace_back(std::string(name), std::string(value));
  return std::nullopt;
}

std::optional<std::string_view> Header::get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    // With duplicate names the earliest pair wins; the view returned points into that pair and
    // must not outlive it.
    if (eq_ignore_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace lirn
