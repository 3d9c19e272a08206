#pragma once
// A single-threaded, readiness-based HTTP/1.x event loop. It accepts
// connections, reads and parses requests, calls the request callback once
// per complete request, writes the answers and closes connections on
// request, client close, error or idle time-out. It knows nothing of the
// framework above it.

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "lirn/http1/connection.h"
#include "lirn/http1/parse_record.h"

namespace lirn::io {

enum class AddressFamily { ipv4, ipv6 };

struct EventLoopSettings {
  int port = 0;
  std::string host;                            // empty: the wildcard address of the family
  AddressFamily family = AddressFamily::ipv6;  // IPv6 also accepts IPv4 (v6-only off)
  http1::RequestCallback on_request = nullptr;
  http1::RefusalCallback on_refusal = nullptr;  // optional: the connections' own refusals
  void* user_data = nullptr;
  // The record every connection parses its requests into (one request is
  // answered at a time); without one the loop keeps its own.
  http1::ParseRecord* parse_record = nullptr;
  int timeout_secs = 120;  // idle time-out of a connection between requests
  // Whole-request deadline: from the first byte of a request until its body
  // has arrived, not moved by later bytes; past it, 408 and close.
  int request_timeout_secs = 60;
  int max_headers = 100;  // header lines at which a request is refused
  // Blocks lent to a connection while it holds an unanswered request (head
  // and body, while it fits) or answers not yet written.
  std::size_t max_read = 8192;
  std::size_t max_write = 65536;
  std::size_t max_body = http1::BodyLimits::kDefaultMaxBody;  // largest request body; beyond it 413
  // All body memory beyond the request blocks, taken by every connection
  // together; a body that would pass it gets 503 and close.
  std::size_t max_bodies_total = std::size_t{64} << 20;
  // Descriptor numbers the loop serves (its connection table): a connection
  // numbered this or higher makes room by closing idle ones, or is closed.
  int max_connections = 1024;
  int backlog = 128;            // connections the system queues before they are accepted
  bool reuse_port = false;      // other sockets may listen on the port too (SO_REUSEPORT)
  int drain_timeout_secs = 10;  // how long drain() lets busy connections finish
};

class EventLoop;

// The loop, or the text saying why the listening socket could not be set up.
using EventLoopOrError = std::variant<std::unique_ptr<EventLoop>, std::string>;

class EventLoop {
 public:
  // Descriptor numbers a loop serves unless its settings say otherwise.
  static constexpr int kMaxDescriptors = 1024;

  // Binds and listens, and allocates the connection table. On
  // failure nothing is left open and the text says what failed, for example
  // "bind failed: Address already in use".
  static EventLoopOrError create(const EventLoopSettings& settings);

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();  // closes the listening socket and every connection

  // The port the listening socket is bound to (the chosen one for port 0).
  int port() const;

  // Serves on the calling thread until stop() or the end of a drain;
  // without either, forever. It returns early only if the readiness
  // mechanism itself fails.
  void run();
  // Makes run() return soon, connections and all. Any thread may call it,
  // also the callback.
  void stop();
  // Stops serving gracefully: the listening socket closes at once, idle
  // connections close, requests already received are answered (the last
  // one on each connection saying "Connection: close"), answers finish
  // writing, and run() returns once no connection is left or
  // drain_timeout_secs have passed (connections still busy then are
  // closed). Any thread may call it, and a signal handler: it only stores
  // a flag and wakes the loop.
  void drain();

 private:
  struct State;  // the loop's internals, defined with the loop's code
  explicit EventLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lirn::io
