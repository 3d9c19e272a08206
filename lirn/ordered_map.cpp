/*
 * Keeps string pairs in the order their keys were first set and finds them by a linear scan, which
 * get() and value_or() share through find().
 */
#include "lirn/ordered_map.h"

namespace lirn {

const OrderedMap::value_type* OrderedMap::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry;
  }
  return nullptr;
}

void OrderedMap::set(std::string_view key, std::string_view value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      // Replaced where it stands: setting a, b, then a again leaves a first.
      entry.second.assign(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::string(value));
}

std::optional<std::string_view> OrderedMap::get(std::string_view key) const {
  if (const value_type* entry = find(key)) return std::string_view(entry->second);
  return std::nullopt;
}

std::string_view OrderedMap::value_or(std::string_view key, std::string_view fallback) const {
  if (const value_type* entry = find(key)) return entry->second;
  // This views the caller's own characters, which must outlive the result.
  return fallback;
}

}  // namespace lirn
