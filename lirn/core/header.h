#pragma once
// An ordered collection of header name and value pairs.
//
// Pairs keep the order and letter case in which they were added; duplicate
// names are separate pairs. It holds at most `kMaxPairs` pairs, as many as
// a request head may hold; a further pair is refused like an invalid name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lirn/core/pair_list.h"

namespace lirn {

enum class HeaderError {
  invalid_name,  // empty, or a byte that is not an RFC 9110 token character
  full,          // the collection already holds kMaxPairs pairs
};

// True when `name` is non-empty and every byte is a token character (tchar).
bool is_token(std::string_view name);

class Header {
 public:
  // As many as a request head may hold (99 header lines), so that a
  // request's header lines all reach the Context.
  static constexpr std::size_t kMaxPairs = 99;
  using Pair = PairList::Pair;
  using const_iterator = PairList::const_iterator;

  // Appends the pair when `name` is a token and there is room; values are not checked.
  // Inline for its usual case, a collection refilled with the names it held
  // before (the same request header lines, the same answer headers).
  std::optional<HeaderError> add_custom(std::string_view name, std::string_view value) {
    // Every name stored here, in use or kept for reuse, passed is_token()
    // when it went in: a name equal to the kept one needs no second test.
    if (pairs_.size() < kMaxPairs && pairs_.append_to_kept_first(name, value)) return std::nullopt;
    return add_checked(name, value);
  }
  // Value of the first pair whose name equals `name` ignoring ASCII case.
  std::optional<std::string_view> get(std::string_view name) const;

  std::size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  const Pair& operator[](std::size_t i) const { return pairs_[i]; }
  void reserve(std::size_t n) { pairs_.reserve(n); }
  // Removes every pair. Their text storage stays for the pairs added next,
  // so a collection refilled per request stops allocating.
  void clear() { pairs_.clear(); }
  // Exchanges pairs and kept storage with `other`.
  void swap(Header& other) noexcept { pairs_.swap(other.pairs_); }

 private:
  friend struct Context;  // adds its constant pairs without testing them again
  void append(std::string_view name, std::string_view value) { pairs_.append(name, value); }
  // add_custom() for a name that is not the kept one, or with no room left.
  std::optional<HeaderError> add_checked(std::string_view name, std::string_view value);

  // Every name in it, in use or kept for reuse, is a token.
  PairList pairs_;
};

// An empty collection.
inline Header new_header() { return Header{}; }

}  // namespace lirn
