#include "lirn/server/request_context.h"

#include <utility>

#include "lirn/core/text_copy.h"
#include "lirn/server/request_target.h"

namespace lirn {

static_assert(Header::kMaxPairs >= http1::kMaxHeaderSlots,
              "every header line a request may hold reaches the Context");

void fill_request(Request& out, const http1::ParsedRequest& request) {
  out.header.clear();
  out.header.reserve(request.num_headers);
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    // The parser accepts token names only, and the collection has room
    // for every line, so each line goes in.
    out.header.add_custom(request.headers[i].name, request.headers[i].value);
  }
  out.method = parse_http_method_fast(request.method);
  set_text(out.method_name, request.method);
  set_text(out.target, request.target);
  set_text(out.body, request.body);
  // What the answer may use depends on it: an HTTP/1.0 client knows no
  // chunked body (RFC 9112, section 6.1).
  out.version = request.minor_version == 0 ? Version::HTTP_1_0 : Version::HTTP_1_1;
}

void fill_context(Context& ctx, const http1::ParsedRequest& request, const OrderedMap* params,
                  const TargetParts& split, std::string_view wildcard) {
  fill_request(ctx.request, request);
  if (params != nullptr) {
    ctx.params = *params;
  } else {
    ctx.params.clear();
  }
  // Empty for nearly every route, and then left alone.
  if (!wildcard.empty() || !ctx.wildcard.empty()) [[unlikely]]
    assign_text(ctx.wildcard, wildcard);
  ctx.query.clear();
  if (split.has_query) parse_query_into(split.query, ctx.query);  // most targets have none
  if (split.form == TargetForm::absolute) [[unlikely]] {
    // The path and query as the origin-form of the target would have
    // carried them, from the parts after the authority.
    set_text(ctx.raw_path, split.path);
    if (split.has_query) {
      ctx.raw_path += '?';
      ctx.raw_path += split.query;
    }
    set_text(ctx.path, extract_path_only(ctx.raw_path));
  } else {
    set_text(ctx.raw_path, request.target);
    // Without any "?" the path is the whole target: no second search.
    set_text(ctx.path, split.has_query ? extract_path_only(request.target) : request.target);
  }
  ctx.status_code = 200;
  ctx.headers.clear();
  set_text(ctx.body, request.body);
  set_text(ctx.peer_address, request.peer_address);
}

Request convert_picoev_request(const http1::ParsedRequest& request) {
  Request out;
  fill_request(out, request);
  return out;
}

Context create_picoev_context(const http1::ParsedRequest& request, OrderedMap params,
                              OrderedMap query) {
  Context ctx;
  fill_request(ctx.request, request);
  ctx.params = std::move(params);
  ctx.query = std::move(query);
  ctx.raw_path.assign(request.target);
  ctx.path.assign(extract_path_only(request.target));
  ctx.status_code = 200;
  ctx.body.assign(request.body);
  ctx.peer_address.assign(request.peer_address);
  return ctx;
}

}  // namespace lirn
