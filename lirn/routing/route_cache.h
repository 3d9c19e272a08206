#pragma once
// An expiring least-recently-used cache from route key (METHOD:path) to the
// RouteMatch a dynamic lookup produced.
//
// At most `capacity` entries; the least recently used one makes room. An entry
// not used for more than `ttl` seconds counts as absent. Expired entries go
// lazily: when asked for, and in a full sweep run from get or put once more
// than `cleanup_interval` seconds have passed since the previous sweep.
//
// Keys come from requests, and on a busy server nearly every lookup of a
// fresh path is a miss followed by an eviction and an insertion. So the
// entries are found through one compact open-addressing table of node
// pointers and hashes: a key is hashed once per operation, probing reads
// only that table, and evicting the tail finds its slot by pointer without
// comparing texts. The hash is keyed per process, and a probe can never run
// longer than the table, whose size follows the capacity.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/routing/clock.h"
#include "lirn/routing/route_match.h"

namespace lirn {

struct CacheNode {
  std::string key;  // cleared when the node is removed
  RouteMatch value;
  CacheNode* prev = nullptr;  // nearer the head (used more recently)
  CacheNode* next = nullptr;  // nearer the tail
  std::int64_t last_access = 0;
  std::uint64_t hash = 0;  // of key, kept so that removal need not read the key's text
};

class ContextLRUCache {
 public:
  static constexpr std::int64_t kDefaultTtl = 3600;
  static constexpr std::int64_t kDefaultCleanupInterval = 300;
  // Keys come from clients: a longer one is not stored (its path is still
  // routed, just not remembered), so that what the cache holds stays small
  // whatever clients send: at most about capacity * 2 * kMaxKeyLength bytes
  // of key and parameter text.
  static constexpr std::size_t kMaxKeyLength = 256;

  explicit ContextLRUCache(std::int32_t capacity, ClockFn clock = wall_clock_seconds);
  ContextLRUCache(ContextLRUCache&&) noexcept;
  ContextLRUCache& operator=(ContextLRUCache&&) noexcept;
  ~ContextLRUCache();

  // A copy of the cached match, or nothing when absent or expired. A hit
  // renews the entry's lease and makes it the most recently used.
  std::optional<RouteMatch> get(std::string_view key);
  // What a find() that came back empty learnt on the way: the key's hash
  // and the clock reading, which the put_new() that follows reuses.
  struct Miss {
    std::uint64_t hash = 0;
    std::int64_t now = 0;
  };

  // get() without the copy: the cached match itself, or null. The pointer
  // is valid until the next put, sweep or removal.
  const RouteMatch* find(std::string_view key);
  // find(), filling `miss` when it returns null.
  const RouteMatch* find(std::string_view key, Miss& miss);
  // Inserts or replaces; evicts the least recently used entry when full.
  // A key longer than kMaxKeyLength is not stored.
  void put(std::string_view key, const RouteMatch& value);
  // put() for a key that is not in the cache, as a find() that just missed
  // it has shown: the same outcome without looking the key up again.
  void put_new(std::string_view key, const RouteMatch& value);
  // put_new() right after find(key, miss) came back empty, without hashing
  // the key or reading the clock again. The match moves in: its storage is
  // exchanged with the storage of the entry it replaces, so `value` is left
  // empty, ready to be refilled without allocating. Returns the stored
  // match, or null (and `value` untouched) for a key too long to store.
  const RouteMatch* put_new(std::string_view key, RouteMatch&& value, const Miss& miss);

  std::int32_t capacity;
  std::int32_t size = 0;
  std::int64_t ttl = kDefaultTtl;  // 0 or less switches expiry off
  std::int64_t last_cleanup;
  std::int64_t cleanup_interval = kDefaultCleanupInterval;

  const CacheNode* head() const { return head_; }
  const CacheNode* tail() const { return tail_; }

 private:
  // Each public operation reads the clock once and hands that reading down.
  void cleanup_expired_if_needed(std::int64_t now);
  // A node for a key known to be absent, its key and hash set, at the front
  // of the list; the caller gives it its value. Evicts when full.
  CacheNode* insert_new(std::string_view key, std::uint64_t hash, std::int64_t now);
  bool is_expired(const CacheNode& node, std::int64_t now) const;
  void cleanup_expired_entries(std::int64_t now);
  void add_to_front(CacheNode* node);
  void move_to_front(CacheNode* node);
  void remove_node(CacheNode* node);
  void unlink(CacheNode* node);
  void remove_tail();
  // Takes the least recently used entry out, as remove_tail() does, but
  // hands back its node so the entry that replaces it reuses the memory.
  CacheNode* take_tail();

  // --- the index from key to node ---
  struct Slot {
    CacheNode* node = nullptr;  // null: empty
    std::uint64_t hash = 0;
  };
  std::uint64_t hash_of(std::string_view key) const;
  // The slot holding `key`, or npos.
  std::size_t find_slot(std::string_view key, std::uint64_t hash) const;
  // The slot holding `node`, whose key hashes to `hash`, or npos.
  std::size_t slot_of(const CacheNode* node, std::uint64_t hash) const;
  void index_insert(CacheNode* node, std::uint64_t hash);
  void index_erase(std::size_t slot);
  void index_grow();

  ClockFn clock_;
  std::uint64_t seed_;
  std::vector<Slot> slots_;        // a power of two in size, at most half of it used
  std::deque<CacheNode> nodes_;    // every node ever made; addresses stay put
  std::vector<CacheNode*> spare_;  // nodes removed by expiry, reused first
  CacheNode* head_ = nullptr;
  CacheNode* tail_ = nullptr;
};

}  // namespace lirn
