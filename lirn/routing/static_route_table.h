#pragma once
// The static routes of a router, by method and path: an open-addressing
// table filled at registration. A lookup hashes the method and the path
// where they are, so it builds no route key and allocates nothing.
//
// Its hash is fast, not keyed: the entries are the application's own
// routes, and a request can only look them up, never add to them, so a
// client cannot crowd one probe sequence.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/routing/route_match.h"

namespace lirn {

class StaticRouteTable {
 public:
  // Stores `match` under method and path, replacing an earlier one.
  void insert_or_assign(std::string_view method, std::string_view path, const RouteMatch& match);
  // The match stored under method and path (both compared exactly), or null.
  const RouteMatch* find(std::string_view method, std::string_view path) const;
  std::size_t size() const { return used_; }

 private:
  struct Entry {
    bool used = false;
    std::uint64_t hash = 0;
    std::string method;
    std::string path;
    RouteMatch match;
  };
  void grow();

  // A filter over each stored path's length and last byte: a path whose
  // pair no static path has (most that are not static: a fresh id, an
  // unknown page) is ruled out before any hashing. 256 bits, so with a few
  // dozen static routes most such paths still miss every set bit.
  static std::size_t filter_bit(std::string_view path) {
    const std::size_t last = path.empty() ? 0 : static_cast<unsigned char>(path.back());
    return (path.size() * 61 + last) & 255;
  }
  bool may_hold(std::string_view path) const {
    const std::size_t bit = filter_bit(path);
    return (filter_[bit >> 6] >> (bit & 63) & 1) != 0;
  }

  std::vector<Entry> slots_;  // a power of two in size, at most half of it used
  std::size_t used_ = 0;
  std::uint64_t filter_[4] = {};
};

}  // namespace lirn
