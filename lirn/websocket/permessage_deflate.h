#pragma once
// permessage-deflate (RFC 7692): the answer to a client's offers, and the
// compressor and decompressor of one connection's messages.
//
// Memory a connection holds once it has used them (zlib's own figures):
// the compressor (1 << (window + 2)) + (1 << (memLevel + 9)) bytes: 144
// KiB at window 15 and 18 KiB at window 9 with a route's default memLevel
// of 5 (256 and 130 KiB with zlib's default of 8); the decompressor
// 1 << window bytes and some 7 KiB of tables, 39 KiB at window 15. Each is
// made at its first use, so a connection that sends or receives no
// compressed message holds none of it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lirn/core/websocket.h"

namespace lirn::websocket {

// What both ends use on a connection, as the handshake agreed it.
struct DeflateAgreement {
  // The server starts every message with a fresh window (§7.1.1.1).
  bool server_no_context_takeover = false;
  // The client does (§7.1.1.2): the decompressor starts afresh too.
  bool client_no_context_takeover = false;
  // The server's compressor window; the client's window the decompressor
  // is made for (§7.1.2).
  int server_window_bits = 15;
  int client_window_bits = 15;
  // zlib's memLevel for the compressor (WebSocketCompression::memory_level
  // of the route; zlib's own default when not negotiated from one).
  int memory_level = 8;
  // The Sec-WebSocket-Extensions value of the 101 answer.
  std::string answer{};
};

// The first of the client's offers (the Sec-WebSocket-Extensions lines,
// joined with commas) that is permessage-deflate with parameters this
// server can honour under `ours`; none when no offer is (the handshake
// then agrees on no extension, §7.1). An offer with an unknown or repeated
// parameter, or a value out of its range, is declined, as is one that asks
// for a server window of 8 (zlib's raw deflate makes no 256-byte window)
// or that leaves the client's window unbounded when `ours` bounds it.
std::optional<DeflateAgreement> negotiate_deflate(std::string_view offers,
                                                  const WebSocketCompression& ours);

class DeflateCodec {
 public:
  explicit DeflateCodec(const DeflateAgreement& agreement);
  ~DeflateCodec();
  DeflateCodec(const DeflateCodec&) = delete;
  DeflateCodec& operator=(const DeflateCodec&) = delete;

  // Appends the compressed payload of one message to `out`: deflate with a
  // sync flush, its trailing 00 00 ff ff taken off (§7.2.1). False only
  // when zlib cannot get memory.
  bool compress(std::string_view message, std::string& out);

  enum class Inflated { ok, too_big, corrupt };
  // Appends one message's decompressed bytes to `out` (00 00 ff ff put
  // back after the payload, §7.2.2), stopping as soon as they would pass
  // `max_bytes`: a small payload that would inflate to gigabytes costs no
  // more than max_bytes of memory.
  Inflated decompress(std::string_view payload, std::size_t max_bytes, std::string& out);

  // Bytes zlib holds for this connection now.
  std::size_t held_bytes() const;

 private:
  struct Streams;
  DeflateAgreement agreement_;
  std::unique_ptr<Streams> streams_;
};

}  // namespace lirn::websocket
