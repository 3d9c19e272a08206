#include "lirn/server/intake.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "lirn/app.h"
#include "lirn/core/ascii.h"
#include "lirn/core/middleware.h"
#include "lirn/core/response_storage.h"
#include "lirn/server/response_writer.h"
#include "lirn/core/text_copy.h"

namespace lirn {
namespace {

void parse_query_into(std::string_view query_text, OrderedMap& query) {
  if (query_text.empty()) return;  // most targets have no query
  std::size_t start = 0;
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

struct TargetParts {
  std::string_view path;   // before the last "?"
  std::string_view query;  // after it; empty without one
  bool has_query = false;  // whether there is a "?" at all
};

// The position of the last "?", or npos. Most targets have none, so the
// search goes backwards a word at a time and looks at bytes only in the word
// that holds one.
std::size_t last_question_mark(std::string_view target) {
  constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
  constexpr std::uint64_t kQuestion = kEachByte * '?';
  std::size_t n = target.size();
  while (n >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, target.data() + n - 8, 8);
    const std::uint64_t x = word ^ kQuestion;
    // Non-zero when some byte of x is zero, that is, some byte is "?".
    if (((x - kEachByte) & ~x & 0x8080808080808080ULL) != 0) break;
    n -= 8;
  }
  while (n > 0) {
    --n;
    if (target[n] == '?') return n;
  }
  return std::string_view::npos;
}

TargetParts split_target(std::string_view target) {
  const std::size_t question = last_question_mark(target);
  if (question == std::string_view::npos) return {target, {}, false};
  return {target.substr(0, question), target.substr(question + 1), true};
}

// convert_picoev_request into an existing Request, reusing its storage.
void fill_request(Request& out, const platform::ParsedRequest& request) {
  out.header.clear();
  out.header.reserve(request.num_headers < Header::kMaxPairs ? request.num_headers
                                                             : Header::kMaxPairs);
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    // Refused names (and pairs beyond the collection's room) are left out.
    out.header.add_custom(request.headers[i].name, request.headers[i].value);
  }
  out.method = parse_http_method_fast(request.method);
  set_text(out.target, request.target);
  set_text(out.body, request.body);
  out.version = Version::HTTP_1_1;
}

// create_picoev_context into an existing Context: every field is set as for
// a new one, while the texts and maps keep their storage. Without `params`
// the parameter map is empty.
void fill_context(Context& ctx, const platform::ParsedRequest& request, const OrderedMap* params,
                  const TargetParts& split) {
  fill_request(ctx.request, request);
  if (params != nullptr) {
    ctx.params = *params;
  } else {
    ctx.params.clear();
  }
  ctx.query.clear();
  parse_query_into(split.query, ctx.query);
  set_text(ctx.raw_path, request.target);
  // Without any "?" the path is the whole target: no second search.
  set_text(ctx.path, split.has_query ? extract_path_only(request.target) : request.target);
  ctx.status_code = 200;
  ctx.headers.clear();
  set_text(ctx.body, request.body);
}

// The Context of the request being answered. One per thread is reused, so
// that its texts and maps keep their storage from request to request; a
// callback entered again while that one is in use gets a fresh Context.
class ContextLease {
 public:
  ContextLease() {
    thread_local Reusable reusable;
    if (!reusable.in_use) {
      reusable.in_use = true;
      reusable_ = &reusable;
      ctx_ = &reusable.ctx;
    } else {
      own_.emplace();
      ctx_ = &*own_;
    }
  }
  ~ContextLease() {
    if (reusable_ != nullptr) reusable_->in_use = false;
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;

  Context& context() { return *ctx_; }

 private:
  struct Reusable {
    Context ctx;
    bool in_use = false;
  };
  Reusable* reusable_ = nullptr;
  std::optional<Context> own_;
  Context* ctx_ = nullptr;
};

Response run_middleware(const Lirn& app, std::string_view path, Context& ctx,
                        const IHandler& handler) {
  // Without prefix middleware every request gets the global list itself.
  if (app.prefix_middlewares.empty()) return exec_middlewares_picoev(0, app.middlewares, ctx, handler);
  std::vector<Middleware> scratch;
  return exec_middlewares_picoev(0, get_middlewares_for_path_picoev_optimized(app, path, scratch),
                                 ctx, handler);
}

// Writes the answer, then keeps the Response's storage for the next one.
int send_and_keep(platform::ResponseBuffer& res, const Context& ctx, Response&& resp,
                  bool keep_alive, const PicoevConfig& config) {
  const int sent = send_picoev_response(res, ctx, resp, keep_alive, config);
  keep_response_storage(std::move(resp));
  return sent;
}

int send_fixed_not_found(platform::ResponseBuffer& res, bool keep_alive, bool head_request,
                         const PicoevConfig& config) {
  constexpr std::string_view kBody = "Not Found";
  res.raw("HTTP/1.1 404 Not Found\r\n");
  res.header("Content-Type", "text/plain");
  write_connection_lines(res, keep_alive, config);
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
  const TargetParts parts = split_target(target);
  PathAndQuery out;
  out.path = parts.path;
  parse_query_into(parts.query, out.query);
  return out;
}

std::string_view extract_path_only(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool check_keepalive_request(const platform::ParsedRequest& request) {
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    const platform::HeaderSlot& slot = request.headers[i];
    if (eq_ignore_case(slot.name, "connection")) return contains_ignore_case(slot.value, "keep-alive");
  }
  return request.minor_version != 0;
}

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
  fill_request(out, request);
  return out;
}

Context create_picoev_context(const platform::ParsedRequest& request, OrderedMap params,
                              OrderedMap query) {
  Context ctx;
  fill_request(ctx.request, request);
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
  if (user_data == nullptr || user_data->app == nullptr) {
    res.fixed_500();
    return res.send();
  }
  Lirn& app = *user_data->app;
  const PicoevConfig& config = user_data->config;

  const TargetParts split = split_target(request.target);
  const bool keep_alive = check_keepalive_request(request);
  const std::string_view method = request.method;  // routers compare it exactly

  // The match is the router's own, valid until its next lookup: its
  // parameters are copied into the Context before any handler runs.
  const RouteMatch* match = nullptr;
  if (app.use_fast_router) match = app.fast_router.find_route(method, split.path);
  if (match == nullptr) match = app.hybrid_router.find_route(method, split.path);

  if (match != nullptr) {
    const IHandler& handler = *match->handler;
    ContextLease lease;
    Context& ctx = lease.context();
    fill_context(ctx, request, &match->params, split);
    Response resp = app.has_middleware ? run_middleware(app, split.path, ctx, handler)
                                       : handler.handle(ctx);
    return send_and_keep(res, ctx, std::move(resp), keep_alive, config);
  }

  if (app.not_found_handler) {
    // The not-found handler runs without middleware.
    ContextLease lease;
    Context& ctx = lease.context();
    fill_context(ctx, request, nullptr, split);
    Response resp = (*app.not_found_handler)(ctx);
    return send_and_keep(res, ctx, std::move(resp), keep_alive, config);
  }
  return send_fixed_not_found(res, keep_alive,
                              parse_http_method_fast(method) == Method::HEAD, config);
}

}  // namespace lirn
