#pragma once
// The translation of a parameter pattern such as /api/users/:id into an
// anchored expression with one named group per parameter, shared by both
// routers so that they agree on it byte for byte.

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

}  // namespace lirn
