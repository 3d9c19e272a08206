#include "lirn/core/context.h"

#include <optional>
#include <utility>

#include "lirn/core/response_storage.h"
#include "lirn/core/text_copy.h"

namespace lirn {

void Context::fill_header(Response& response, std::string_view content_type) const {
  // Storage of an earlier answer, when there is one: no allocation.
  if (response_storage != nullptr) response_storage->take_header(response.header);
  response.header.reserve(2 + headers.size());
  // Both names are tokens and the collection is empty: nothing to test.
  response.header.append("Content-Type", content_type);
  response.header.append("Connection", "keep-alive");
  // A refused name (not a token, or no room left) is skipped; the rest still go in.
  for (const auto& [name, value] : headers) response.header.add_custom(name, value);
  response.status_code = status_code;
}

Response Context::build(std::string_view content_type, std::string_view body_text) const {
  Response response;
  fill_header(response, content_type);
  if (response_storage != nullptr) response_storage->take_body(response.body);
  set_text(response.body, body_text);
  return response;
}

Response Context::build(std::string_view content_type, std::string&& body_text) const {
  Response response;
  fill_header(response, content_type);
  response.body = std::move(body_text);
  return response;
}

namespace {
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
}  // namespace

std::string Context::client_address(bool trust_forwarded_for) const {
  if (trust_forwarded_for) {
    if (const std::optional<std::string_view> forwarded = request.header.get("X-Forwarded-For")) {
      std::string_view last = *forwarded;
      if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) {
        last.remove_prefix(comma + 1);
      }
      while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
      while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
      if (!last.empty()) return std::string(last);
    }
  }
  return peer_address;
}

Response Context::text(std::string_view body_text) const { return build(kText, body_text); }
Response Context::text(std::string&& body_text) const { return build(kText, std::move(body_text)); }
Response Context::json(std::string_view body_text) const { return build(kJson, body_text); }
Response Context::json(std::string&& body_text) const { return build(kJson, std::move(body_text)); }
Response Context::html(std::string_view body_text) const { return build(kHtml, body_text); }
Response Context::html(std::string&& body_text) const { return build(kHtml, std::move(body_text)); }

}  // namespace lirn
