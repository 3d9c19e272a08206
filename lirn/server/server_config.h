#pragma once
// The server configuration that listen() fills in, and the record the event
// loop hands back to the request callback.

#include <cstdint>
#include <string>

namespace lirn {

class Lirn;
struct RequestStorage;

// The address family of the listening socket; IPv6 also accepts IPv4.
enum class AddressFamily { ipv4, ipv6 };

struct PicoevConfig {
  std::int32_t port = 0;
  std::string host;  // empty binds the wildcard address of the family
  AddressFamily family = AddressFamily::ipv6;
  std::int32_t timeout_secs = 120;      // idle time-out between requests the event loop enforces
  std::int32_t max_headers = 100;       // header lines at which a request is refused
  std::int32_t max_read = 8192;         // request block lent while a request is unanswered
  std::int32_t max_write = 65536;       // answer block lent while answers are unsent
  std::int32_t keepalive_timeout = 30;  // announced in Keep-Alive; not enforced
  std::int32_t keepalive_max = 10000;   // announced in Keep-Alive; not enforced
  // From the first byte of a request until its body has arrived, at most
  // this long, whatever arrives meanwhile; then 408 and close.
  std::int32_t request_timeout_secs = 60;
  std::int64_t max_body = std::int64_t{1} << 20;  // largest request body in bytes; beyond it 413
  // Memory all bodies being received at once may take beyond the request
  // regions; a body that would pass it gets 503 and close.
  std::int64_t max_bodies_total = std::int64_t{64} << 20;
};

struct PicoevUserData {
  Lirn* app = nullptr;
  PicoevConfig config;
  // Storage reused from request to request by the loop that hands this
  // record in; without it (null) every request allocates its own.
  RequestStorage* storage = nullptr;
};

}  // namespace lirn
