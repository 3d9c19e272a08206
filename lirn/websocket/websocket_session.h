#pragma once
// A WebSocket connection as the event loop drives it (io::Session), after
// the 101 answer of its handshake has gone: frames read with the message
// reader, messages handed to the route's callbacks, frames the
// application and the protocol send queued in order.
//
// The closing handshake (RFC 6455 §7.1): a close frame received is
// answered with one of the same code, and the connection closes once that
// has gone; one the server sends (the application's close(), a protocol
// failure, the server draining) waits for the peer's answer, or for
// kCloseWaitMs, before the connection closes. A failure does not wait.
// An idle spell the loop reports (time_out()) sends a ping; a second one
// with nothing heard in between closes with 1001.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lirn/core/loop.h"
#include "lirn/core/websocket.h"
#include "lirn/io/loop_inbox.h"
#include "lirn/io/session.h"
#include "lirn/websocket/message_reader.h"
#include "lirn/websocket/permessage_deflate.h"

namespace lirn {
namespace detail {

// What a sender on another thread reaches the connection through: the
// session pointer is set and read on the loop's thread only.
struct WebSocketLink {
  std::shared_ptr<io::LoopInbox> inbox;
  websocket::WebSocketSession* session = nullptr;
};

}  // namespace detail

namespace websocket {

struct SessionLimits {
  std::size_t max_message_bytes = std::size_t{16} << 20;
  std::size_t max_buffered_bytes = std::size_t{16} << 20;
};

class WebSocketSession final : public io::Session, private MessageHandler {
 public:
  static constexpr std::int64_t kCloseWaitMs = 5000;
  // The most one read takes (into the loop's buffer, shared by all its
  // connections). As large as a loopback TCP segment: a client that sends
  // many messages at once gets their echoes in one send, not four; each
  // send costs the kernel far more than its bytes do.
  static constexpr std::size_t kReadBytes = 64 * 1024;

  // `inbox` may be null (driven by hand: nothing is posted or timed).
  // With `deflate`, permessage-deflate as the handshake agreed it: every
  // message sent is compressed, and compressed ones are read.
  WebSocketSession(std::shared_ptr<const detail::WebSocketEndpoint> endpoint, std::string protocol,
                   SessionLimits limits, std::string_view peer_address, io::Identity identity,
                   std::shared_ptr<io::LoopInbox> inbox,
                   std::optional<DeflateAgreement> deflate = std::nullopt);
  ~WebSocketSession() override;

  // Makes the channel and calls the route's open.
  void start();

  // --- io::Session ---
  std::span<char> read_space() override;
  void received(std::size_t n) override;
  std::size_t received(std::span<char> bytes) override;
  std::span<const iovec> output_segments(std::span<iovec> into) const override;
  void written(std::size_t n) override;
  io::SessionStatus status() const override;
  void time_out() override;
  void begin_drain() override;
  bool holds_memory() const override { return true; }
  // Reads reported while bytes wait rather than once per arrival: with
  // many connections each keeping a message in flight, the loop's sends
  // then woke the clients' threads about half as often per echo, for the
  // same system calls (bench/websocket_wakeups.sh; README "WebSocket").
  bool reads_level() const override { return true; }

  // --- what the channel asks ---
  bool send(std::string_view message, bool binary);
  // A whole frame made already (a message published to a topic).
  bool send_frame(std::string_view frame);
  bool subscribe(std::string_view topic);
  bool unsubscribe(std::string_view topic);
  void close(std::uint16_t code, std::string_view reason);
  std::size_t buffered_amount() const { return out_.size() - sent_; }
  std::string_view protocol() const { return protocol_; }
  bool is_open() const { return state_ == State::open; }
  std::string_view peer_address() const { return peer_; }
  // Bytes zlib holds for the connection (0 without compression).
  std::size_t compression_bytes() const { return deflate_ ? deflate_->held_bytes() : 0; }
  const std::shared_ptr<detail::WebSocketLink>& link() const { return link_; }

 private:
  enum class State : std::uint8_t {
    open,
    closing,  // our close frame sent, the peer's awaited
    closed,   // nothing more: the connection ends once the output has gone
  };

  void on_message(Opcode op, std::string_view payload) override;
  void on_compressed_message(Opcode op, std::string_view payload) override;
  void on_ping(std::string_view payload) override;
  void on_pong(std::string_view payload) override;
  void on_close(std::uint16_t code, std::string_view reason) override;

  void take(std::span<char> bytes);
  // Room in the output for `bytes` more; otherwise the connection is
  // closed with 1008.
  bool has_room(std::size_t bytes);
  // Payloads up to this size are queued in one piece with their head.
  static constexpr std::size_t kSmallFrame = 128;
  // `compressed`: the payload is a compressed message's (RSV1, RFC 7692 §6).
  void queue(Opcode op, std::string_view payload, bool compressed = false);
  // The same for an uncompressed data frame of fewer than 126 bytes.
  void queue_small(Opcode op, std::string_view payload);
  // Sends a close frame and moves to `next`; the application's close
  // callback hears of it once, with `code`.
  void send_close(std::uint16_t code, std::string_view reason, State next);
  void ended(std::uint16_t code, std::string_view reason);
  // Output made outside a readiness: the loop looks at the connection again.
  void wake();

  std::shared_ptr<const detail::WebSocketEndpoint> endpoint_;
  std::unique_ptr<WebSocketChannel> channel_;
  std::string protocol_;
  SessionLimits limits_;
  std::string peer_;
  io::Identity identity_;
  std::shared_ptr<detail::WebSocketLink> link_;
  MessageReader reader_;
  std::unique_ptr<DeflateCodec> deflate_;  // null without permessage-deflate
  std::string inflated_;                   // the message being read, inflated
  std::string deflated_;                   // the message being sent, compressed
  std::string out_;
  std::size_t sent_ = 0;
  State state_ = State::open;
  bool in_callback_ = false;  // the loop flushes after it: no wake needed
  bool backed_up_ = false;    // output waited on the peer since the last drain
  bool heard_ = true;         // bytes came since the last idle spell
  bool end_told_ = false;     // the application's close callback ran
  io::LoopTimer close_wait_;
  std::vector<std::string> topics_;  // subscribed to, left when the connection ends
};

}  // namespace websocket
}  // namespace lirn
