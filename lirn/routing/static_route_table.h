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
  // find(), the entry the last find_again() found compared first: the
  // requests of a pipelined batch, of a load test or of a health check
  // name the same route again and again, and comparing two short texts
  // costs less than hashing and probing. The same answer as find() for
  // every method and path. Not const: the remembered slot is state of the
  // table, which is looked up by one thread at a time (as its router is).
  const RouteMatch* find_again(std::string_view method, std::string_view path);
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

  // The slot of find_again()'s last hit; kNoSlot before any, and after
  // growing moves the entries.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t find_slot(std::string_view method, std::string_view path) const;

  std::vector<Entry> slots_;  // a power of two in size, at most half of it used
  std::size_t used_ = 0;
  std::size_t last_hit_ = kNoSlot;
  std::uint64_t filter_[4] = {};
};

}  // namespace lirn
