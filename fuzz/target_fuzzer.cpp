// The target split, query parsing and method classification on arbitrary
// bytes, and the decoded query view and the text codecs on the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/core/context.h"
#include "lirn/core/json.h"
#include "lirn/core/percent_decode.h"
#include "lirn/server/request_target.h"

namespace {

void check_codecs(std::string_view input) {
  if (lirn::percent_decode(input, lirn::PlusSign::space).size() > input.size()) std::abort();
  if (lirn::percent_decode(lirn::percent_encode(input)) != input) std::abort();
  const std::string json = lirn::json_string(input);
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') std::abort();
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    if (static_cast<unsigned char>(json[i]) < 0x20) std::abort();  // control bytes are escaped
    if (json[i] == '\\') {
      ++i;  // an escape: the next byte is its letter
    } else if (json[i] == '"') {
      std::abort();  // a quote that ends the string early
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const lirn::PathAndQuery split = lirn::parse_path_and_query(input);
  // The routing path is a prefix of the target that holds no query of its own past the last "?".
  if (!input.starts_with(split.path)) std::abort();
  if (split.path.size() < input.size() && input[split.path.size()] != '?') std::abort();
  lirn::Context ctx;
  ctx.raw_path.assign(input);
  // Where nothing in the query is encoded, the decoded view agrees with the raw map.
  const bool plain_query =
      lirn::split_target(input).query.find_first_of("%+") == std::string_view::npos;
  for (const auto& [name, value] : split.query) {
    if (name.empty() || name.find('&') != std::string_view::npos) std::abort();
    if (value.find('&') != std::string_view::npos) std::abort();
    const std::vector<std::string> values = ctx.query_values(name);
    if (plain_query &&
        (ctx.query_value(name) != value || values.empty() || values.back() != value)) {
      std::abort();
    }
  }
  // A request's target by its form: origin-form splits as above; the path of
  // an absolute form is never empty and begins with "/", and its query is
  // the end of the target.
  const lirn::TargetParts parts = lirn::split_request_target(input);
  switch (parts.form) {
    case lirn::TargetForm::origin:
      if (parts.path != split.path) std::abort();
      break;
    case lirn::TargetForm::absolute:
      if (!parts.path.starts_with('/') || !input.ends_with(parts.query)) std::abort();
      break;
    case lirn::TargetForm::asterisk:
      if (input != "*") std::abort();
      break;
    case lirn::TargetForm::invalid:
      if (input.empty() || input.front() == '/') std::abort();
      break;
  }
  const std::string_view path_only = lirn::extract_path_only(input);
  if (path_only.size() > split.path.size()) std::abort();
  lirn::parse_http_method_fast(input);
  check_codecs(input);
  return 0;
}
