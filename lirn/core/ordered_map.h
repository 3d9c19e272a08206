#pragma once
// A small string-to-string map that iterates in insertion order.
//
// Setting a key that is present replaces its value and keeps its position;
// adding one appends another entry of that key (for response headers that
// repeat, such as Set-Cookie). Keys compare exactly. Per-request maps hold a handful of entries, so
// a flat vector with a linear scan beats any hashed map here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lirn/core/pair_list.h"

namespace lirn {

class OrderedMap {
 public:
  using value_type = PairList::Pair;
  using const_iterator = PairList::const_iterator;

  // Inserts at the end, or replaces the value of the first entry of an
  // existing key in place (entries add() made after it stay). Inline for an
  // empty map, where there is nothing to replace: a request's headers and
  // parameters start so.
  void set(std::string_view key, std::string_view value) {
    if (entries_.empty()) {
      entries_.append(key, value);
    } else {
      set_in_place_or_append(key, value);
    }
  }
  // Appends an entry even when `key` is present: iteration sees every
  // entry in order, get() and value_or() the first.
  void add(std::string_view key, std::string_view value) { entries_.append(key, value); }
  // The value of the first entry of `key`, or nothing.
  std::optional<std::string_view> get(std::string_view key) const;
  // The value of the first entry of `key`, or `fallback` when absent.
  std::string_view value_or(std::string_view key, std::string_view fallback) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Removes every entry. Their text storage stays for the entries set next,
  // so a map refilled per request stops allocating.
  void clear() { entries_.clear(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Exchanges entries and kept storage with `other`.
  void swap(OrderedMap& other) noexcept { entries_.swap(other.entries_); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool operator==(const OrderedMap& other) const;

 private:
  const value_type* find(std::string_view key) const;
  void set_in_place_or_append(std::string_view key, std::string_view value);

  PairList entries_;
};

}  // namespace lirn
