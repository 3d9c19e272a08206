#include "lirn/routing/fast_router.h"

#include <algorithm>
#include <utility>

#include "lirn/routing/route_pattern.h"

namespace lirn {
namespace {

// The expression escapes every metacharacter except "*" and a backslash,
// so the text before the first ":" (where a parameter may begin),
// "*" (which repeats the character before it, so that one goes too) or
// backslash stands for itself.
std::string literal_prefix_of(std::string_view pattern) {
  std::size_t end = pattern.find_first_of(":*\\");
  if (end == std::string_view::npos) {
    end = pattern.size();
  } else if (pattern[end] == '*' && end > 0) {
    --end;
  }
  return std::string(pattern.substr(0, end));
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The literal pieces of a pattern whose expression needs no backtracking:
// parameters found as the expression builder finds them (":" then a name,
// left to right), each followed by "/" or by the end, and no "*" or
// backslash anywhere, the only characters that do not stand for themselves.
// Then a parameter, [^/]+ in the expression, is exactly the run of bytes up
// to the next "/". Empty when the pattern has another shape, or when its
// names differ from `names`, the expression's own.
std::vector<std::string> literal_pieces_of(std::string_view pattern,
                                           const std::vector<std::string>& names) {
  if (pattern.find_first_of("*\\") != std::string_view::npos) return {};
  std::vector<std::string> pieces(1);
  std::vector<std::string_view> found;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == ':' && i + 1 < pattern.size() && is_name_start(pattern[i + 1])) {
      std::size_t end = i + 2;
      while (end < pattern.size() && is_name_char(pattern[end])) ++end;
      if (end < pattern.size() && pattern[end] != '/') return {};
      found.push_back(pattern.substr(i + 1, end - i - 1));
      pieces.emplace_back();
      i = end;
    } else {
      pieces.back().push_back(pattern[i]);
      ++i;
    }
  }
  if (found.empty() || found.size() != names.size()) return {};
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] != names[i]) return {};
  }
  return pieces;
}

// Matches `path` against the pieces of literal_pieces_of(): each piece
// exactly, and between two pieces a run of one or more bytes up to the next
// "/" or the end, whose text goes to `captured`.
bool match_pieces(const std::vector<std::string>& pieces, std::string_view path,
                  std::vector<std::string_view>& captured) {
  captured.clear();
  if (!path.starts_with(pieces.front())) return false;
  std::size_t at = pieces.front().size();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end == at) return false;
    captured.push_back(path.substr(at, end - at));
    if (!path.substr(end).starts_with(pieces[i])) return false;
    at = end + pieces[i].size();
  }
  return at == path.size();
}

}  // namespace

FastRouter::FastRouter(ClockFn clock) : cache_(kCacheCapacity, clock) {}

AddRouteResult FastRouter::add_route(std::string_view method,
                                     std::shared_ptr<const IHandler> handler) {
  if (!handler) return RouteError{"No handler given"};
  const std::string& pattern = handler->path;
  // Only ":" and "*" make a route dynamic here; "?" or "+" alone leave it a
  // literal path that matches only itself.
  if (pattern.find_first_of(":*") == std::string::npos) {
    static_matches_.insert_or_assign(method, pattern, RouteMatch{handler.get(), {}});
    static_handlers_.push_back(std::move(handler));
    return std::nullopt;
  }
  auto built = precompile_route(method, handler);
  if (auto* error = std::get_if<RouteError>(&built)) {
    return RouteError{"Failed to precompile route " + pattern + ": " + error->message};
  }
  dynamic_routes_.push_back(std::move(std::get<PrecompiledRoute>(built)));
  if (auto_sort) sort_dynamic_routes();
  return std::nullopt;
}

std::variant<PrecompiledRoute, RouteError> FastRouter::precompile_route(
    std::string_view method, std::shared_ptr<const IHandler> handler) {
  if (!handler) return RouteError{"No handler given"};
  const std::string& pattern = handler->path;
  std::optional<ParamExpression> built = build_param_expression(pattern);
  if (!built) return RouteError{"Failed to create param regex"};
  std::optional<Regex> regex = Regex::compile(built->expression);
  if (!regex) return RouteError{"Failed to compile regex: " + built->expression};
  const std::int32_t complexity = calculate_fast_route_complexity(pattern);
  PrecompiledRoute route{
      .method = std::string(method),
      .path = pattern,
      .regex = std::move(*regex),
      .param_names = std::move(built->param_names),
      .handler = std::move(handler),
      .complexity = complexity,
      .literal_prefix = literal_prefix_of(pattern),
      .literal_pieces = {},
  };
  route.literal_pieces = literal_pieces_of(pattern, route.param_names);
  return route;
}

void FastRouter::sort_dynamic_routes() {
  // Stable, so that among routes of equal complexity the earlier registration wins.
  std::stable_sort(dynamic_routes_.begin(), dynamic_routes_.end(),
                   [](const PrecompiledRoute& a, const PrecompiledRoute& b) {
                     return a.complexity < b.complexity;
                   });
}

std::optional<RouteMatch> FastRouter::match_route(std::string_view method, std::string_view path) {
  if (const RouteMatch* found = find_route(method, path)) return *found;
  return std::nullopt;
}

const RouteMatch* FastRouter::find_route(std::string_view method, std::string_view path) {
  // Static routes bypass the cache: the prebuilt match costs one lookup,
  // or a comparison when the last static hit is asked for again.
  if (const RouteMatch* found = static_matches_.find_again(method, path)) return found;
  build_route_key(key_, method, path);
  ContextLRUCache::Miss miss;
  if (cache_enabled) {
    if (const RouteMatch* cached = cache_.find(key_, miss)) return cached;
  }
  for (PrecompiledRoute& route : dynamic_routes_) {
    if (route.method != method || !path.starts_with(route.literal_prefix)) continue;
    const bool by_pieces = !route.literal_pieces.empty();
    if (by_pieces ? !match_pieces(route.literal_pieces, path, captured_)
                  : !route.regex.match(path)) {
      continue;
    }
    found_.handler = route.handler.get();
    found_.params.clear();
    for (std::size_t i = 0; i < route.param_names.size(); ++i) {
      const std::string& name = route.param_names[i];
      found_.params.set(name, by_pieces ? captured_[i] : route.regex.group(name));
    }
    // Only hits are remembered; a miss scans the routes again next time.
    // The cache was asked for this key just now and had nothing. The match
    // moves into the cache, and found_ takes over the storage of the entry
    // it replaced.
    if (cache_enabled) {
      if (const RouteMatch* stored = cache_.put_new(key_, std::move(found_), miss)) return stored;
    }
    return &found_;
  }
  return nullptr;
}

}  // namespace lirn
