#include "lirn/routing/static_route_table.h"

#include <utility>

#include "lirn/core/text_copy.h"
#include "lirn/routing/text_hash.h"

namespace lirn {
namespace {

// The method mixes in by its length and first byte, which tell the usual
// methods apart; one that shares both with another only shares its probe
// sequence, as the method is compared on every probe. Inline: every
// request's lookup starts here.
inline std::uint64_t hash_of(std::string_view method, std::string_view path) {
  const std::uint64_t first = method.empty() ? 0 : static_cast<unsigned char>(method[0]);
  return hash_fold(hash_text(kHashMultiplier ^ (method.size() << 8 | first), path));
}

}  // namespace

void StaticRouteTable::insert_or_assign(std::string_view method, std::string_view path,
                                        const RouteMatch& match) {
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::uint64_t hash = hash_of(method, path);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Entry& entry = slots_[i];
    if (!entry.used) {
      entry.used = true;
      entry.hash = hash;
      entry.method.assign(method);
      entry.path.assign(path);
      entry.match = match;
      ++used_;
      const std::size_t bit = filter_bit(path);
      filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
      return;
    }
    if (entry.hash == hash && entry.method == method && entry.path == path) {
      entry.match = match;
      return;
    }
  }
}

// Inline into both finds: every request's lookup runs it.
[[gnu::always_inline]] inline std::size_t StaticRouteTable::find_slot(std::string_view method,
                                                                      std::string_view path) const {
  if (!may_hold(path)) return kNoSlot;  // also when the table is empty
  const std::uint64_t hash = hash_of(method, path);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& entry = slots_[i];
    // At most half the slots are used, so an empty one ends every probe.
    if (!entry.used) return kNoSlot;
    if (entry.hash == hash && same_text(entry.method, method) && same_text(entry.path, path)) {
      return i;
    }
  }
}

const RouteMatch* StaticRouteTable::find(std::string_view method, std::string_view path) const {
  const std::size_t slot = find_slot(method, path);
  return slot == kNoSlot ? nullptr : &slots_[slot].match;
}

const RouteMatch* StaticRouteTable::find_again(std::string_view method, std::string_view path) {
  if (last_hit_ != kNoSlot) {
    const Entry& last = slots_[last_hit_];
    if (same_text(last.path, path) && same_text(last.method, method)) return &last.match;
  }
  const std::size_t slot = find_slot(method, path);
  if (slot == kNoSlot) return nullptr;
  last_hit_ = slot;
  return &slots_[slot].match;
}

void StaticRouteTable::grow() {
  std::vector<Entry> old = std::move(slots_);
  slots_ = std::vector<Entry>(old.empty() ? 16 : 2 * old.size());
  used_ = 0;
  last_hit_ = kNoSlot;
  const std::size_t mask = slots_.size() - 1;
  for (Entry& moved : old) {
    if (!moved.used) continue;
    std::size_t i = moved.hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = std::move(moved);
    ++used_;
  }
}

}  // namespace lirn
