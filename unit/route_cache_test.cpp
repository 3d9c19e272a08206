/*
 * Checks the cache of route matches under a clock the tests move by hand: lookup, recency order,
 * eviction, expiry by idle time and the periodic sweep. Entries go in through put or put_new and
 * are read back through get, which copies, or find, which points at the stored match. The tests
 * then compare the linked list, walked by recency(), with the order they expect. Time is the
 * shared fake_now, which cache_at() sets, so a test moves the clock only after building its cache.
 * A final random run holds the cache against a simple vector that follows the same rules.
 */
#include "lirn/routing/route_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "router_test_support.h"

namespace lirn {
namespace {

using testing_support::fake_clock;
using testing_support::fake_now;

// Sets the shared clock before building the cache, so no time is carried over from an earlier
// test. A second call also moves the clock of caches still alive, which is harmless only if both
// start at the same time.
ContextLRUCache cache_at(std::int64_t now, std::int32_t capacity) {
  fake_now = now;
  return ContextLRUCache(capacity, fake_clock);
}

// The single parameter makes matches distinguishable, so comparing a result with match_with("2")
// tells which put it came from.
RouteMatch match_with(std::string_view value) {
  RouteMatch match;
  match.params.set("v", value);
  return match;
}

// Keys from most to least recently used; also checks that the backward links
// mirror the forward ones and that the list length equals `size`.
std::vector<std::string> recency(const ContextLRUCache& cache) {
  std::vector<std::string> keys;
  // Starts as null because the head must have no predecessor.
  const CacheNode* previous = nullptr;
  for (const CacheNode* node = cache.head(); node != nullptr; node = node->next) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a vector.
    EXPECT_EQ(node->prev, previous) << "at " << node->key;
    keys.push_back(node->key);
    previous = node;
  }
  // For an empty list the loop leaves null here, so the tail must be null as well.
  EXPECT_EQ(cache.tail(), previous);
  EXPECT_EQ(static_cast<std::int32_t>(keys.size()), cache.size);
  return keys;
}

using Keys = std::vector<std::string>;

TEST(RouteCache, EmptyCacheFindsNothing) {
  ContextLRUCache cache = cache_at(0, 1000);
  EXPECT_FALSE(cache.get("GET:/a").has_value());
  EXPECT_EQ(cache.size, 0);
  EXPECT_EQ(cache.head(), nullptr);
  EXPECT_EQ(cache.tail(), nullptr);
}

TEST(RouteCache, GetReturnsACopyAndMakesTheEntryMostRecent) {
  ContextLRUCache cache = cache_at(0, 10);
  cache.put("a", match_with("1"));
  cache.put("b", match_with("2"));
  cache.put("c", match_with("3"));
  EXPECT_EQ(recency(cache), (Keys{"c", "b", "a"}));
  // An empty optional never equals a match, so a miss fails this check too.
  EXPECT_EQ(cache.get("a"), match_with("1"));
  EXPECT_EQ(recency(cache), (Keys{"a", "c", "b"}));
  EXPECT_EQ(cache.get("b"), match_with("2"));
  EXPECT_EQ(recency(cache), (Keys{"b", "a", "c"}));
}

TEST(RouteCache, FullCacheEvictsTheLeastRecentlyUsed) {
  ContextLRUCache cache = cache_at(0, 1000);
  // The clock stands still at 0, so neither expiry nor a sweep can remove anything and only the
  // capacity decides. Key 0 ends up at the tail, with key 1 next to it.
  for (int i = 0; i < 1000; ++i) cache.put("GET:/k/" + std::to_string(i), match_with("x"));
  ASSERT_EQ(cache.size, 1000);
  ASSERT_TRUE(cache.get("GET:/k/0").has_value());  // now the most recent

  cache.put("GET:/k/new", match_with("new"));
  EXPECT_EQ(cache.size, 1000);
  EXPECT_FALSE(cache.get("GET:/k/1").has_value());  // the second key put went
  EXPECT_TRUE(cache.get("GET:/k/0").has_value());
  EXPECT_TRUE(cache.get("GET:/k/2").has_value());
  EXPECT_EQ(cache.get("GET:/k/new"), match_with("new"));
  // The missed lookup of key 1 must not have added an entry.
  EXPECT_EQ(cache.size, 1000);
}

TEST(RouteCache, ReplacingAKeyInAFullCacheEvictsNothing) {
  ContextLRUCache cache = cache_at(0, 3);
  cache.put("a", match_with("1"));
  cache.put("b", match_with("2"));
  cache.put("c", match_with("3"));

  // The order was c, b, a, so the replaced key travels from the tail to the head and leaves "b"
  // last.
  cache.put("a", match_with("replaced"));
  EXPECT_EQ(cache.size, 3);
  EXPECT_EQ(recency(cache), (Keys{"a", "c", "b"}));

  cache.put("d", match_with("4"));  // "b" is now the least recently used
  EXPECT_EQ(recency(cache), (Keys{"d", "a", "c"}));
  EXPECT_EQ(cache.get("a"), match_with("replaced"));
}

TEST(RouteCache, CapacityOneKeepsOnlyTheLatest) {
  ContextLRUCache cache = cache_at(0, 1);
  // The one entry is head and tail at once, so the second and third put each remove a node that is
  // both ends of the list and insert another.
  for (const char* key : {"a", "b", "c"}) {
    SCOPED_TRACE(key);
    cache.put(key, match_with(key));
    EXPECT_EQ(recency(cache), (Keys{key}));
  }
}

TEST(RouteCache, EntryExpiresOnlyWhenIdleStrictlyLongerThanTtl) {
  struct Case {
    std::int64_t idle;
    bool present;
  };
  // The cache keeps its default ttl here, and the cases put its bound at 3600: idle for exactly
  // that long still hits, one more misses.
  for (const Case c : {Case{0, true}, Case{3600, true}, Case{3601, false}, Case{100000, false}}) {
    SCOPED_TRACE("idle " + std::to_string(c.idle));
    ContextLRUCache cache = cache_at(1000, 10);
    cache.cleanup_interval = 1000000;  // no sweep: only the lookup's own check applies
    cache.put("old", match_with("1"));
    fake_now = 1000 + c.idle;
    cache.put("fresh", match_with("2"));
    EXPECT_EQ(cache.get("old").has_value(), c.present);
    // A hit moves "old" ahead of "fresh"; a miss must also unlink the expired entry, not just hide
    // it.
    EXPECT_EQ(recency(cache), (c.present ? Keys{"old", "fresh"} : Keys{"fresh"}));
  }
}

TEST(RouteCache, EveryHitRenewsTheLease) {
  ContextLRUCache cache = cache_at(0, 10);
  cache.put("a", match_with("1"));
  // Each lookup comes 3600 after the previous use, the longest idle time that still hits. The last
  // one is at 36000, far beyond what the first put alone would allow.
  for (std::int64_t t = 3600; t <= 10 * 3600; t += 3600) {
    SCOPED_TRACE("at " + std::to_string(t));
    fake_now = t;
    EXPECT_TRUE(cache.get("a").has_value());
  }
  fake_now += 3601;
  EXPECT_FALSE(cache.get("a").has_value());
  EXPECT_EQ(cache.size, 0);
}

TEST(RouteCache, ReplacingRenewsTheLease) {
  ContextLRUCache cache = cache_at(0, 10);
  cache.put("a", match_with("1"));
  fake_now = 3000;
  cache.put("a", match_with("2"));
  // This is 6000 after the first put but only 3000 after the second, so the hit shows that idle
  // time counts from the replacement.
  fake_now = 6000;
  EXPECT_EQ(cache.get("a"), match_with("2"));
}

TEST(RouteCache, SweepRunsOnlyMoreThanAnIntervalAfterTheLastOne) {
  struct Case {
    std::int64_t at;
    bool via_get;
    bool swept;
    Keys left;
  };
  // With the default interval a sweep needs more than 300 since the last one, which counts from 0
  // here: 300 - 0 does not qualify, 301 - 0 does. Both get and put can start it, even a get that
  // finds nothing.
  const Case cases[] = {
      {300, false, false, {"trigger", "b", "a"}},
      {301, false, true, {"trigger"}},
      {300, true, false, {"b", "a"}},
      {301, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.at) + (c.via_get ? " via get" : " via put"));
    ContextLRUCache cache = cache_at(0, 10);
    cache.ttl = 100;  // "a" and "b" are long expired at 300, yet nobody asks for them
    cache.put("a", match_with("1"));
    cache.put("b", match_with("2"));
    fake_now = c.at;
    if (c.via_get) {
      EXPECT_FALSE(cache.get("trigger").has_value());
    } else {
      cache.put("trigger", match_with("3"));
    }
    // Reads the list directly, since looking up "a" or "b" would itself remove them as expired and
    // hide whether the sweep ran.
    EXPECT_EQ(recency(cache), c.left);
    EXPECT_EQ(cache.last_cleanup, c.swept ? c.at : 0);
  }
}

TEST(RouteCache, SweepKeepsEntriesWithinTheirTtl) {
  ContextLRUCache cache = cache_at(0, 10);
  cache.ttl = 100;
  cache.put("old", match_with("1"));
  fake_now = 250;
  cache.put("recent", match_with("2"));
  // The lookup sweeps first: "old" has been idle for 301 and goes, "recent" for 51 and stays,
  // against a ttl of 100.
  fake_now = 301;
  EXPECT_TRUE(cache.get("recent").has_value());
  EXPECT_EQ(recency(cache), (Keys{"recent"}));
  EXPECT_EQ(cache.last_cleanup, 301);
}

TEST(RouteCache, TtlOfZeroOrLessNeverExpires) {
  for (std::int64_t ttl : {0, -1, -3600}) {
    SCOPED_TRACE("ttl " + std::to_string(ttl));
    ContextLRUCache cache = cache_at(0, 10);
    cache.ttl = ttl;
    cache.put("a", match_with("1"));
    cache.put("b", match_with("2"));
    // Far past the default ttl and the sweep interval, so both the sweep and the lookup's own
    // check get the chance to drop the entries.
    fake_now = 1000000;
    EXPECT_EQ(cache.get("a"), match_with("1"));
    EXPECT_EQ(recency(cache), (Keys{"a", "b"}));
    EXPECT_EQ(cache.last_cleanup, 1000000);  // the sweep ran and only moved the mark
  }
}

TEST(RouteCache, EvictionAfterASweepRemovedTheTailChangesNothingElse) {
  ContextLRUCache cache = cache_at(0, 2);
  cache.put("a", match_with("1"));  // the tail, expired by the time "c" comes
  fake_now = 3000;
  cache.put("b", match_with("2"));
  // The put at 3000 swept too, but "a" was idle for only 3000 then. Now 700 have passed since that
  // sweep, "a" has been idle for 3700 and goes, while "b" with 700 stays. Evicting on the size
  // from before the sweep would wrongly cost "b" as well.
  fake_now = 3700;
  cache.put("c", match_with("3"));  // the sweep takes "a"; no eviction is needed then
  EXPECT_EQ(recency(cache), (Keys{"c", "b"}));
  cache.put("d", match_with("4"));
  EXPECT_EQ(recency(cache), (Keys{"d", "c"}));
}

TEST(RouteCache, MoveKeepsTheEntries) {
  ContextLRUCache source = cache_at(0, 10);
  source.put("a", match_with("1"));
  source.put("b", match_with("2"));
  ContextLRUCache moved(std::move(source));
  // The walk proves that the links came along; the get below proves that lookup by key did too.
  EXPECT_EQ(recency(moved), (Keys{"b", "a"}));
  EXPECT_EQ(moved.get("a"), match_with("1"));
}

TEST(RouteCache, FindReturnsTheCachedMatchItselfAndRenewsIt) {
  ContextLRUCache cache = cache_at(0, 3);
  cache.put("a", match_with("1"));
  cache.put("b", match_with("2"));
  fake_now = 10;
  const RouteMatch* found = cache.find("a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, match_with("1"));
  EXPECT_EQ(found, &cache.head()->value) << "no copy: the entry's own match";
  // The entry was stored at 0, so 10 shows that find renews the idle time as well as the position.
  EXPECT_EQ(cache.head()->last_access, 10);
  EXPECT_EQ(recency(cache), (Keys{"a", "b"}));
  EXPECT_EQ(cache.find("missing"), nullptr);
}

TEST(RouteCache, EvictionByPutLeavesTheSameStateAsRemovingTheTail) {
  ContextLRUCache cache = cache_at(0, 3);
  cache.put("GET:/k/1", match_with("one"));
  cache.put("GET:/k/2", match_with("a value longer than the small-string buffer"));
  cache.put("GET:/k/3", match_with("three"));
  // The cache is full from the start, so every put in this loop evicts. The suffix varies the key
  // length: key 20 gets no x, key 39 gets 19, so short and long keys follow each other.
  for (int i = 4; i < 40; ++i) {
    const std::string key =
        "GET:/k/" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 20), 'x');
    cache.put(key, match_with(std::to_string(i)));
    EXPECT_EQ(cache.size, 3);
    ASSERT_NE(cache.head(), nullptr);
    EXPECT_EQ(cache.head()->key, key);
    EXPECT_EQ(cache.get(key), match_with(std::to_string(i)));
  }
  const Keys expected = {"GET:/k/39" + std::string(19, 'x'), "GET:/k/38" + std::string(18, 'x'),
                         "GET:/k/37" + std::string(17, 'x')};
  EXPECT_EQ(recency(cache), expected);
  // Looks up the last key evicted and the first, to show that evicted keys can no longer be found
  // by lookup, not only that they left the list.
  EXPECT_FALSE(cache.get("GET:/k/36" + std::string(16, 'x')).has_value());
  EXPECT_FALSE(cache.get("GET:/k/1").has_value());
}

TEST(RouteCache, MovingPutNewRefusesAKeyTooLongAndLeavesTheMatch) {
  ContextLRUCache cache = cache_at(0, 3);
  const std::string key(ContextLRUCache::kMaxKeyLength + 1, 'k');
  // Filled by the find that misses and handed on to put_new for the same key.
  ContextLRUCache::Miss miss;
  ASSERT_EQ(cache.find(key, miss), nullptr);
  RouteMatch match = match_with("kept");
  // std::move is only a cast; the match loses its contents only if put_new takes them, which a
  // refusal must not do.
  EXPECT_EQ(cache.put_new(key, std::move(match), miss), nullptr);
  EXPECT_EQ(match, match_with("kept"));  // the caller still holds it, to answer with
  EXPECT_EQ(cache.size, 0);
}

TEST(RouteCache, PutNewEndsLikePutForAnAbsentKey) {
  ContextLRUCache with_put = cache_at(0, 3);
  ContextLRUCache with_put_new = cache_at(0, 3);
  for (int i = 0; i < 10; ++i) {
    // The clock runs from 0 to 1800, which makes sweeps due at 400, 800, 1200 and 1600. From the
    // fourth key on, each insertion also evicts.
    fake_now = i * 200;  // sweeps run now and then; nothing expires with the default ttl
    const std::string key = "k" + std::to_string(i);
    with_put.put(key, match_with(std::to_string(i)));
    with_put_new.put_new(key, match_with(std::to_string(i)));
    EXPECT_EQ(recency(with_put_new), recency(with_put));
    EXPECT_EQ(with_put_new.last_cleanup, with_put.last_cleanup);
    EXPECT_EQ(with_put_new.get(key), with_put.get(key));
  }
}

// The cache against the plainest possible model of the same rules: a list
// of (key, value, last use) from most to least recently used. Random
// operations over a small key space with a moving clock exercise eviction,
// expiry, sweeps and the index's removals far more than the cases above;
// after every step the order, the values and the size must agree.
TEST(RouteCache, AgreesWithAPlainModelOverRandomOperations) {
  struct Entry {
    std::string key;
    std::string value;
    std::int64_t last_access;
  };
  for (const std::int32_t capacity : {1, 2, 7, 64}) {
    // A fixed seed per capacity repeats the same sequence on every run, so a failing step can be
    // reached again.
    std::mt19937 random(static_cast<unsigned>(capacity));
    ContextLRUCache cache = cache_at(0, capacity);
    // The model below has 50 and 20 written out, so these two values must change together with it.
    // The clock gains about 1 per step, which makes expiry and sweeps frequent within 4000 steps.
    cache.ttl = 50;
    cache.cleanup_interval = 20;
    std::vector<Entry> model;  // most recently used first
    std::int64_t model_last_cleanup = 0;
    // Both model operations call this first, as the cache sweeps before it looks up or stores. The
    // mark moves even when nothing was old enough to go.
    const auto model_sweep_if_needed = [&](std::int64_t now) {
      if (now - model_last_cleanup <= 20) return;
      std::erase_if(model, [&](const Entry& e) { return now - e.last_access > 50; });
      model_last_cleanup = now;
    };
    const auto model_find = [&](const std::string& key,
                                std::int64_t now) -> std::optional<std::string> {
      model_sweep_if_needed(now);
      auto it =
          std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.key == key; });
      if (it == model.end()) return std::nullopt;
      // Catches an expired entry no sweep has reached. Last used at 100 and looked up at 151, with
      // the last sweep at 140, it is skipped by the sweep (11 is not over 20) but dropped here (51
      // is over 50).
      if (now - it->last_access > 50) {
        model.erase(it);
        return std::nullopt;
      }
      // Copied before the erase, which invalidates the iterator.
      Entry renewed{it->key, it->value, now};
      model.erase(it);
      model.insert(model.begin(), renewed);
      return renewed.value;
    };
    const auto model_put = [&](const std::string& key, const std::string& value, std::int64_t now) {
      model_sweep_if_needed(now);
      auto it =
          std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.key == key; });
      // A replacement frees its own place, so only a new key can evict. Expired entries that no
      // sweep has taken yet still count towards the capacity.
      if (it != model.end()) {
        model.erase(it);
      } else if (static_cast<std::int32_t>(model.size()) >= capacity) {
        model.pop_back();
      }
      model.insert(model.begin(), Entry{key, value, now});
    };

    for (int step = 0; step < 4000; ++step) {
      // Moves on by 0, 1 or 2, so several operations may share one moment and time never runs
      // backwards.
      fake_now += static_cast<std::int64_t>(random() % 3);
      // Keys of both small-string and heap lengths, many sharing a prefix.
      const std::string key = "GET:/k/" + std::to_string(random() % (3 * capacity + 5)) +
                              std::string(random() % 2 == 0 ? 0 : 20, 'x');
      // The step number makes each stored value unique, so a stale value left behind by a
      // replacement or an eviction shows up.
      const std::string value = std::to_string(step);
      switch (random() % 3) {
        case 0: {
          const std::optional<std::string> expected = model_find(key, fake_now);
          const RouteMatch* found = cache.find(key);
          ASSERT_EQ(found != nullptr, expected.has_value()) << "step " << step << " key " << key;
          if (found != nullptr) {
            EXPECT_EQ(found->params.value_or("v", ""), *expected);
          }
          break;
        }
        case 1:
          model_put(key, value, fake_now);
          cache.put(key, match_with(value));
          break;
        default: {
          // put_new is only for a key a find has just missed; every other
          // time it is the form that reuses what that find learnt and
          // takes the match's storage.
          ContextLRUCache::Miss miss;
          // This lookup already sweeps the model and drops an expired entry, so the cache's find
          // must then miss as well.
          if (!model_find(key, fake_now).has_value()) {
            ASSERT_EQ(cache.find(key, miss), nullptr);
            model_put(key, value, fake_now);
            if (step % 2 == 0) {
              cache.put_new(key, match_with(value));
            } else {
              RouteMatch moved = match_with(value);
              const RouteMatch* stored = cache.put_new(key, std::move(moved), miss);
              ASSERT_NE(stored, nullptr);
              EXPECT_EQ(stored->params.value_or("v", ""), value);
              EXPECT_TRUE(moved.params.empty());
              // The entry is already at the head and the clock has not moved, so this extra find
              // changes nothing the model would have to follow.
              EXPECT_EQ(cache.find(key), stored);
            }
          } else {
            // The model's lookup has just renewed the key, so the cache must look it up too or the
            // two orders would drift apart.
            ASSERT_NE(cache.find(key, miss), nullptr);
          }
          break;
        }
      }
      Keys expected_order;
      for (const Entry& e : model) expected_order.push_back(e.key);
      // ASSERT ends the test at the first difference, since later steps would only repeat its
      // consequences.
      ASSERT_EQ(recency(cache), expected_order) << "capacity " << capacity << ", step " << step;
      ASSERT_EQ(cache.last_cleanup, model_last_cleanup);
    }
  }
}

}  // namespace
}  // namespace lirn
