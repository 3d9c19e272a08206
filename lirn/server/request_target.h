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

// Whether a Connection value holds "keep-alive".
bool connection_asks_keep_alive(std::string_view value);

// Whether the connection stays open after this request's answer: the first
// Connection header (as the head's fields noted it) decides; without one HTTP/1.1 keeps alive and
// HTTP/1.0 closes (RFC 9112, section 9.3). Inline for the usual head, which
// has no Connection line.
inline bool check_keepalive_request(const http1::ParsedRequest& request) {
  const http1::SlotIndex connection = request.fields.connection;
  if (connection == http1::kNoSlot) return request.minor_version != 0;
  return connection_asks_keep_alive(request.headers[connection].value);
}

// Classifies a method by its first byte and length only; anything else,
// the empty text included, is GET. Inline: every request's method is.
inline Method parse_http_method_fast(std::string_view method) {
  if (method.empty()) return Method::GET;
  switch (method[0]) {
    case 'D':
      if (method.size() == 6) return Method::DELETE;
      break;
    case 'G':
      if (method.size() == 3) return Method::GET;
      break;
    case 'H':
      if (method.size() == 4) return Method::HEAD;
      break;
    case 'O':
      if (method.size() == 7) return Method::OPTIONS;
      break;
    case 'P':
      if (method.size() == 4 && method[1] == 'O') return Method::POST;
      if (method.size() == 3 && method[1] == 'U') return Method::PUT;
      if (method.size() == 5) return Method::PATCH;
      break;
    default: break;
  }
  return Method::GET;
}

}  // namespace lirn
