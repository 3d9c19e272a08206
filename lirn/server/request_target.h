#pragma once
// The rules the server applies to a request's target and head before
// routing: the split of the target into routing path and query, the query
// map, the keep-alive decision and the method classifier.

#include <string_view>

#include "lirn/core/context.h"
#include "lirn/core/ordered_map.h"
#include "lirn/http1/request_parser.h"

namespace lirn {

struct PathAndQuery {
  std::string_view path;  // the target before its last "?"; a view into the target
  OrderedMap query;
};

// The forms of a request target the server tells apart (RFC 9112,
// section 3.2).
enum class TargetForm : unsigned char {
  origin,    // "/path?query", and any target that names no scheme: routed as it stands
  absolute,  // "http://host/path?query": routed by its path and query
  asterisk,  // "*": the server as a whole, for OPTIONS
  invalid,   // an absolute form without an authority, or of a scheme other than http(s)
};

// The parts of a target, as views into it.
struct TargetParts {
  std::string_view path;   // before the last "?"
  std::string_view query;  // after it; empty without one
  bool has_query = false;  // whether there is a "?" at all
  TargetForm form = TargetForm::origin;
};

// Cuts a target at its last "?", so that a "?" inside a query value stays
// with the path.
TargetParts split_target(std::string_view target);

// The parts of a request's target by its form. Origin-form: split_target().
// Absolute-form: split_target() of the path and query after the authority;
// an empty path is "/" ("http://host" is "/", "http://host?a?b" is "/" with
// the query "a?b"). Asterisk-form and
// invalid: the form alone.
TargetParts split_other_target(std::string_view target);
inline TargetParts split_request_target(std::string_view target) {
  // Nearly every target is origin-form: one byte settles it.
  if (!target.empty() && target[0] == '/') [[likely]]
    return split_target(target);
  return split_other_target(target);
}

// Adds the pairs of `query_text` (a=1&b=2) to `query`: a pair without "="
// gets the empty value, a pair with an empty name is left out, and a
// repeated name keeps its first position and takes the last value.
void parse_query_into(std::string_view query_text, OrderedMap& query);

// Splits a target into routing path and query map (split_target, then
// parse_query_into).
PathAndQuery parse_path_and_query(std::string_view target);

// The target up to, not including, its first "?".
std::string_view extract_path_only(std::string_view target);

// Whether the connection stays open after this request's answer: the first
// Connection header (as the head's fields noted it) decides; without one HTTP/1.1 keeps alive and
// HTTP/1.0 closes (RFC 9112, section 9.3).
bool check_keepalive_request(const http1::ParsedRequest& request);

// Classifies a method by its first byte and length only; anything else,
// the empty text included, is GET.
Method parse_http_method_fast(std::string_view method);

}  // namespace lirn
