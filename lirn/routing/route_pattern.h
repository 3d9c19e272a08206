#pragma once
// What both routers know of a route pattern, kept in one place so that they
// agree on it byte for byte: the translation of a parameter pattern such as
// /api/users/:id into an anchored expression with one named group per
// parameter, the complexity score that orders dynamic routes, and the
// METHOD:path key of the route caches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirn {

struct ParamExpression {
  std::string expression;                // ^/api/users/(?P<id>[^/]+)$
  std::vector<std::string> param_names;  // in order of appearance, without the colon
};

// The expression for `pattern`, or nothing when the parameter finder itself
// does not compile (it is a fixed text, so with a working engine it does).
std::optional<ParamExpression> build_param_expression(std::string_view pattern);

// Sum of: 10 per ":", 20 per "*", the number of "/" plus one, and 5 per
// any of ?+.()[]{}^$|  Lower scores are tried first.
std::int32_t calculate_fast_route_complexity(std::string_view path);
// The same score, by the name the hybrid router uses for it.
inline std::int32_t calculate_route_complexity(std::string_view path) {
  return calculate_fast_route_complexity(path);
}

// Writes METHOD:path into `key`, reusing its storage.
void build_route_key(std::string& key, std::string_view method, std::string_view path);

}  // namespace lirn
