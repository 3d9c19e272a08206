// Bytes in, any result out; the parser must never read outside the input and
// everything it reports must lie inside it, and a parse resumed over the
// same bytes in pieces must come to the same status.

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
  // Read as it might arrive, a byte and then pieces of growing size, the
  // resumed parse ends with the same status.
  lirn::http1::HeadCursor cursor;
  lirn::http1::ParseStatus resumed = lirn::http1::resume_parse(input.substr(0, 0), cursor);
  for (std::size_t at = 0, piece = 1; at < size; at += piece++) {
    resumed = lirn::http1::resume_parse(input.substr(0, at + piece), cursor);
  }
  if (resumed != result.status) std::abort();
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
