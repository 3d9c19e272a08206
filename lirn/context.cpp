#include "lirn/context.h"

namespace lirn {

Response Context::build(std::string_view content_type, std::string_view body_text) const {
  Response response;
  response.header.reserve(2 + headers.size());
  response.header.add_custom("Content-Type", content_type);
  response.header.add_custom("Connection", "keep-alive");
  // A refused name (not a token, or no room left) is skipped; the rest still go in.
  for (const auto& [name, value] : headers) response.header.add_custom(name, value);
  response.body.assign(body_text);
  response.status_code = status_code;
  return response;
}

Response Context::text(std::string_view body_text) const {
  return build("text/plain; charset=utf-8", body_text);
}

Response Context::json(std::string_view body_text) const {
  return build("application/json; charset=utf-8", body_text);
}

Response Context::html(std::string_view body_text) const {
  return build("text/html; charset=utf-8", body_text);
}

}  // namespace lirn
