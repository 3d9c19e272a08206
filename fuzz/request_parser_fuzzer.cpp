// Bytes in, any result out; the parser must never read outside the input and
// everything it reports must lie inside it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lirn/http1/request_parser.h"

namespace {

bool inside(std::string_view outer, std::string_view part) {
  return part.empty() ||
         (part.data() >= outer.data() && part.data() + part.size() <= outer.data() + outer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  lirn::http1::ParsedRequest req;
  const lirn::http1::ParseResult result = lirn::http1::parse_request(input, req);
  if (result.status != lirn::http1::ParseStatus::complete) return 0;
  if (result.head_length > size) std::abort();
  if (!inside(input, req.method) || !inside(input, req.target)) std::abort();
  if (req.num_headers > lirn::http1::kMaxHeaderSlots) std::abort();
  for (std::size_t i = 0; i < req.num_headers; ++i) {
    if (!inside(input, req.headers[i].name) || !inside(input, req.headers[i].value)) std::abort();
  }
  lirn::http1::body_framing(req);
  return 0;
}
