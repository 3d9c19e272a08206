#pragma once
// The fixed answers the connection writes itself when a request cannot be
// served: complete HTTP/1.1 responses, constant bytes, each ending the
// connection.

#include <string_view>

namespace lirn::platform {

enum class HttpError {
  bad_request,        // 400: malformed head, obsolete line fold, ambiguous framing
  payload_too_large,  // 413: the body cannot fit into the request buffer
  header_too_large,   // 431: too many header lines, or the head fills the request buffer
  not_implemented,    // 501: Transfer-Encoding (no transfer coding is supported)
};

// The whole answer for `error`: status line, Content-Type, Connection: close,
// Content-Length, blank line and a short body naming the problem.
std::string_view canned_response(HttpError error);

}  // namespace lirn::platform
