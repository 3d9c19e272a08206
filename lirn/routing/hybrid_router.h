#pragma once
// The fallback router: holds what the fast router refuses. Besides ":" it
// treats "*" (any run of characters but "/") and "**" (any run at all) as
// wildcards matched against the beginning of the path. Expressions are
// compiled on first use and kept by pattern text; a pattern whose
// expression does not compile is refused at registration.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/core/handler.h"
#include "lirn/routing/regex.h"
#include "lirn/routing/route_cache.h"
#include "lirn/routing/route_match.h"
#include "lirn/routing/route_pattern.h"
#include "lirn/routing/string_key.h"

namespace lirn {

struct HybridRoute {
  std::string method;
  std::shared_ptr<const IHandler> handler;  // the pattern is handler->path
};

struct CompiledPattern {
  Regex regex;
  std::vector<std::string> param_names;  // empty for wildcard patterns
};

// True when `path` contains none of ":", "*", "?" and "+".
bool is_static_path(std::string_view path);

// Outcome of testing one path against one pattern.
struct PatternMatch {
  bool matched = false;
  Regex* regex = nullptr;                                 // none when compilation failed
  const std::vector<std::string>* param_names = nullptr;  // none when compilation failed
};

class ContextHybridRouter {
 public:
  static constexpr std::int32_t kCacheCapacity = 1000;

  explicit ContextHybridRouter(ClockFn clock = wall_clock_seconds);

  // Registers `handler` for `method`; the pattern is handler->path. A
  // pattern whose expression does not compile is refused with the reason,
  // and the router is unchanged.
  AddRouteResult add_route(std::string_view method, std::shared_ptr<const IHandler> handler);
  void sort_dynamic_routes();
  std::optional<RouteMatch> match_route(std::string_view method, std::string_view path);
  // match_route without the copy: the match held by the static table, the
  // cache or the router itself, or null. Valid until the next lookup or
  // registration on this router.
  const RouteMatch* find_route(std::string_view method, std::string_view path);
  std::optional<RouteMatch> match_dynamic_route_with_key(std::string_view key,
                                                         std::string_view method,
                                                         std::string_view path);
  PatternMatch match_path_with_regex(std::string_view path, const std::string& pattern);

  const std::vector<HybridRoute>& dynamic_routes() const { return dynamic_routes_; }
  std::size_t compiled_pattern_count() const { return regex_cache_.size(); }
  ContextLRUCache& cache() { return cache_; }

 private:
  const RouteMatch* find_dynamic_route(std::string_view key, std::string_view method,
                                       std::string_view path);

  StringKeyMap<std::shared_ptr<const IHandler>> static_routes_;
  std::vector<HybridRoute> dynamic_routes_;
  ContextLRUCache cache_;
  StringKeyMap<CompiledPattern> regex_cache_;
  StringKeySet uncompilable_;  // patterns whose expression does not compile
  std::string key_;
  RouteMatch found_;  // the last match that is not a cache entry, its storage reused
};

}  // namespace lirn
