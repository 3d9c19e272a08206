/*
 * Splits Cookie lines into name and value views that point into the header text and last no longer
 * than it. Parsing one line, finding a name and listing all pairs run the same scanner with
 * different callbacks, and a callback's true ends the scan.
 */
#include "lirn/core/request_cookies.h"

#include "lirn/base/trim.h"
#include "lirn/core/ascii.h"
#include "lirn/core/context.h"
#include "lirn/core/header.h"

namespace lirn {
namespace {

// Calls `each(pair)` for every well-formed pair of `line` until it returns
// true; true when one did.
template <class Each>
bool visit_pairs(std::string_view line, Each&& each) {
  while (!line.empty()) {
    const std::size_t end = line.find(';');
    const std::string_view pair = line.substr(0, end);
    // The rest is cut off before the checks, so `continue` goes on to the next pair: " b=2" after
    // "a=1; b=2".
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = base::trim_spaces(pair.substr(0, equals));
    if (name.empty()) continue;
    std::string_view value = base::trim_spaces(pair.substr(equals + 1));
    // Without the size check a lone quote would match as both ends and be lost.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (each(RequestCookie{name, value})) return true;
  }
  return false;
}

template <class Each>
void visit_cookie_lines(const Header& header, Each&& each) {
  for (const auto& [name, value] : header) {
    // True from `each` skips the later Cookie lines too; it is passed unforwarded because one
    // callback serves several lines.
    if (eq_ignore_case(name, "Cookie") && visit_pairs(value, each)) return;
  }
}

}  // namespace

std::vector<RequestCookie> parse_cookie_line(std::string_view line) {
  std::vector<RequestCookie> pairs;
  visit_pairs(line, [&pairs](RequestCookie pair) {
    pairs.push_back(pair);
    return false;
  });
  return pairs;
}

std::optional<std::string_view> find_cookie(const Header& header, std::string_view name) {
  std::optional<std::string_view> found;
  visit_cookie_lines(header, [&](RequestCookie pair) {
    if (pair.name != name) return false;
    // For "a=" this is an empty view, distinct from the nullopt of an absent cookie.
    found = pair.value;
    return true;
  });
  return found;
}

std::vector<RequestCookie> cookies_of(const Header& header) {
  std::vector<RequestCookie> pairs;
  visit_cookie_lines(header, [&pairs](RequestCookie pair) {
    pairs.push_back(pair);
    return false;
  });
  return pairs;
}

std::optional<std::string_view> Context::cookie(std::string_view name) const {
  return find_cookie(request.header, name);
}

std::vector<RequestCookie> Context::cookies() const { return cookies_of(request.header); }

}  // namespace lirn
