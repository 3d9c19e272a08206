#pragma once
// A small string-to-string map that iterates in insertion order.
//
// Setting a key that is present replaces its value and keeps its position.
// Keys compare exactly. Per-request maps hold a handful of entries, so a
// flat vector with a linear scan beats any hashed map here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirn {

class OrderedMap {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  // Copies hold the entries only; assigning reuses the target's storage.
  OrderedMap(const OrderedMap& other);
  OrderedMap& operator=(const OrderedMap& other);
  OrderedMap(OrderedMap&& other) noexcept;
  OrderedMap& operator=(OrderedMap&& other) noexcept;
  ~OrderedMap() = default;

  // Inserts at the end, or replaces the value of an existing key in place.
  void set(std::string_view key, std::string_view value);
  // The value stored under `key`, or nothing.
  std::optional<std::string_view> get(std::string_view key) const;
  // The value under `key`, or `fallback` when absent.
  std::string_view value_or(std::string_view key, std::string_view fallback) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Removes every entry. Their text storage stays for the entries set next,
  // so a map refilled per request stops allocating.
  void clear() { size_ = 0; }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.begin() + static_cast<std::ptrdiff_t>(size_); }

  bool operator==(const OrderedMap& other) const;

 private:
  const value_type* find(std::string_view key) const;
  // Appends without looking for the key: the caller knows it is new.
  void append(std::string_view key, std::string_view value);

  // The first size_ entries are the map; any after them are storage kept for reuse.
  std::vector<value_type> entries_;
  std::size_t size_ = 0;
};

}  // namespace lirn
