#pragma once
// Request intake: turns one parsed request into a Context, resolves its
// route, runs middleware and handler (or the not-found handling) and hands
// the outcome to the response writer.

#include <string_view>

#include "lirn/core/context.h"
#include "lirn/core/ordered_map.h"
#include "lirn/platform/request_parser.h"
#include "lirn/platform/response_buffer.h"
#include "lirn/server/server_config.h"

namespace lirn {

// Answers one complete request; always writes and sends exactly one answer.
int picoev_callback(PicoevUserData* user_data, const platform::ParsedRequest& request,
                    platform::ResponseBuffer& res);

struct PathAndQuery {
  std::string_view path;  // the target before its last "?"; a view into the target
  OrderedMap query;
};

// Splits a target into routing path and query map. The cut is at the last
// "?", so a "?" inside a query value stays with the path.
PathAndQuery parse_path_and_query(std::string_view target);

// The target up to, not including, its first "?".
std::string_view extract_path_only(std::string_view target);

// Whether the connection stays open after this request's answer: the first
// Connection header decides; without one HTTP/1.1 keeps alive and HTTP/1.0
// closes (RFC 9112, section 9.3).
bool check_keepalive_request(const platform::ParsedRequest& request);

// Classifies a method by its first byte and length only.
Method parse_http_method_fast(std::string_view method);

Request convert_picoev_request(const platform::ParsedRequest& request);
Context create_picoev_context(const platform::ParsedRequest& request, OrderedMap params,
                              OrderedMap query);

}  // namespace lirn
