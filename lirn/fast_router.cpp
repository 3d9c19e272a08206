/*
 * Finds the handler for a method and path: first an exact lookup among literal routes, then the
 * cache of earlier dynamic hits, then a scan of the compiled dynamic routes, where the first match
 * wins. Registration decides which of the two tables a route enters and, with auto_sort on, keeps
 * the scan in ascending order of complexity. Matching writes to the shared key buffer, the cache
 * and the expressions' group state, so calls on one router must not overlap.
 */
#include "lirn/fast_router.h"

#include <algorithm>
#include <utility>

#include "lirn/route_pattern.h"

namespace lirn {
namespace {

constexpr std::string_view kLiteralSpecials = "?+.()[]{}^$|";

// Writes METHOD:path into `key`, reusing its storage.
void build_route_key(std::string& key, std::string_view method, std::string_view path) {
  // GET and /users give "GET:/users". Registration and matching both build their keys here, since
  // a literal route is found by exact equality.
  key.assign(method);
  key.push_back(':');
  key.append(path);
}

}  // namespace

std::int32_t calculate_fast_route_complexity(std::string_view path) {
  std::int32_t score = 1;  // splitting at "/" yields one piece more than there are slashes
  for (char c : path) {
    if (c == ':') {
      score += 10;
    } else if (c == '*') {
      score += 20;
    } else if (c == '/') {
      score += 1;
    } else if (kLiteralSpecials.find(c) != std::string_view::npos) {
      score += 5;
    }
  }
  return score;
}

FastRouter::FastRouter(ClockFn clock) : cache_(kCacheCapacity, clock) {}

AddRouteResult FastRouter::add_route(std::string_view method,
                                     std::shared_ptr<const IHandler> handler) {
  if (!handler) return RouteError{"No handler given"};
  const std::string& pattern = handler->path;
  // Only ":" and "*" make a route dynamic here; "?" or "+" alone leave it a
  // literal path that matches only itself.
  if (pattern.find_first_of(":*") == std::string::npos) {
    std::string key;
    build_route_key(key, method, pattern);
    // Registering the same method and literal path again replaces the earlier match, whereas among
    // dynamic routes of equal complexity the earlier one wins.
    static_matches_.insert_or_assign(std::move(key), RouteMatch{handler.get(), {}});
    // Matches carry raw pointers, so the owner is kept here. A replaced handler stays too, which
    // keeps matches already handed out valid while the router lives.
    static_handlers_.push_back(std::move(handler));
    return std::nullopt;
  }
  // Passes a copy of the shared pointer: `pattern` refers into the handler and is still needed for
  // the error text below.
  auto built = precompile_route(method, handler);
  if (auto* error = std::get_if<RouteError>(&built)) {
    return RouteError{"Failed to precompile route " + pattern + ": " + error->message};
  }
  dynamic_routes_.push_back(std::move(std::get<PrecompiledRoute>(built)));
  // With auto_sort off, routes are scanned in registration order until sort_dynamic_routes() is
  // called.
  if (auto_sort) sort_dynamic_routes();
  return std::nullopt;
}

std::variant<PrecompiledRoute, RouteError> FastRouter::precompile_route(
    std::string_view method, std::shared_ptr<const IHandler> handler) {
  if (!handler) return RouteError{"No handler given"};
  const std::string& pattern = handler->path;
  std::optional<ParamExpression> built = build_param_expression(pattern);
  if (!built) return RouteError{"Failed to create param regex"};
  std::optional<platform::Regex> regex = platform::Regex::compile(built->expression);
  if (!regex) return RouteError{"Failed to compile regex: " + built->expression};
  const std::int32_t complexity = calculate_fast_route_complexity(pattern);
  PrecompiledRoute route{
      .method = std::string(method),
      .path = pattern,
      .regex = std::move(*regex),
      .param_names = std::move(built->param_names),
      .handler = std::move(handler),
      .complexity = complexity,
  };
  return route;
}

void FastRouter::sort_dynamic_routes() {
  // Stable, so that among routes of equal complexity the earlier registration wins.
  std::stable_sort(dynamic_routes_.begin(), dynamic_routes_.end(),
                   [](const PrecompiledRoute& a, const PrecompiledRoute& b) {
                     return a.complexity < b.complexity;
                   });
}

std::optional<RouteMatch> FastRouter::match_route(std::string_view method,
                                                  std::string_view path) {
  build_route_key(key_, method, path);
  // Static routes bypass the cache: the prebuilt match costs one lookup.
  if (auto it = static_matches_.find(std::string_view(key_)); it != static_matches_.end()) {
    return it->second;
  }
  if (cache_enabled) {
    // The key holds the requested path, not the pattern, so /users/1 and /users/2 are separate
    // entries, each with its own parameters.
    if (std::optional<RouteMatch> cached = cache_.get(key_)) return cached;
  }
  for (PrecompiledRoute& route : dynamic_routes_) {
    // The method is compared first, which spares running the expression for routes of other
    // methods. The groups read below belong to this latest match, so they are copied out before
    // the expression runs again.
    if (route.method != method || !route.regex.match(path)) continue;
    RouteMatch found{route.handler.get(), {}};
    found.params.reserve(route.param_names.size());
    for (const std::string& name : route.param_names) {
      found.params.set(name, route.regex.group(name));
    }
    // Only hits are remembered; a miss scans the routes again next time.
    if (cache_enabled) cache_.put(key_, found);
    return found;
  }
  return std::nullopt;
}

}  // namespace lirn
