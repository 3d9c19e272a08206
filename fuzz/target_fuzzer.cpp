// The target split, query parsing and method classification on arbitrary bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lirn/server/request_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const lirn::PathAndQuery split = lirn::parse_path_and_query(input);
  // The routing path is a prefix of the target that holds no query of its own past the last "?".
  if (!input.starts_with(split.path)) std::abort();
  if (split.path.size() < input.size() && input[split.path.size()] != '?') std::abort();
  for (const auto& [name, value] : split.query) {
    if (name.empty() || name.find('&') != std::string_view::npos) std::abort();
    if (value.find('&') != std::string_view::npos) std::abort();
  }
  const std::string_view path_only = lirn::extract_path_only(input);
  if (path_only.size() > split.path.size()) std::abort();
  lirn::parse_http_method_fast(input);
  return 0;
}
