#pragma once
// The fixed answers the connection writes itself when a request cannot be
// served: complete HTTP/1.1 responses, constant bytes, each ending the
// connection.

#include <string_view>

namespace lirn::http1 {

enum class HttpError {
  bad_request,  // 400: malformed head or chunk, obsolete line fold, ambiguous framing, bad Host
  payload_too_large,    // 413: the body is over the body limit
  header_too_large,     // 431: too many header lines, or the head fills the request buffer
  not_implemented,      // 501: a transfer coding other than chunked
  request_timeout,      // 408: the request did not arrive whole within its deadline
  expectation_failed,   // 417: an Expect other than 100-continue
  service_unavailable,  // 503: no memory left for another body being received
};

// The whole answer for `error`: status line, Content-Type, Connection: close,
// Content-Length, blank line and a short body naming the problem.
std::string_view canned_response(HttpError error);

}  // namespace lirn::http1
