#pragma once
// Base64 with the standard alphabet and padding (RFC 4648 §4), as the
// WebSocket handshake's key and accept value use it (RFC 6455 §4.1, §4.2.2).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lirn::websocket {

std::string base64_encode(std::string_view bytes);
// The bytes `text` encodes, or nothing when it is not canonical base64: a
// length that is not a multiple of 4, a byte outside the alphabet, padding
// anywhere but at the end, or pad bits that are not zero.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace lirn::websocket
