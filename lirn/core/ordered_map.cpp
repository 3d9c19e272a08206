#include "lirn/core/ordered_map.h"

#include <algorithm>

#include "lirn/core/text_copy.h"

namespace lirn {

OrderedMap::OrderedMap(const OrderedMap& other)
    : entries_(other.begin(), other.end()), size_(other.size_) {}

OrderedMap& OrderedMap::operator=(const OrderedMap& other) {
  if (this == &other) return *this;
  clear();
  // The source's keys are distinct already.
  for (const auto& [key, value] : other) append(key, value);
  return *this;
}

OrderedMap::OrderedMap(OrderedMap&& other) noexcept
    : entries_(std::move(other.entries_)), size_(std::exchange(other.size_, 0)) {
  other.entries_.clear();
}

OrderedMap& OrderedMap::operator=(OrderedMap&& other) noexcept {
  if (this == &other) return *this;
  entries_ = std::move(other.entries_);
  size_ = std::exchange(other.size_, 0);
  other.entries_.clear();
  return *this;
}

bool OrderedMap::operator==(const OrderedMap& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

const OrderedMap::value_type* OrderedMap::find(std::string_view key) const {
  for (const auto& entry : *this) {
    if (same_text(entry.first, key)) return &entry;
  }
  return nullptr;
}

void OrderedMap::append(std::string_view key, std::string_view value) {
  if (size_ < entries_.size()) {
    set_text(entries_[size_].first, key);
    set_text(entries_[size_].second, value);
  } else {
    entries_.emplace_back(std::string(key), std::string(value));
  }
  ++size_;
}

void OrderedMap::set(std::string_view key, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (same_text(entries_[i].first, key)) {
      set_text(entries_[i].second, value);
      return;
    }
  }
  append(key, value);
}

std::optional<std::string_view> OrderedMap::get(std::string_view key) const {
  if (const value_type* entry = find(key)) return std::string_view(entry->second);
  return std::nullopt;
}

std::string_view OrderedMap::value_or(std::string_view key, std::string_view fallback) const {
  if (const value_type* entry = find(key)) return entry->second;
  return fallback;
}

}  // namespace lirn
