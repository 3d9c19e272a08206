#include "lirn/http1/head_fields.h"

#include <limits>

#include "lirn/base/trim.h"

namespace lirn::http1 {
namespace {

// Content-Length = 1*DIGIT (RFC 9110, section 8.6): no sign, no inner space,
// no list. A value too large for size_t saturates; it can never fit a request
// buffer, so it is refused as too large rather than as malformed.
bool parse_content_length(std::string_view text, std::size_t& value) {
  if (text.empty()) return false;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::size_t>(c - '0');
    v = (v > (kMax - digit) / 10) ? kMax : v * 10 + digit;
  }
  value = v;
  return true;
}

// Adds the transfer codings of one Transfer-Encoding value, in order, to
// what earlier lines gave.
void add_codings(std::string_view value, std::uint8_t& bits) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view coding = base::trim_spaces(value.substr(0, comma));
    if (coding.empty()) {
      bits |= kEmptyCoding;
      return;
    }
    if (bits & kSomeCoding) bits |= kSeveralCodings;
    if (bits & kLastIsChunked) bits |= kChunkedBeforeLast;
    bits = static_cast<std::uint8_t>(bits & ~kLastIsChunked);
    if (field_name_is(coding, "chunked")) bits |= kLastIsChunked;
    bits |= kSomeCoding;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

void note_framing_line(HeadFields& fields, const HeaderSlot& line) {
  const std::string_view name = line.name;
  const std::string_view value = line.value;
  std::uint8_t& bits = fields.framing;
  if (field_name_is(name, "content-length")) {
    // Repeated lines are accepted only as the same text: differing values
    // make the message length unknowable (RFC 9112, section 6.3, rule 5),
    // which lets a recipient take identical values, and no more; one number
    // spelt two ways ("5", "05") is refused too, as a head made to be read
    // two ways.
    if (bits & kLength) {
      if (value != fields.content_length_text) bits |= kLengthInvalid;
      return;
    }
    std::size_t length = 0;
    if (!parse_content_length(value, length)) {
      bits |= kLengthInvalid;
      return;
    }
    bits |= kLength;
    fields.content_length = length;
    fields.content_length_text = value;
  } else if (field_name_is(name, "transfer-encoding")) {
    bits |= kTransferEncoding;
    add_codings(value, bits);
  }
}

Framing framing_of(const HeadFields& fields, int minor_version) {
  const std::uint8_t bits = fields.framing;
  if (bits == 0) return {BodyFraming::none};
  if (bits & kLengthInvalid) return {BodyFraming::invalid};
  if (bits & kTransferEncoding) {
    // Both together is the classic smuggling vector (RFC 9112, section 6.3,
    // rule 3); Transfer-Encoding in HTTP/1.0 means faulty framing (section 6.1).
    if ((bits & kLength) || minor_version == 0) return {BodyFraming::invalid};
    // Without chunked as the final coding, or with it applied twice, the
    // length cannot be known (section 6.3, rule 4; section 6.1).
    if ((bits & kEmptyCoding) || !(bits & kLastIsChunked) || (bits & kChunkedBeforeLast)) {
      return {BodyFraming::invalid};
    }
    // Chunked alone is decoded; any coding under it is not implemented.
    if (bits & kSeveralCodings) return {BodyFraming::transfer_encoding};
    return {BodyFraming::chunked};
  }
  if (bits & kLength) return {BodyFraming::content_length, fields.content_length};
  return {BodyFraming::none};
}

}  // namespace lirn::http1
