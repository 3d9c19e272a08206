#pragma once
// WebSocket routes (RFC 6455), served by listen(ServerSettings):
//
//   struct Seat { std::string name; };
//   app.websocket("/chat", lirn::WebSocketBehavior<Seat>{
//       .open = [](lirn::WebSocket<Seat>& ws) { ws.data.name = "guest"; },
//       .message = [](lirn::WebSocket<Seat>& ws, std::string_view text, bool binary) {
//         ws.send(text, binary);  // echo
//       },
//   });
//
// The route is a GET route like any other: middleware runs before the
// handshake and may refuse it (a 401 from an authentication middleware).
// A request that is no WebSocket handshake gets 426 (or 400 when it is a
// malformed one). Once the 101 answer has gone, the connection speaks
// WebSocket on the loop it was read on: every callback runs on that
// loop's thread, one connection's in order.
//
// The server answers pings with pongs, closes with a real close frame and
// its code, and fails a connection that breaks the protocol with 1002,
// text that is not UTF-8 with 1007, and a message longer than
// ServerSettings::websocket_max_message_bytes with 1009.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lirn {

namespace websocket {
class WebSocketSession;
}  // namespace websocket

namespace detail {
struct WebSocketLink;
class WebSocketTopics;
// The topics of an application's WebSocket routes (lirn/websocket/topics.h).
std::shared_ptr<WebSocketTopics> new_websocket_topics();
// Lirn::publish(): sends `message` to every connection subscribed to
// `topic`; returns how many were subscribed when it was called.
std::size_t publish(WebSocketTopics& topics, std::string_view topic, std::string_view message,
                    bool binary);
}  // namespace detail

// A handle to send on a WebSocket from any thread: the work is posted to
// the connection's loop. Sends to a connection that has gone do nothing.
class WebSocketSender {
 public:
  WebSocketSender() = default;
  // False when the connection's loop has ended (the message is dropped);
  // true does not mean the peer got it.
  bool send(std::string message, bool binary = false) const;
  bool close(std::uint16_t code = 1000, std::string reason = {}) const;

 private:
  friend class WebSocketChannel;
  explicit WebSocketSender(std::shared_ptr<detail::WebSocketLink> link) : link_(std::move(link)) {}
  std::shared_ptr<detail::WebSocketLink> link_;
};

// One open WebSocket connection. Use it on its loop's thread only (in its
// callbacks, or work posted to or timed on that loop); from other threads,
// use sender().
class WebSocketChannel {
 public:
  WebSocketChannel() = default;
  WebSocketChannel(const WebSocketChannel&) = delete;
  WebSocketChannel& operator=(const WebSocketChannel&) = delete;
  virtual ~WebSocketChannel() = default;

  // Sends one message (text must be UTF-8; it is not checked). False when
  // the connection is closing, or when the bytes waiting for the peer
  // would pass ServerSettings::websocket_max_buffered_bytes: then the
  // client is too slow a reader, and the connection is closed with 1008.
  bool send(std::string_view message, bool binary = false);
  bool send_text(std::string_view text) { return send(text, false); }
  bool send_binary(std::string_view bytes) { return send(bytes, true); }
  // Starts the closing handshake with `code` (1000 to 1003, 1007 to 1014,
  // or 3000 to 4999; any other becomes 1000) and a reason of up to 123
  // bytes; the connection ends when the peer answers, or after 5 s.
  void close(std::uint16_t code = 1000, std::string_view reason = {});
  // Bytes queued for the peer and not yet taken by the socket.
  std::size_t buffered_amount() const;
  // The subprotocol agreed in the handshake; empty when none.
  std::string_view protocol() const;
  // False once a close frame was sent or received, or the connection ended.
  bool is_open() const;
  // Topics (any name): Lirn::publish() sends to every connection
  // subscribed to the topic, on every loop, framing the message once per
  // loop. A connection leaves its topics when it ends. False when the
  // connection is closing (subscribe) or was not subscribed (unsubscribe).
  bool subscribe(std::string_view topic);
  bool unsubscribe(std::string_view topic);
  // The peer's address, as text.
  std::string_view peer_address() const;
  WebSocketSender sender() const;

 private:
  friend class websocket::WebSocketSession;
  websocket::WebSocketSession* session_ = nullptr;
};

// A connection with data of the application's own, made with UserData{}
// when the connection opens and destroyed when it ends.
template <class UserData>
class WebSocket final : public WebSocketChannel {
 public:
  UserData data{};
};

// permessage-deflate (RFC 7692) on a route: compressed messages both ways
// when the client offers it. Off by default: it costs CPU on every message
// and memory on every connection that uses it (up to some 190 KiB with
// windows of 15 bits; see lirn/websocket/permessage_deflate.h), which pays
// only for large, repetitive text (JSON).
struct WebSocketCompression {
  bool enabled = false;
  // Each message of the server's compressed on its own (§7.1.1.1): less
  // compression, no memory of earlier messages needed to read one.
  bool server_no_context_takeover = false;
  // Asks the client to do the same with its messages (§7.1.1.2).
  bool client_no_context_takeover = false;
  // The largest LZ77 window, as a power of two from 9 to 15 (values out of
  // range are taken as the nearest): the server's own compressor uses at
  // most server_max_window_bits (less when the client asks), and a client
  // is asked for at most client_max_window_bits. Below 15, a client that
  // cannot be told a smaller window (its offer has no
  // client_max_window_bits) gets no compression.
  int server_max_window_bits = 15;
  int client_max_window_bits = 15;
  // Messages the server sends that are shorter than this go uncompressed
  // (RSV1 clear, as RFC 7692 §6 lets a sender choose per message); the
  // client's are read either way. 0, the default: every message is
  // compressed, since with context takeover small messages that resemble
  // earlier ones compress best of all (measured on a stream of JSON ticks:
  // 16-byte messages go at 25 % of their size, 64-byte ones at 41 %). A
  // message compressed on its own (server_no_context_takeover) comes out
  // larger below some 48 bytes: such a route does better with 64.
  std::size_t min_bytes = 0;
  // zlib's memLevel for the server's compressor, 1 to 9 (values out of
  // range are taken as the nearest): its hash and literal buffers take
  // 1 << (memory_level + 9) bytes beside the window's 1 << (bits + 2).
  // 5, not zlib's 8: 16 KiB instead of 128 KiB per connection that sends a
  // compressed message, for some 1.5 % more bytes at about the same speed
  // (bench/websocket_deflate_memory, API-like JSON: with 15 bits, 64 KiB
  // messages go at 14.2 % of their size instead of 14.0 %; with 10 bits at
  // 17.5 % instead of 17.2 %). Below 5 the savings are a few KiB, and
  // compression gets markedly slower.
  int memory_level = 5;
};

// What a WebSocket route does; every callback may be left empty.
template <class UserData>
struct WebSocketBehavior {
  // Subprotocols the route speaks, the preferred first: the handshake
  // agrees on the first of them the client offers (none when it offers
  // none of them).
  std::vector<std::string> protocols{};
  // Whether messages may be compressed (permessage-deflate), and how.
  WebSocketCompression compression{};
  // The 101 answer is on its way: messages may be sent already.
  std::function<void(WebSocket<UserData>&)> open{};
  // A whole message: UTF-8 text (binary false) or binary.
  std::function<void(WebSocket<UserData>&, std::string_view message, bool binary)> message{};
  // Everything sent has gone to the socket, after the peer had been slow
  // to take it: more may be sent.
  std::function<void(WebSocket<UserData>&)> drain{};
  // The connection ended: the code of the close frame received or sent
  // (1005 when it had none, 1006 when the connection went without one)
  // and its reason. Called once per connection.
  std::function<void(WebSocket<UserData>&, std::uint16_t code, std::string_view reason)> close{};
};

namespace detail {

// A route's behavior, with its user data type erased.
struct WebSocketEndpoint {
  std::shared_ptr<WebSocketTopics> topics;  // the application's
  std::vector<std::string> protocols;
  WebSocketCompression compression;
  std::function<std::unique_ptr<WebSocketChannel>()> make;
  std::function<void(WebSocketChannel&)> open;
  // The message callback, the one called per message: a plain function
  // given the route's own callable (message_callback), so a message costs
  // one std::function call, not two. Null when the route has none.
  void (*message)(const void* callback, WebSocketChannel&, std::string_view, bool) = nullptr;
  std::shared_ptr<const void> message_callback;
  std::function<void(WebSocketChannel&)> drain;
  std::function<void(WebSocketChannel&, std::uint16_t, std::string_view)> close;
};

template <class UserData>
std::shared_ptr<const WebSocketEndpoint> erase_behavior(WebSocketBehavior<UserData> b,
                                                        std::shared_ptr<WebSocketTopics> topics) {
  using Ws = WebSocket<UserData>;
  auto e = std::make_shared<WebSocketEndpoint>();
  e->topics = std::move(topics);
  e->protocols = std::move(b.protocols);
  e->compression = b.compression;
  e->make = [] { return std::unique_ptr<WebSocketChannel>(new Ws()); };
  if (b.open) e->open = [f = std::move(b.open)](WebSocketChannel& c) { f(static_cast<Ws&>(c)); };
  if (b.message) {
    using Message = std::function<void(Ws&, std::string_view, bool)>;
    e->message_callback = std::make_shared<const Message>(std::move(b.message));
    e->message = [](const void* f, WebSocketChannel& c, std::string_view m, bool binary) {
      (*static_cast<const Message*>(f))(static_cast<Ws&>(c), m, binary);
    };
  }
  if (b.drain) e->drain = [f = std::move(b.drain)](WebSocketChannel& c) { f(static_cast<Ws&>(c)); };
  if (b.close) {
    e->close = [f = std::move(b.close)](WebSocketChannel& c, std::uint16_t code,
                                        std::string_view reason) {
      f(static_cast<Ws&>(c), code, reason);
    };
  }
  return e;
}

}  // namespace detail

}  // namespace lirn
