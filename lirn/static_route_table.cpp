#include "lirn/static_route_table.h"

#include <cstring>
#include <utility>

#include "lirn/text_copy.h"

namespace lirn {
namespace {

constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * kMultiplier;
  return h ^ (h >> 29);
}

// Up to seven bytes as one word, with loads of fixed size only.
std::uint64_t tail_word(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return first | (static_cast<std::uint64_t>(last) << 32);
  }
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

std::uint64_t hash_text(std::uint64_t h, std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    h = mix(h, word);
  }
  return mix(h, tail_word(p, n) ^ (static_cast<std::uint64_t>(text.size()) << 56));
}

}  // namespace

std::uint64_t StaticRouteTable::hash_of(std::string_view method, std::string_view path) {
  std::uint64_t h = hash_text(hash_text(kMultiplier, method), path);
  // Slots are chosen by the low bits, which a product leaves depending on
  // the low bits of its inputs only (the end of a path lands in the high
  // bits of the last word): fold the high bits down.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 33);
}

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
      return;
    }
    if (entry.hash == hash && entry.method == method && entry.path == path) {
      entry.match = match;
      return;
    }
  }
}

const RouteMatch* StaticRouteTable::find(std::string_view method, std::string_view path) const {
  if (used_ == 0) return nullptr;
  const std::uint64_t hash = hash_of(method, path);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& entry = slots_[i];
    // At most half the slots are used, so an empty one ends every probe.
    if (!entry.used) return nullptr;
    if (entry.hash == hash && same_text(entry.method, method) && same_text(entry.path, path)) {
      return &entry.match;
    }
  }
}

void StaticRouteTable::grow() {
  std::vector<Entry> old = std::move(slots_);
  slots_ = std::vector<Entry>(old.empty() ? 16 : 2 * old.size());
  used_ = 0;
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
