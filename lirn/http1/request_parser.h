#pragma once
// HTTP/1.x request-head parser. A pure function over the caller's bytes: no
// I/O, no allocation; every view it yields points into the input.

#include <cstddef>
#include <string_view>

#include "lirn/http1/head_fields.h"

namespace lirn::http1 {

struct HeaderSlot {
  std::string_view name;
  std::string_view value;  // without the spaces and tabs around it
};

// A request with this many header lines or more is refused.
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxHeaderSlots = kMaxHeaderLines - 1;
static_assert(kMaxHeaderSlots < kNoSlot, "every slot has an index of HeadFields");

struct ParsedRequest {
  std::string_view method;  // as received, case kept
  std::string_view target;  // as received: path and query, no decoding
  int minor_version = 1;    // the digit of "HTTP/1.x"
  HeaderSlot headers[kMaxHeaderSlots];
  std::size_t num_headers = 0;
  // The fields later steps act on, noted as the slots were filled.
  HeadFields fields;
  std::string_view body;  // filled once the whole body has arrived
  // Set by the connection, not the parser: the connection closes after this
  // request's answer (the server is draining, and no other request follows
  // it), so the answer should say "Connection: close".
  bool close_after = false;
  // Set by the connection too: the address of the client's end of the TCP
  // connection ("127.0.0.1", "::1"); empty when it is not known.
  std::string_view peer_address;
};

enum class ParseStatus {
  complete,          // the head ends at `head_length`
  incomplete,        // read more
  malformed,         // bad request line or header line, or a version other than HTTP/1.x
  too_many_headers,  // kMaxHeaderLines header lines or more
};

struct ParseResult {
  ParseStatus status;
  std::size_t head_length = 0;  // bytes up to and including the blank line, when complete
};

// Parses the request head at the start of `input` into `out`.
ParseResult parse_request(std::string_view input, ParsedRequest& out);

// Checks a request head while its bytes arrive, by the rules of
// parse_request(): after every scan() it gives the status parse_request()
// would give for all the bytes scanned so far. Each byte is looked at once,
// so a head that arrives a byte at a time costs linear time, and a head that
// can never be served is known at its first impossible byte instead of when
// (or whether) its blank line arrives. It fills no ParsedRequest.
class HeadScanner {
 public:
  // Scans the bytes that follow those scanned before. Once the status is no
  // longer `incomplete` it stays what it is and further bytes are not read.
  ParseStatus scan(std::string_view more);
  ParseStatus status() const { return status_; }
  void reset() { *this = HeadScanner(); }

 private:
  enum class State : unsigned char {
    method_start,
    method,
    target_start,
    target,
    version,
    version_digit,
    request_line_end,
    request_line_lf,
    line_start,
    blank_line_lf,
    name,
    value,
    value_lf,
  };
  State state_ = State::method_start;
  unsigned char version_matched_ = 0;  // bytes of "HTTP/1." seen
  std::size_t header_lines_ = 0;
  ParseStatus status_ = ParseStatus::incomplete;
};

// Notes the fields of the slots `request` holds, as parse_request() does
// while it fills them: for a request put together by other means.
void note_fields(ParsedRequest& request);

// How Content-Length and Transfer-Encoding frame the body of a complete head.
inline Framing body_framing(const ParsedRequest& request) {
  return framing_of(request.fields.framing, request.minor_version);
}

}  // namespace lirn::http1
