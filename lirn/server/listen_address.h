#pragma once
// The address text that listen() takes: where to serve.
//
//   "9999", ":9999", "::9999"   the port on every interface, IPv4 and IPv6
//   "127.0.0.1:8080"            one IPv4 address
//   "[::1]:8080"                one IPv6 address
//   "localhost:8080"            the IPv4 loopback address
//
// A text of the first form is read leniently, as it always was: colons
// around the digits and text after them are ignored ("9999abc" is 9999).
// A text that names a host must give its port as plain digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lirn/server/server_config.h"

namespace lirn {

struct ListenAddress {
  std::string host;  // empty: every interface
  AddressFamily family = AddressFamily::ipv6;
  std::int32_t port = 0;
};

// The address `text` names, or nothing when it names no usable port (not
// positive, not a number, a host without a port, a host that is neither an
// address nor "localhost"). A port above 65535 is returned as it is, for the
// event loop to refuse.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace lirn
