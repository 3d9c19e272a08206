#include "lirn/routing/route_cache.h"

#include <random>
#include <utility>

#include "lirn/core/text_copy.h"
#include "lirn/routing/text_hash.h"

namespace lirn {
namespace {

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
constexpr std::size_t kFirstTableSize = 16;

// One key for the whole process, so that which paths share a probe
// sequence cannot be worked out from outside.
std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t value = 0;
    try {
      std::random_device device;
      value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // No entropy source: fall back to an address, which still varies per run.
      value = reinterpret_cast<std::uintptr_t>(&value);
    }
    return value | 1;
  }();
  return seed;
}

}  // namespace

ContextLRUCache::ContextLRUCache(std::int32_t cache_capacity, ClockFn clock)
    : capacity(cache_capacity), last_cleanup(clock()), clock_(clock), seed_(process_hash_seed()) {}

// The nodes live in a deque, which a move hands over without moving them,
// so the list pointers and the index stay valid; the source is left empty.
ContextLRUCache::ContextLRUCache(ContextLRUCache&& other) noexcept
    : capacity(other.capacity),
      size(std::exchange(other.size, 0)),
      ttl(other.ttl),
      last_cleanup(other.last_cleanup),
      cleanup_interval(other.cleanup_interval),
      clock_(other.clock_),
      seed_(other.seed_),
      slots_(std::move(other.slots_)),
      nodes_(std::move(other.nodes_)),
      spare_(std::move(other.spare_)),
      head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)) {
  other.slots_.clear();
  other.nodes_.clear();
  other.spare_.clear();
}

ContextLRUCache& ContextLRUCache::operator=(ContextLRUCache&& other) noexcept {
  if (this == &other) return *this;
  capacity = other.capacity;
  size = std::exchange(other.size, 0);
  ttl = other.ttl;
  last_cleanup = other.last_cleanup;
  cleanup_interval = other.cleanup_interval;
  clock_ = other.clock_;
  seed_ = other.seed_;
  slots_ = std::move(other.slots_);
  nodes_ = std::move(other.nodes_);
  spare_ = std::move(other.spare_);
  other.slots_.clear();
  other.nodes_.clear();
  other.spare_.clear();
  head_ = std::exchange(other.head_, nullptr);
  tail_ = std::exchange(other.tail_, nullptr);
  return *this;
}

ContextLRUCache::~ContextLRUCache() = default;

std::optional<RouteMatch> ContextLRUCache::get(std::string_view key) {
  if (const RouteMatch* found = find(key)) return *found;
  return std::nullopt;
}

const RouteMatch* ContextLRUCache::find(std::string_view key) {
  Miss unused;
  return find(key, unused);
}

const RouteMatch* ContextLRUCache::find(std::string_view key, Miss& miss) {
  const std::int64_t now = clock_();
  cleanup_expired_if_needed(now);
  const std::uint64_t hash = hash_of(key);
  const std::size_t slot = find_slot(key, hash);
  if (slot == kNoSlot) {
    miss = Miss{hash, now};
    return nullptr;
  }
  CacheNode* node = slots_[slot].node;
  if (is_expired(*node, now)) {
    remove_node(node);
    miss = Miss{hash, now};
    return nullptr;
  }
  // A hit renews the lease: the time-to-live counts from the last use.
  node->last_access = now;
  move_to_front(node);
  return &node->value;
}

void ContextLRUCache::put(std::string_view key, const RouteMatch& value) {
  if (key.size() > kMaxKeyLength) return;
  const std::int64_t now = clock_();
  cleanup_expired_if_needed(now);
  const std::uint64_t hash = hash_of(key);
  const std::size_t slot = find_slot(key, hash);
  if (slot != kNoSlot) {
    // Replacing never evicts, even when the cache is full.
    CacheNode* node = slots_[slot].node;
    node->value = value;
    node->last_access = now;
    move_to_front(node);
    return;
  }
  insert_new(key, hash, now)->value = value;
}

void ContextLRUCache::put_new(std::string_view key, const RouteMatch& value) {
  if (key.size() > kMaxKeyLength) return;
  const std::int64_t now = clock_();
  // A sweep only removes entries, so the key is still absent afterwards.
  cleanup_expired_if_needed(now);
  insert_new(key, hash_of(key), now)->value = value;
}

const RouteMatch* ContextLRUCache::put_new(std::string_view key, RouteMatch&& value,
                                           const Miss& miss) {
  if (key.size() > kMaxKeyLength) return nullptr;
  // The find() that missed swept already, at the same reading.
  CacheNode* node = insert_new(key, miss.hash, miss.now);
  RouteMatch& stored = node->value;
  stored.handler = value.handler;
  stored.params.swap(value.params);
  // Empty on both sides for every match but a hybrid wildcard's.
  if (!stored.wildcard.empty() || !value.wildcard.empty()) stored.wildcard.swap(value.wildcard);
  value.params.clear();
  value.wildcard.clear();
  return &stored;
}

CacheNode* ContextLRUCache::insert_new(std::string_view key, std::uint64_t hash, std::int64_t now) {
  // A full cache hands its least recently used entry over to the new key:
  // the same outcome as evicting it and adding a fresh one, without freeing
  // and allocating the node, its key text and its parameter storage.
  CacheNode* node = size >= capacity ? take_tail() : nullptr;
  if (node == nullptr && !spare_.empty()) {
    node = spare_.back();
    spare_.pop_back();
  }
  if (node == nullptr) node = &nodes_.emplace_back();
  copy_text(node->key, key);
  node->last_access = now;
  node->hash = hash;
  index_insert(node, hash);
  add_to_front(node);
  ++size;
  return node;
}

void ContextLRUCache::cleanup_expired_if_needed(std::int64_t now) {
  // Strictly greater: at exactly one interval after the last sweep none runs.
  if (now - last_cleanup > cleanup_interval) {
    cleanup_expired_entries(now);
    last_cleanup = now;
  }
}

bool ContextLRUCache::is_expired(const CacheNode& node, std::int64_t now) const {
  if (ttl <= 0) return false;
  return now - node.last_access > ttl;
}

void ContextLRUCache::cleanup_expired_entries(std::int64_t now) {
  if (ttl <= 0) return;
  // The walk takes each successor before its node may go.
  for (CacheNode* node = head_; node != nullptr;) {
    CacheNode* next = node->next;
    if (is_expired(*node, now)) remove_node(node);
    node = next;
  }
}

void ContextLRUCache::add_to_front(CacheNode* node) {
  node->prev = nullptr;
  node->next = head_;
  if (head_ != nullptr) head_->prev = node;
  head_ = node;
  if (tail_ == nullptr) tail_ = node;
}

void ContextLRUCache::move_to_front(CacheNode* node) {
  if (node == head_) return;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  if (node == tail_) tail_ = node->prev;
  add_to_front(node);
}

void ContextLRUCache::unlink(CacheNode* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    tail_ = node->prev;
  }
  node->prev = nullptr;
  node->next = nullptr;
}

void ContextLRUCache::remove_node(CacheNode* node) {
  // A node the index no longer holds is already out of the cache (its key
  // is cleared on removal): removing it again changes nothing.
  if (node == nullptr) return;
  const std::size_t slot = slot_of(node, node->hash);
  if (slot == kNoSlot) return;
  index_erase(slot);
  unlink(node);
  node->key.clear();
  node->value.params.clear();
  if (size > 0) --size;
  spare_.push_back(node);
}

void ContextLRUCache::remove_tail() {
  if (tail_ != nullptr) remove_node(tail_);
}

CacheNode* ContextLRUCache::take_tail() {
  CacheNode* node = tail_;
  if (node == nullptr) return nullptr;
  const std::size_t slot = slot_of(node, node->hash);
  if (slot == kNoSlot) return nullptr;
  // Taken out exactly as remove_node() does; only the memory is kept.
  index_erase(slot);
  unlink(node);
  if (size > 0) --size;
  return node;
}

// --- the index --------------------------------------------------------------

std::uint64_t ContextLRUCache::hash_of(std::string_view key) const {
  return hash_fold(hash_text(seed_, key));
}

std::size_t ContextLRUCache::find_slot(std::string_view key, std::uint64_t hash) const {
  if (slots_.empty()) return kNoSlot;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    // At most half the slots are used, so an empty one ends every probe.
    if (slot.node == nullptr) return kNoSlot;
    if (slot.hash == hash && slot.node->key == key) return i;
  }
}

// Probing compares node addresses only: neither the key's text nor any
// other node is read, so evicting touches no memory but the table's.
std::size_t ContextLRUCache::slot_of(const CacheNode* node, std::uint64_t hash) const {
  if (slots_.empty()) return kNoSlot;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i].node == nullptr) return kNoSlot;
    if (slots_[i].node == node) return i;
  }
}

void ContextLRUCache::index_insert(CacheNode* node, std::uint64_t hash) {
  if (2 * (static_cast<std::size_t>(size) + 1) > slots_.size()) index_grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  slots_[i] = Slot{node, hash};
}

// Linear probing without tombstones: the entries after the freed slot that
// could sit there move back, so every probe still ends at the first empty slot.
void ContextLRUCache::index_erase(std::size_t slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t i = (hole + 1) & mask; slots_[i].node != nullptr; i = (i + 1) & mask) {
    const std::size_t home = slots_[i].hash & mask;
    // The entry at i may fill the hole when its home is not in (hole, i],
    // going round the end of the table.
    const bool home_after_hole = ((i - home) & mask) < ((i - hole) & mask);
    if (!home_after_hole) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Slot{};
}

void ContextLRUCache::index_grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstTableSize : 2 * old.size(), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& moved : old) {
    if (moved.node == nullptr) continue;
    std::size_t i = moved.hash & mask;
    while (slots_[i].node != nullptr) i = (i + 1) & mask;
    slots_[i] = moved;
  }
}

}  // namespace lirn
