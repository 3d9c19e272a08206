#pragma once
// The first-choice router. Static patterns (no ":" and no "*") are answered
// by one map lookup; dynamic patterns are compiled at registration into
// anchored expressions, tried simplest first, and successful dynamic lookups
// are remembered in a route cache.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lirn/core/handler.h"
#include "lirn/routing/regex.h"
#include "lirn/routing/route_cache.h"
#include "lirn/routing/route_match.h"
#include "lirn/routing/route_pattern.h"
#include "lirn/routing/static_route_table.h"

namespace lirn {

struct PrecompiledRoute {
  std::string method;
  std::string path;
  Regex regex;
  std::vector<std::string> param_names;
  std::shared_ptr<const IHandler> handler;
  std::int32_t complexity = 0;
  // The leading text of `path` that the expression matches literally: a path
  // that does not begin with it cannot match, so the expression is not run.
  std::string literal_prefix;
  // For a pattern of literal text and parameters that each end at a "/" or
  // at the end of the pattern, the literal pieces around the parameters
  // (one more than there are parameters). Such a pattern is matched by
  // comparing them, with the same outcome as the expression; empty for any
  // other pattern, which the expression matches.
  std::vector<std::string> literal_pieces;
};

class FastRouter {
 public:
  static constexpr std::int32_t kCacheCapacity = 1000;

  explicit FastRouter(ClockFn clock = wall_clock_seconds);

  // Registers `handler` for `method`; the pattern is handler->path. On failure
  // the router is unchanged.
  AddRouteResult add_route(std::string_view method, std::shared_ptr<const IHandler> handler);
  // Builds the compiled route for a dynamic pattern, or says why it cannot.
  static std::variant<PrecompiledRoute, RouteError> precompile_route(
      std::string_view method, std::shared_ptr<const IHandler> handler);
  void sort_dynamic_routes();

  // The handler and parameters for a request method and path (no query), or nothing.
  std::optional<RouteMatch> match_route(std::string_view method, std::string_view path);
  // match_route without the copy: the match held by the static table, the
  // cache or the router itself, or null. Valid until the next lookup or
  // registration on this router.
  const RouteMatch* find_route(std::string_view method, std::string_view path);

  const std::vector<PrecompiledRoute>& dynamic_routes() const { return dynamic_routes_; }
  ContextLRUCache& cache() { return cache_; }
  bool cache_enabled = true;
  bool auto_sort = true;

 private:
  StaticRouteTable static_matches_;
  std::vector<std::shared_ptr<const IHandler>> static_handlers_;  // keeps static handlers alive
  std::vector<PrecompiledRoute> dynamic_routes_;
  ContextLRUCache cache_;
  std::string key_;                         // reused route-key buffer: a lookup allocates no key
  RouteMatch found_;                        // the last dynamic match, its parameter storage reused
  std::vector<std::string_view> captured_;  // parameter texts of a piece match
};

}  // namespace lirn
