#include "lirn/routing/route_pattern.h"

#include <cstring>

#include "lirn/routing/regex.h"

namespace lirn {
namespace {

// A parameter: a colon, then a letter or "_", then letters, digits or "_".
// Not tied to segment boundaries: /v:version/items names "version".
constexpr std::string_view kParamFinder = ":[a-zA-Z_][a-zA-Z0-9_]*";
// Characters that stand for themselves in a pattern, escaped in this order.
// A backslash already in the pattern is left alone, and "*" is not here: it
// reaches the expression as a repetition.
constexpr std::string_view kEscaped = "?+.()[]{}^$|";
// The same characters, each worth 5 points of complexity.
constexpr std::string_view kLiteralSpecials = kEscaped;

}  // namespace

std::optional<ParamExpression> build_param_expression(std::string_view pattern) {
  // find_all and replace leave the expression unchanged, so one compiled
  // finder serves every registration.
  static const std::optional<Regex> finder = Regex::compile(kParamFinder);
  if (!finder) return std::nullopt;

  ParamExpression out;
  for (std::string& found : finder->find_all(pattern)) out.param_names.push_back(found.substr(1));

  std::string escaped(pattern);
  for (char special : kEscaped) {
    std::string next;
    next.reserve(escaped.size() + 8);
    for (char c : escaped) {
      if (c == special) next.push_back('\\');
      next.push_back(c);
    }
    escaped = std::move(next);
  }

  std::string body =
      finder->replace(escaped, [](std::string_view text, std::size_t start, std::size_t end) {
        std::string group = "(?P<";
        group.append(text.substr(start + 1, end - start - 1));
        group.append(">[^/]+)");
        return group;
      });
  out.expression.reserve(body.size() + 2);
  out.expression.push_back('^');
  out.expression.append(body);
  out.expression.push_back('$');
  return out;
}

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

void build_route_key(std::string& key, std::string_view method, std::string_view path) {
  // One size change (none when the key before had this length) and two
  // copies, rather than three growing appends.
  const std::size_t size = method.size() + 1 + path.size();
  if (key.size() != size) key.resize(size);
  char* out = key.data();
  if (!method.empty()) std::memcpy(out, method.data(), method.size());
  out[method.size()] = ':';
  if (!path.empty()) std::memcpy(out + method.size() + 1, path.data(), path.size());
}

}  // namespace lirn
