/*
 * Turns one parsed request into an answer in the connection's output buffer. The callback splits
 * the target, decides whether the connection stays open, asks the routers, and builds a Context
 * for the matched handler or, without a match, for the app's not-found handler; with neither, a
 * fixed 404 is written. Routers see the method text as received, while the request given to
 * handlers carries the enum derived from it. The helpers keep no state between calls.
 */
#include "lirn/intake.h"

#include <optional>
#include <utility>
#include <vector>

#include "lirn/app.h"
#include "lirn/ascii.h"
#include "lirn/middleware.h"
#include "lirn/response_writer.h"

namespace lirn {
namespace {

// Splits at each '&', then at the first '=' of a pair, and stores the bytes without
// percent-decoding them. "a=1&b&=x&c=d=e" sets a to "1", b to "" and c to "d=e"; "=x" has no name
// and is dropped.
void parse_query_into(std::string_view query_text, OrderedMap& query) {
  std::size_t start = 0;
  // A start equal to the size is still a valid substr() position: it gives an empty pair, which is
  // skipped. The last pair moves start to size + 1, which ends the loop.
  while (start <= query_text.size()) {
    std::size_t amp = query_text.find('&', start);
    if (amp == std::string_view::npos) amp = query_text.size();
    const std::string_view pair = query_text.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      if (!pair.empty()) query.set(pair, "");
    } else if (eq > 0) {
      query.set(pair.substr(0, eq), pair.substr(eq + 1));
    }
    start = amp + 1;
  }
}

int send_fixed_not_found(platform::ResponseBuffer& res, bool keep_alive, bool head_request,
                         const PicoevConfig& config) {
  constexpr std::string_view kBody = "Not Found";
  res.raw("HTTP/1.1 404 Not Found\r\n");
  res.header("Content-Type", "text/plain");
  write_connection_lines(res, keep_alive, config);
  // Both branches write Content-Length: 9 and the blank line that ends the head, so every other
  // header has to be appended before this point.
  if (head_request) {
    res.body_length_only(kBody.size());  // a HEAD answer carries no body bytes
  } else {
    res.body(kBody);
  }
  const int sent = res.send();
  if (!keep_alive) res.close_after_send();
  return sent;
}

}  // namespace

PathAndQuery parse_path_and_query(std::string_view target) {
  PathAndQuery out;
  const std::size_t question = target.rfind('?');
  if (question == std::string_view::npos) {
    out.path = target;
    return out;
  }
  out.path = target.substr(0, question);
  parse_query_into(target.substr(question + 1), out.query);
  return out;
}

std::string_view extract_path_only(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The first Connection header decides alone, and later ones are not read. Without one, minor
// version 0 means close and any other means keep open.
bool check_keepalive_request(const platform::ParsedRequest& request) {
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    const platform::HeaderSlot& slot = request.headers[i];
    if (eq_ignore_case(slot.name, "connection")) return contains_ignore_case(slot.value, "keep-alive");
  }
  return request.minor_version != 0;
}

// Tells methods apart by first letter and length, plus the second letter for POST and PUT.
// Matching is case-sensitive, and whatever is not recognised, an empty method included, becomes
// GET.
Method parse_http_method_fast(std::string_view method) {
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
    default:
      break;
  }
  return Method::GET;
}

Request convert_picoev_request(const platform::ParsedRequest& request) {
  Request out;
  // Reserves no more than the collection can hold, however many headers the request brought.
  out.header.reserve(request.num_headers < Header::kMaxPairs ? request.num_headers
                                                             : Header::kMaxPairs);
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    // Refused names (and pairs beyond the collection's room) are left out.
    out.header.add_custom(request.headers[i].name, request.headers[i].value);
  }
  out.method = parse_http_method_fast(request.method);
  out.target.assign(request.target);
  out.body.assign(request.body);
  out.version = Version::HTTP_1_1;
  return out;
}

Context create_picoev_context(const platform::ParsedRequest& request, OrderedMap params,
                              OrderedMap query) {
  Context ctx;
  ctx.request = convert_picoev_request(request);
  ctx.params = std::move(params);
  ctx.query = std::move(query);
  ctx.raw_path.assign(request.target);
  ctx.path.assign(extract_path_only(request.target));
  ctx.status_code = 200;
  ctx.body.assign(request.body);
  return ctx;
}

int picoev_callback(PicoevUserData* user_data, const platform::ParsedRequest& request,
                    platform::ResponseBuffer& res) {
  // Without an app there is no config to read either, so this answer uses only the buffer.
  if (user_data == nullptr || user_data->app == nullptr) {
    res.fixed_500();
    return res.send();
  }
  Lirn& app = *user_data->app;
  const PicoevConfig& config = user_data->config;

  PathAndQuery split = parse_path_and_query(request.target);
  const bool keep_alive = check_keepalive_request(request);
  const std::string_view method = request.method;  // routers compare it exactly

  std::optional<RouteMatch> match;
  if (app.use_fast_router) match = app.fast_router.match_route(method, split.path);
  // Also runs after a miss in the fast router, so a route known only to this one is still found.
  if (!match) match = app.hybrid_router.match_route(method, split.path);

  if (match) {
    // Only the params and the query are moved out; match->handler and split.path are still needed
    // below.
    Context ctx = create_picoev_context(request, std::move(match->params), std::move(split.query));
    const IHandler& handler = *match->handler;
    Response resp;
    if (app.has_middleware) {
      // Declared outside the call so that it outlives the chain, which may refer to it.
      std::vector<Middleware> scratch;
      const std::vector<Middleware>& chain =
          get_middlewares_for_path_picoev_optimized(app, split.path, scratch);
      resp = exec_middlewares_picoev(0, chain, ctx, handler);
    } else {
      resp = handler.handle(ctx);
    }
    return send_picoev_response(res, ctx, resp, keep_alive, config);
  }

  if (app.not_found_handler) {
    // The not-found handler runs without middleware.
    Context ctx = create_picoev_context(request, OrderedMap{}, std::move(split.query));
    const Response resp = (*app.not_found_handler)(ctx);
    return send_picoev_response(res, ctx, resp, keep_alive, config);
  }
  return send_fixed_not_found(res, keep_alive,
                              parse_http_method_fast(method) == Method::HEAD, config);
}

}  // namespace lirn
