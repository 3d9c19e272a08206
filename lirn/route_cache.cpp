#include "lirn/route_cache.h"

#include <utility>
#include <vector>

namespace lirn {

ContextLRUCache::ContextLRUCache(std::int32_t cache_capacity, ClockFn clock)
    : capacity(cache_capacity), last_cleanup(clock()), clock_(clock) {}

// Nodes are owned through unique_ptr, so moving the map keeps every node in
// place and the list pointers stay valid; the source is left empty.
ContextLRUCache::ContextLRUCache(ContextLRUCache&& other) noexcept
    : capacity(other.capacity),
      size(std::exchange(other.size, 0)),
      ttl(other.ttl),
      last_cleanup(other.last_cleanup),
      cleanup_interval(other.cleanup_interval),
      clock_(other.clock_),
      entries_(std::move(other.entries_)),
      head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)) {
  other.entries_.clear();
}

ContextLRUCache& ContextLRUCache::operator=(ContextLRUCache&& other) noexcept {
  if (this == &other) return *this;
  capacity = other.capacity;
  size = std::exchange(other.size, 0);
  ttl = other.ttl;
  last_cleanup = other.last_cleanup;
  cleanup_interval = other.cleanup_interval;
  clock_ = other.clock_;
  entries_ = std::move(other.entries_);
  other.entries_.clear();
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
  const std::int64_t now = clock_();
  cleanup_expired_if_needed(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  CacheNode* node = it->second.get();
  if (is_expired(*node, now)) {
    remove_node(node);
    return nullptr;
  }
  // A hit renews the lease: the time-to-live counts from the last use.
  node->last_access = now;
  move_to_front(node);
  return &node->value;
}

void ContextLRUCache::put(std::string_view key, const RouteMatch& value) {
  const std::int64_t now = clock_();
  cleanup_expired_if_needed(now);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Replacing never evicts, even when the cache is full.
    CacheNode* node = it->second.get();
    node->value = value;
    node->last_access = now;
    move_to_front(node);
    return;
  }
  insert_new(key, value, now);
}

void ContextLRUCache::put_new(std::string_view key, const RouteMatch& value) {
  const std::int64_t now = clock_();
  // A sweep only removes entries, so the key is still absent afterwards.
  cleanup_expired_if_needed(now);
  insert_new(key, value, now);
}

void ContextLRUCache::insert_new(std::string_view key, const RouteMatch& value, std::int64_t now) {
  // A full cache hands its least recently used entry over to the new key:
  // the same outcome as evicting it and adding a fresh one, without freeing
  // and allocating the node, its key texts and its parameter storage.
  StringKeyMap<std::unique_ptr<CacheNode>>::node_type reused;
  if (size >= capacity) reused = take_tail();
  if (reused.empty()) {
    auto node = std::make_unique<CacheNode>();
    node->key.assign(key);
    node->value = value;
    node->last_access = now;
    CacheNode* raw = node.get();
    entries_.emplace(std::string(key), std::move(node));
    add_to_front(raw);
  } else {
    CacheNode* raw = reused.mapped().get();
    reused.key().assign(key);
    raw->key.assign(key);
    raw->value = value;
    raw->last_access = now;
    entries_.insert(std::move(reused));
    add_to_front(raw);
  }
  ++size;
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
  // Collect first, remove second: erasing while iterating the map would
  // invalidate the walk.
  std::vector<std::string> expired;
  for (const auto& [key, node] : entries_) {
    if (is_expired(*node, now)) expired.push_back(key);
  }
  for (const std::string& key : expired) {
    auto it = entries_.find(key);
    if (it != entries_.end()) remove_node(it->second.get());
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
  // A node the map no longer holds under its key is already out of the
  // cache (its key is cleared on removal): removing it again changes nothing.
  if (node == nullptr) return;
  auto it = entries_.find(node->key);
  if (it == entries_.end() || it->second.get() != node) return;
  // Unlink while the node still exists: the map owns it, so erasing frees it.
  unlink(node);
  node->key.clear();
  if (size > 0) --size;
  entries_.erase(it);
}

void ContextLRUCache::remove_tail() {
  if (tail_ != nullptr) remove_node(tail_);
}

StringKeyMap<std::unique_ptr<CacheNode>>::node_type ContextLRUCache::take_tail() {
  CacheNode* node = tail_;
  if (node == nullptr) return {};
  auto it = entries_.find(node->key);
  if (it == entries_.end() || it->second.get() != node) return {};
  // Unlinked exactly as remove_node() does; only the memory is kept.
  unlink(node);
  if (size > 0) --size;
  return entries_.extract(it);
}

}  // namespace lirn
