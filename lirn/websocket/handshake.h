#pragma once
// The server's side of the WebSocket opening handshake (RFC 6455 §4.2):
// whether a request asks for a WebSocket the server can give, and the
// values of the 101 answer that accepts it. Pure code over the request.

#include <span>
#include <string>
#include <string_view>

#include "lirn/core/context.h"

namespace lirn::websocket {

// The one version of the protocol served (§4.2.1 item 6).
inline constexpr std::string_view kVersion = "13";

struct HandshakeCheck {
  // 0 when the request is a handshake to accept; otherwise the status to
  // refuse it with: 426 when it asks for no WebSocket or for a version
  // other than 13 (§4.2.2 says to answer with the versions served), 400
  // when it asks for one in a malformed way (§4.2.1).
  int status = 0;
  // What is wrong with it, for the refusal's body.
  std::string_view why;
  // The client's Sec-WebSocket-Key, when accepted.
  std::string_view key;
};

HandshakeCheck check_handshake(const Request& request);

// Sec-WebSocket-Accept for a key: base64 of the SHA-1 of the key and the
// protocol's GUID (§4.2.2 item 5.4).
std::string accept_value(std::string_view key);

// True when the comma-separated list `list` holds `token`, ignoring ASCII
// case and the spaces around items (RFC 9110 §5.6.1).
bool list_has_token(std::string_view list, std::string_view token);

// The subprotocol to answer with: the first of `supported` (the
// application's, in its order of preference) that the request's
// Sec-WebSocket-Protocol lines offer; empty when none is (§4.2.2 item
// 5.3: the answer then names none).
std::string_view choose_protocol(const Request& request, std::span<const std::string> supported);

}  // namespace lirn::websocket
