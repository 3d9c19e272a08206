#pragma once
// Transparent hashing for maps keyed by std::string, so that lookups by
// std::string_view need no temporary string.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace lirn {

struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename Value>
using StringKeyMap = std::unordered_map<std::string, Value, StringKeyHash, std::equal_to<>>;

using StringKeySet = std::unordered_set<std::string, StringKeyHash, std::equal_to<>>;

}  // namespace lirn
