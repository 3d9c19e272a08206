#pragma once
// The storage under Header and OrderedMap: a list of text pairs that keeps
// the storage of cleared pairs for the pairs added next.
//
// Per-request collections are refilled for every request, mostly with texts
// of the same sizes as before: keeping the pairs' strings after clear() makes
// a refill copy bytes instead of allocating.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/core/text_copy.h"

namespace lirn {

class PairList {
 public:
  using Pair = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Pair>::const_iterator;

  PairList() = default;
  // Copies hold the pairs only, not the storage kept for reuse; assigning
  // reuses the target's own.
  PairList(const PairList& other) : pairs_(other.begin(), other.end()), size_(other.size_) {}
  PairList& operator=(const PairList& other) {
    if (this == &other) return *this;
    clear();
    for (const auto& [first, second] : other) append(first, second);
    return *this;
  }
  // The source is left empty, with no storage.
  PairList(PairList&& other) noexcept
      : pairs_(std::move(other.pairs_)), size_(std::exchange(other.size_, 0)) {
    other.pairs_.clear();
  }
  PairList& operator=(PairList&& other) noexcept {
    if (this == &other) return *this;
    pairs_ = std::move(other.pairs_);
    size_ = std::exchange(other.size_, 0);
    other.pairs_.clear();
    return *this;
  }
  ~PairList() = default;
  // Exchanges pairs and kept storage with `other`.
  void swap(PairList& other) noexcept {
    pairs_.swap(other.pairs_);
    std::swap(size_, other.size_);
  }

  // Appends a pair, refilling kept storage when there is some (most of the
  // time with the very same texts, so nothing is copied).
  void append(std::string_view first, std::string_view second) {
    if (size_ < pairs_.size()) [[likely]] {
      Pair& pair = pairs_[size_++];
      set_text(pair.first, first);
      set_text(pair.second, second);
      return;
    }
    append_new(first, second);
  }
  // True when the kept pair that the next append() refills has `first` as
  // its first text, so a check already passed for that text can be skipped.
  bool next_kept_first_is(std::string_view first) const {
    return size_ < pairs_.size() && same_text(pairs_[size_].first, first);
  }
  // append() when next_kept_first_is(first): only the second text is set.
  // False, with nothing appended, otherwise.
  bool append_to_kept_first(std::string_view first, std::string_view second) {
    if (!next_kept_first_is(first)) return false;
    set_text(pairs_[size_++].second, second);
    return true;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.begin() + static_cast<std::ptrdiff_t>(size_); }
  const Pair& operator[](std::size_t i) const { return pairs_[i]; }
  Pair& operator[](std::size_t i) { return pairs_[i]; }
  void reserve(std::size_t n) { pairs_.reserve(n); }
  // Removes every pair; their storage stays for the pairs added next.
  void clear() { size_ = 0; }

 private:
  // A pair beyond the kept storage; out of line, as it is rare.
  [[gnu::noinline]] void append_new(std::string_view first, std::string_view second) {
    pairs_.emplace_back(std::string(first), std::string(second));
    ++size_;
  }

  // The first size_ entries are the pairs; any after them are storage kept for reuse.
  std::vector<Pair> pairs_;
  std::size_t size_ = 0;
};

}  // namespace lirn
