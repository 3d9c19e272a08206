#pragma once
// SHA-1 (RFC 3174), for the one thing WebSocket needs it for: the
// Sec-WebSocket-Accept of the opening handshake (RFC 6455 §4.2.2). Not for
// anything that needs a secure hash; SHA-1 no longer is one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lirn::websocket {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
 public:
  Sha1();
  // Adds bytes to the message; may be called any number of times.
  void update(std::string_view bytes);
  // The digest of everything added; the object is spent afterwards.
  Sha1Digest finish();

 private:
  void block(const std::uint8_t* p);

  std::uint32_t h_[5];
  std::uint8_t pending_[64];
  std::size_t pending_size_ = 0;
  std::uint64_t total_bytes_ = 0;
};

Sha1Digest sha1(std::string_view bytes);

}  // namespace lirn::websocket
