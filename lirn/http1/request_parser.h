#pragma once
// HTTP/1.x request-head parser. A pure function over the caller's bytes: no
// I/O, no allocation; every view it yields points into the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lirn/http1/head_fields.h"

namespace lirn::http1 {

// A request with this many header lines or more is refused.
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxHeaderSlots = kMaxHeaderLines - 1;
static_assert(kMaxHeaderSlots < kNoSlot, "every slot has an index of HeadFields");

class Connection;

struct ParsedRequest {
  std::string_view method;  // as received, case kept
  std::string_view target;  // as received: path and query, no decoding
  int minor_version = 1;    // the digit of "HTTP/1.x"
  HeaderSlot headers[kMaxHeaderSlots];
  std::size_t num_headers = 0;
  // The fields later steps act on, noted once the head is complete.
  HeadFields fields;
  std::string_view body;  // filled once the whole body has arrived
  // Set by the connection, not the parser: the connection closes after this
  // request's answer (the server is draining, and no other request follows
  // it), so the answer should say "Connection: close".
  bool close_after = false;
  // Set by the connection too: the address of the client's end of the TCP
  // connection ("127.0.0.1", "::1"); empty when it is not known.
  std::string_view peer_address;
  // Set by the connection too: the connection the request came on, for a
  // callback that answers it later (Connection::defer_answer()); null when
  // the request was parsed elsewhere.
  Connection* connection = nullptr;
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

// Parses the request head at the start of `input` into `out`; once it is
// complete, its fields are noted in out.fields too.
ParseResult parse_request(std::string_view input, ParsedRequest& out);

// Where resume_parse() ran out of bytes, so that the next call goes on from
// there. Its fields are the parser's own; a fresh cursor starts a head.
struct HeadCursor {
  enum class Step : std::uint8_t {
    method,
    target,
    version,
    request_line_end,
    line_start,
    name,
    value,
  };
  Step step = Step::method;
  ParseStatus status = ParseStatus::incomplete;  // once decided, it stays
  std::uint8_t lines = 0;                        // header lines read
  std::uint8_t minor_version = 1;
  std::uint32_t at = 0;     // where to go on: bytes from the head's start
  std::uint32_t token = 0;  // where the part being read started

  // Whether nothing of a head has been read with it yet.
  bool fresh() const { return at == 0 && status == ParseStatus::incomplete; }
};

// Reads a request head while its bytes arrive, by the rules of
// parse_request() (the same code): `input` is the head's bytes so far, the
// ones given before and more, and the result is the status parse_request()
// would give for all of it. Only bytes not read before are looked at, so a
// head that arrives a byte at a time costs linear time, and a head that can
// never be served is known at its first impossible byte instead of when (or
// whether) its blank line arrives. Once the status is no longer
// `incomplete` it stays what it is and further bytes are not read. It fills
// no ParsedRequest: parse the head whole once it is complete.
ParseStatus resume_parse(std::string_view input, HeadCursor& cursor);

// Notes the fields of the slots `request` holds, as parse_request() does
// for a complete head: for a request put together by other means.
void note_fields(ParsedRequest& request);

// How Content-Length and Transfer-Encoding frame the body of a complete head.
inline Framing body_framing(const ParsedRequest& request) {
  return framing_of(request.fields, request.minor_version);
}

}  // namespace lirn::http1
