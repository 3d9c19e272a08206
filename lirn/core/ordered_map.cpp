/*
 * Looks keys up by linear scan with exact, case-sensitive comparison, so the first entry with a
 * key wins.
 */
#include "lirn/core/ordered_map.h"

#include <algorithm>

#include "lirn/core/text_copy.h"

namespace lirn {

// Order counts: a=1, b=2 differs from b=2, a=1. Different lengths compare unequal.
bool OrderedMap::operator==(const OrderedMap& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

const OrderedMap::value_type* OrderedMap::find(std::string_view key) const {
  for (const auto& entry : *this) {
    if (same_text(entry.first, key)) return &entry;
  }
  return nullptr;
}

void OrderedMap::set_in_place_or_append(std::string_view key, std::string_view value) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (same_text(entries_[i].first, key)) {
      // The entry keeps its place; only a new key goes to the end.
      set_text(entries_[i].second, value);
      return;
    }
  }
  entries_.append(key, value);
}

std::optional<std::string_view> OrderedMap::get(std::string_view key) const {
  if (const value_type* entry = find(key)) return std::string_view(entry->second);
  return std::nullopt;
}

std::string_view OrderedMap::value_or(std::string_view key, std::string_view fallback) const {
  if (const value_type* entry = find(key)) return entry->second;
  // Returned as the view given, so the text behind `fallback` must outlive the result.
  return fallback;
}

}  // namespace lirn
