#include "lirn/response_writer.h"

#include <charconv>

#include "lirn/ascii.h"
#include "lirn/header.h"

namespace lirn {
namespace {

// A value holding CR, LF or NUL would let handler text end the header line
// and inject lines of its own (response splitting), so such entries are not written.
bool is_safe_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// RFC 9110, section 6.4.1 and 15.4.5: these answers never carry body bytes.
bool status_forbids_body(std::int32_t code) {
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

void append_int(platform::ResponseBuffer& res, std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 bytes always hold a 64-bit integer
  res.raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

std::string_view get_status_text(std::int32_t code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void write_connection_lines(platform::ResponseBuffer& res, bool keep_alive,
                            const PicoevConfig& config) {
  if (!keep_alive) {
    res.header("Connection", "close");
    return;
  }
  res.header("Connection", "keep-alive");
  res.raw("Keep-Alive: timeout=");
  append_int(res, config.keepalive_timeout);
  res.raw(", max=");
  append_int(res, config.keepalive_max);
  res.raw("\r\n");
}

int send_picoev_response(platform::ResponseBuffer& res, const Context& ctx, const Response& resp,
                         bool keep_alive, const PicoevConfig& config) {
  // The context's code wins; the Response's own code only when the context's is 0.
  const std::int32_t code = ctx.status_code != 0 ? ctx.status_code : resp.status_code;
  if (code == 200) {
    res.status_200();
  } else {
    res.raw("HTTP/1.1 ");
    append_int(res, code);
    res.raw(" ");
    res.raw(get_status_text(code));
    res.raw("\r\n");
  }

  // Extra headers come from the context, not the Response, so middleware can
  // add them after the handler built its answer.
  bool wrote_content_type = false;
  bool wrote_connection = false;
  for (const auto& [name, value] : ctx.headers) {
    if (eq_ignore_case(name, "content-length")) continue;  // the body line writes the only one
    if (!is_token(name) || !is_safe_header_value(value)) continue;
    res.header(name, value);
    if (eq_ignore_case(name, "content-type")) {
      wrote_content_type = true;
    } else if (eq_ignore_case(name, "connection")) {
      wrote_connection = true;
    }
  }

  if (!wrote_content_type) {
    std::optional<std::string_view> content_type = resp.header.get("Content-Type");
    if (content_type && !is_safe_header_value(*content_type)) content_type.reset();
    res.header("Content-Type", content_type.value_or("text/plain; charset=utf-8"));
  }

  const bool close_after = !wrote_connection && !keep_alive;
  if (!wrote_connection) write_connection_lines(res, keep_alive, config);

  // A HEAD answer and 1xx/204/304 announce the length but carry no body
  // bytes, or a client keeping the connection would misread the next answer.
  if (ctx.request.method == Method::HEAD || status_forbids_body(code)) {
    res.body_length_only(resp.body.size());
  } else {
    res.body(resp.body);
  }

  const int sent = res.send();
  if (close_after) res.close_after_send();
  return sent;
}

}  // namespace lirn
