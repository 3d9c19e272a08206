#pragma once
// An ordered collection of header name and value pairs.
//
// Pairs keep the order and letter case in which they were added; duplicate
// names are separate pairs. It holds at most `kMaxPairs` pairs: a further pair
// is refused like an invalid name, so a request with too many header lines
// simply loses the extra ones.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/core/text_copy.h"

namespace lirn {

enum class HeaderError {
  invalid_name,  // empty, or a byte that is not an RFC 9110 token character
  full,          // the collection already holds kMaxPairs pairs
};

// True when `name` is non-empty and every byte is a token character (tchar).
bool is_token(std::string_view name);

class Header {
 public:
  static constexpr std::size_t kMaxPairs = 50;
  using Pair = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Pair>::const_iterator;

  Header() = default;
  // Copies hold the pairs only, not the storage kept for reuse.
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept
      : pairs_(std::move(other.pairs_)), size_(std::exchange(other.size_, 0)) {}
  Header& operator=(Header&& other) noexcept {
    // A moved-from vector is empty, so the source is left an empty Header.
    pairs_.swap(other.pairs_);
    other.pairs_.clear();
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~Header() = default;

  // Appends the pair when `name` is a token and there is room; values are not checked.
  std::optional<HeaderError> add_custom(std::string_view name, std::string_view value);
  // Value of the first pair whose name equals `name` ignoring ASCII case.
  std::optional<std::string_view> get(std::string_view name) const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.begin() + static_cast<std::ptrdiff_t>(size_); }
  const Pair& operator[](std::size_t i) const { return pairs_[i]; }
  void reserve(std::size_t n) { pairs_.reserve(n); }
  // Removes every pair. Their text storage stays for the pairs added next,
  // so a collection refilled per request stops allocating.
  void clear() { size_ = 0; }

 private:
  friend struct Context;  // adds its constant pairs without testing them again
  // Refills the next kept pair when there is one (most of the time, with
  // the very same texts), else adds a pair.
  void append(std::string_view name, std::string_view value) {
    if (size_ < pairs_.size()) [[likely]] {
      Pair& pair = pairs_[size_++];
      set_text(pair.first, name);
      set_text(pair.second, value);
      return;
    }
    append_new(name, value);
  }
  void append_new(std::string_view name, std::string_view value);

  // The first size_ entries are the pairs; any after them are storage kept
  // for reuse. Every name in it, either kind, is a token.
  std::vector<Pair> pairs_;
  std::size_t size_ = 0;
};

// An empty collection.
inline Header new_header() { return Header{}; }

}  // namespace lirn
