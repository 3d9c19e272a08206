#pragma once
// What an answer observer learns about every answer the server gives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace lirn {

struct AnswerRecord {
  std::string_view method;  // as received; empty for a request refused before its head was read
  std::string_view path;    // the target up to its first "?"; empty as the method
  // The pattern of the route that answered ("/users/:id"): a key of few
  // values, for metrics by route. Empty when no route matched (the
  // not-found answer) and for refusals.
  std::string_view route;
  // The value of the answer's header that Lirn::request_id_header() names,
  // as written; empty without that name or that header.
  std::string_view request_id;
  std::int32_t status = 0;  // the status written
  std::size_t bytes = 0;    // bytes of the whole answer, head and body
  // From the callback's start to the answer written (for an answer given
  // later through a Reply, to when it is written; for a WebSocket
  // handshake's 101, to the 101 written and the route's open run); 0 for
  // refusals.
  std::chrono::nanoseconds time{0};
  std::string_view peer_address;  // the client's end of the connection
  // The connection refused the request itself (400, 408, 413, 417, 431,
  // 501, 503): no handler or middleware ran.
  bool refused = false;
};

// Called once per answer, after it is written to the connection's response
// buffer, on the thread of the loop that wrote it. The views live until it
// returns.
using AnswerObserver = std::function<void(const AnswerRecord&)>;

}  // namespace lirn
