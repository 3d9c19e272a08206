#include "lirn/routing/hybrid_router.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lirn/routing/route_pattern.h"

namespace lirn {
namespace {

// Every occurrence of `from`, left to right and without overlap, becomes `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// The group that holds what a wildcard pattern's last wildcard matched.
constexpr std::string_view kWildcardGroup = "lirn_wildcard";

struct PatternExpression {
  std::string expression;
  std::vector<std::string> param_names;  // empty for wildcard patterns
  // For a wildcard pattern: the same expression with its last wildcard in
  // the group kWildcardGroup; empty when that could change what it matches.
  std::string with_wildcard_group;
};

// replace_all(pattern, wildcard, replacement), with the last replacement
// made a named group; or the empty text where the group could change what
// the expression matches. It cannot where the pattern holds no expression
// syntax that groups, classes, counts or escapes (so no group number or
// class changes meaning) and no quantifier follows the wildcard (so the
// group repeats nothing that did not repeat before).
std::string grouped_wildcard_expression(std::string_view pattern, std::string_view wildcard,
                                        std::string_view replacement) {
  if (pattern.find_first_of("()[]{}\\") != std::string_view::npos) return {};
  // The last occurrence the left-to-right replacement meets.
  std::size_t last = std::string_view::npos;
  for (std::size_t hit = pattern.find(wildcard); hit != std::string_view::npos;
       hit = pattern.find(wildcard, hit + wildcard.size())) {
    last = hit;
  }
  if (last == std::string_view::npos) return {};
  const std::size_t after = last + wildcard.size();
  if (after < pattern.size() &&
      std::string_view("*+?").find(pattern[after]) != std::string_view::npos) {
    return {};
  }
  std::string out = replace_all(pattern.substr(0, last), wildcard, replacement);
  out.append("(?<").append(kWildcardGroup).append(">").append(replacement).append(")");
  out.append(replace_all(pattern.substr(after), wildcard, replacement));
  return out;
}

// The expression of a dynamic pattern, or nothing for one that is dynamic
// only because of "?" or "+": such a route never matches here.
std::optional<PatternExpression> expression_of(const std::string& pattern) {
  // Wildcard expressions get no anchors: the engine's start-anchored match
  // then accepts any path whose beginning matches, whatever follows.
  if (pattern.find("**") != std::string::npos) {
    return PatternExpression{
        replace_all(pattern, "**", ".*"), {}, grouped_wildcard_expression(pattern, "**", ".*")};
  }
  if (pattern.find('*') != std::string::npos) {
    return PatternExpression{
        replace_all(pattern, "*", "[^/]*"), {}, grouped_wildcard_expression(pattern, "*", "[^/]*")};
  }
  if (pattern.find(':') != std::string::npos) {
    std::optional<ParamExpression> built = build_param_expression(pattern);
    if (!built) return std::nullopt;
    return PatternExpression{std::move(built->expression), std::move(built->param_names), {}};
  }
  return std::nullopt;
}

}  // namespace

bool is_static_path(std::string_view path) {
  return path.find_first_of(":*?+") == std::string_view::npos;
}

ContextHybridRouter::ContextHybridRouter(ClockFn clock) : cache_(kCacheCapacity, clock) {}

AddRouteResult ContextHybridRouter::add_route(std::string_view method,
                                              std::shared_ptr<const IHandler> handler) {
  if (!handler) return RouteError{"No handler given"};
  const std::string& pattern = handler->path;
  if (is_static_path(pattern)) {
    std::string key;
    build_route_key(key, method, pattern);
    // A second registration of the same method and path replaces the first.
    static_routes_.insert_or_assign(std::move(key), std::move(handler));
    return std::nullopt;
  }
  // A pattern whose expression does not compile is known at once: it is
  // reported here, once, and is never tried by a lookup. (The expression is
  // compiled again on first use; registration keeps nothing compiled.)
  if (std::optional<PatternExpression> built = expression_of(pattern)) {
    if (!Regex::compile(built->expression)) {
      uncompilable_.insert(pattern);
      return RouteError{"Failed to compile regex: " + built->expression};
    }
  }
  dynamic_routes_.push_back(HybridRoute{std::string(method), std::move(handler)});
  sort_dynamic_routes();
  return std::nullopt;
}

void ContextHybridRouter::sort_dynamic_routes() {
  // Scores are recomputed per comparison; this runs at registration only.
  // Stable, so that among equal scores the earlier registration wins.
  std::stable_sort(dynamic_routes_.begin(), dynamic_routes_.end(),
                   [](const HybridRoute& a, const HybridRoute& b) {
                     return calculate_route_complexity(a.handler->path) <
                            calculate_route_complexity(b.handler->path);
                   });
}

std::optional<RouteMatch> ContextHybridRouter::match_route(std::string_view method,
                                                           std::string_view path) {
  if (const RouteMatch* found = find_route(method, path)) return *found;
  return std::nullopt;
}

const RouteMatch* ContextHybridRouter::find_route(std::string_view method, std::string_view path) {
  // Behind the fast router this one usually holds nothing, and every path
  // the fast router does not know would otherwise pay a key, a hash and a
  // clock reading here too.
  if (static_routes_.empty() && dynamic_routes_.empty() && cache_.size == 0) return nullptr;
  build_route_key(key_, method, path);
  if (auto it = static_routes_.find(std::string_view(key_)); it != static_routes_.end()) {
    found_.handler = it->second.get();
    found_.params.clear();
    found_.wildcard.clear();
    return &found_;
  }
  return find_dynamic_route(key_, method, path);
}

std::optional<RouteMatch> ContextHybridRouter::match_dynamic_route_with_key(std::string_view key,
                                                                            std::string_view method,
                                                                            std::string_view path) {
  if (const RouteMatch* found = find_dynamic_route(key, method, path)) return *found;
  return std::nullopt;
}

const RouteMatch* ContextHybridRouter::find_dynamic_route(std::string_view key,
                                                          std::string_view method,
                                                          std::string_view path) {
  ContextLRUCache::Miss miss;
  if (const RouteMatch* cached = cache_.find(key, miss)) return cached;
  for (const HybridRoute& route : dynamic_routes_) {
    if (route.method != method) continue;
    PatternMatch tested = match_path_with_regex(path, route.handler->path);
    if (!tested.matched) continue;
    found_.handler = route.handler.get();
    found_.params.clear();
    for (const std::string& name : *tested.param_names) {
      found_.params.set(name, tested.regex->group(name));
    }
    // Empty for parameter patterns, which have no such group.
    found_.wildcard.assign(tested.param_names->empty() ? tested.regex->group(kWildcardGroup)
                                                       : std::string_view());
    // Only hits are remembered; a miss scans the routes again next time.
    // The cache was asked for this key just now and had nothing.
    if (const RouteMatch* stored = cache_.put_new(key, std::move(found_), miss)) return stored;
    return &found_;
  }
  return nullptr;
}

PatternMatch ContextHybridRouter::match_path_with_regex(std::string_view path,
                                                        const std::string& pattern) {
  if (auto it = regex_cache_.find(pattern); it != regex_cache_.end()) {
    CompiledPattern& compiled = it->second;
    return PatternMatch{compiled.regex.match(path), &compiled.regex, &compiled.param_names};
  }
  // Known not to compile: not tried again.
  if (uncompilable_.contains(pattern)) return PatternMatch{};

  std::optional<PatternExpression> built = expression_of(pattern);
  if (!built) return PatternMatch{};
  // The grouped expression matches exactly what the plain one does; should
  // it not compile, the route still matches, without its wildcard text.
  std::optional<Regex> regex;
  if (!built->with_wildcard_group.empty()) regex = Regex::compile(built->with_wildcard_group);
  if (!regex) regex = Regex::compile(built->expression);
  if (!regex) {
    uncompilable_.insert(pattern);
    return PatternMatch{};
  }
  // Map nodes stay put when the map grows, so these pointers outlive later inserts.
  CompiledPattern& compiled =
      regex_cache_
          .emplace(pattern, CompiledPattern{std::move(*regex), std::move(built->param_names)})
          .first->second;
  return PatternMatch{compiled.regex.match(path), &compiled.regex, &compiled.param_names};
}

}  // namespace lirn
