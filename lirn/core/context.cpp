#include "lirn/core/context.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "lirn/base/trim.h"
#include "lirn/core/ascii.h"
#include "lirn/core/loop.h"
#include "lirn/core/percent_decode.h"
#include "lirn/core/reply.h"
#include "lirn/core/response_storage.h"
#include "lirn/core/text_copy.h"

namespace lirn {

Reply Context::defer() {
  if (reply_maker == nullptr)
    throw std::logic_error(
        "ctx.defer() outside a route handler being served: a reply can be taken only from "
        "the Context the server hands a route handler, once per request");
  return reply_maker->defer(*this);
}

Stream Context::stream(std::int32_t status, std::string_view content_type, std::int64_t length) {
  return defer().stream(status, content_type, length);
}

Loop Context::loop() {
  if (reply_maker == nullptr)
    throw std::logic_error(
        "ctx.loop() outside a route handler being served: the loop is known only for the "
        "Context the server hands a route handler");
  return reply_maker->loop();
}
namespace {

// Calls on_value(raw value) for every query pair of `target` whose decoded
// name is `name`, in order. The query is what follows the target's last
// "?", the same split as routing makes.
template <typename OnValue>
void for_each_query_value(std::string_view target, std::string_view name, OnValue&& on_value) {
  const std::size_t question = target.rfind('?');
  if (question == std::string_view::npos) return;
  const std::string_view query = target.substr(question + 1);
  std::string decoded_name;  // only for names that hold an escape or a "+"
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    const std::size_t eq = pair.find('=');
    const std::string_view raw_name = pair.substr(0, eq);
    if (raw_name.empty()) continue;
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (raw_name.find_first_of("%+") == std::string_view::npos) {
      if (raw_name == name) on_value(raw_value);
      continue;
    }
    decoded_name.clear();
    append_percent_decoded(decoded_name, raw_name, PlusSign::space);
    if (decoded_name == name) on_value(raw_value);
  }
}

}  // namespace

std::optional<std::string> Context::query_value(std::string_view name) const {
  std::optional<std::string_view> last;
  for_each_query_value(raw_path, name, [&](std::string_view raw) { last = raw; });
  if (!last) return std::nullopt;
  return percent_decode(*last, PlusSign::space);
}

std::vector<std::string> Context::query_values(std::string_view name) const {
  std::vector<std::string> values;
  for_each_query_value(raw_path, name, [&](std::string_view raw) {
    values.push_back(percent_decode(raw, PlusSign::space));
  });
  return values;
}

std::optional<std::string> Context::param_value(std::string_view name) const {
  const std::optional<std::string_view> raw = params.get(name);
  if (!raw) return std::nullopt;
  return percent_decode(*raw, PlusSign::literal);
}

void Context::fill_header(Response& response, std::string_view content_type) const {
  // Storage of an earlier answer, when there is one: no allocation.
  if (response_storage != nullptr) response_storage->take_header(response.header);
  response.header.reserve(2 + headers.size());
  // Both names are tokens and the collection is empty: nothing to test.
  // No content, no type (no_content()).
  if (!content_type.empty()) response.header.append("Content-Type", content_type);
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
  if (!trust_forwarded_for) return peer_address;
  // The proxy appends its own line after any the client sent (HAProxy's
  // "option forwardfor" does): only the last line's last address is the
  // proxy's word, the earlier ones the client's.
  std::optional<std::string_view> forwarded;
  for (const auto& [name, value] : request.header) {
    if (eq_ignore_case(name, "X-Forwarded-For")) forwarded = std::string_view(value);
  }
  if (!forwarded) return peer_address;
  std::string_view last = *forwarded;
  if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) {
    last.remove_prefix(comma + 1);
  }
  last = base::trim_spaces(last);
  return last.empty() ? peer_address : std::string(last);
}

Response Context::text(std::string_view body_text) const { return build(kText, body_text); }
Response Context::text(std::string&& body_text) const { return build(kText, std::move(body_text)); }
Response Context::json(std::string_view body_text) const { return build(kJson, body_text); }
Response Context::json(std::string&& body_text) const { return build(kJson, std::move(body_text)); }
Response Context::html(std::string_view body_text) const { return build(kHtml, body_text); }
Response Context::html(std::string&& body_text) const { return build(kHtml, std::move(body_text)); }

Response Context::no_content() {
  status_code = 204;
  return build(std::string_view(), std::string_view());
}

}  // namespace lirn
