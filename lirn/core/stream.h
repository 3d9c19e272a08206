#pragma once
// A body made piece by piece: the head goes out first, then each piece as
// the producer makes it, only as fast as the client takes them.
//
//   app.get("/export", [](lirn::Context& ctx) {
//     lirn::Stream out = ctx.stream(200, "text/csv");
//     pool.submit([out = std::move(out)]() mutable {
//       for (const Row& row : rows()) {
//         if (out.done()) return;         // the client went
//         if (!out.write(csv_line(row)))  // held bytes reached the limit:
//           wait_for_ready(out);          // on_ready() says when to go on
//       }
//       out.end();
//     });
//     return out.later();
//   });
//
// Rules:
//  - Any thread: write(), end() and the callbacks' setters post to the
//    request's loop, which writes the pieces in the order they were
//    written. Callbacks run on the loop.
//  - Backpressure: the bytes the stream holds (written, not yet taken by
//    the client's socket) are buffered(). write() returns false once they
//    reach buffer_limit() (ServerSettings::stream_buffer_bytes, 64 KiB by
//    default); the piece is kept all the same, and the producer should
//    wait for on_ready() before writing more. A producer that does so
//    holds at most the limit and one piece, whatever the body's size.
//  - Framing (RFC 9112, section 6): with a length given, Content-Length,
//    and a stream that writes more bytes than that, or ends with fewer, is
//    cut: the connection closes (with a line naming the route), so the
//    client sees a body shorter than announced, never a wrong one. Without
//    a length: chunked for HTTP/1.1 (end() may add trailer fields),
//    delimited by closing the connection for HTTP/1.0.
//  - HEAD (and 204/304): the head is the whole answer; the stream is
//    done() from the start and every write is dropped.
//  - A stream whose last handle goes without end() is cut the same way:
//    the connection closes, with a line naming the route.
//  - The client may go: client_gone() says so and on_client_gone() runs
//    on the loop; done() is true from then on and writes are dropped.
//  - A client that takes no byte for ServerSettings::send_timeout_secs
//    while bytes wait is closed on. Between pieces the connection idles,
//    and one idle for ServerSettings::idle_timeout_secs is closed: a
//    stream that can be silent longer sends something now and then (an
//    event stream's heartbeat does).
//  - Pipelined requests after a streamed answer wait until it has ended.
//    When the server stops, a stream has drain_timeout_secs to end before
//    its connection is closed (the producer hears of it as a client gone).
//  - Under listen(ServerSettings) with compression on, a stream opened
//    without a length, of a type in compress_types, is gzip-coded piece by
//    piece for a client that takes gzip, each write() flushed so the client
//    can read it at once; buffered() then counts the coded bytes. A stream
//    with a length, and server-sent events, go as they are.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/core/loop.h"
#include "lirn/core/response.h"

namespace lirn {

namespace detail {
// A piece written to many streams alike (lirn::publish()): made once, and
// its bytes shared by the output of every stream it goes to, as they are
// or as one chunk (RFC 9112, section 7.1), as each stream is framed.
struct SharedPiece {
  std::shared_ptr<const std::string> plain;
  std::shared_ptr<const std::string> chunk;
};
// The shared form of `piece`.
SharedPiece make_shared_piece(std::string&& piece);

// The server's side of a Stream (see lirn/server/streamed_answer.cpp).
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  virtual bool write(std::string&& piece) = 0;
  // write() of a shared piece, on the stream's loop thread only.
  virtual bool write_shared(const SharedPiece& piece) = 0;
  // The same for every stream of one loop, and for no other.
  virtual const void* loop_identity() const = 0;
  virtual bool end(std::vector<std::pair<std::string, std::string>>&& trailers) = 0;
  virtual void release() = 0;  // the last handle went
  virtual void on_ready(std::function<void()> callback) = 0;
  virtual void on_client_gone(std::function<void()> callback) = 0;
  virtual void on_server_stop(std::function<void()> callback) = 0;
  virtual bool client_gone() const = 0;
  virtual bool done() const = 0;
  virtual std::size_t buffered() const = 0;
  virtual std::size_t buffer_limit() const = 0;
  virtual Loop loop() const = 0;
};
struct StreamAccess;
}  // namespace detail

// Trailer fields sent after a chunked body: name and value pairs.
using Trailers = std::vector<std::pair<std::string, std::string>>;

// A handle to a streamed answer: copies share it, moving leaves the source
// empty, and the stream is cut once the last copy goes without end().
class Stream {
 public:
  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamChannel> channel)
      : holder_(std::make_shared<Holder>(std::move(channel))) {}

  // False for a Stream moved from, made with Stream(), or one that could
  // not be opened (its reply was answered before): every call on it does
  // nothing, and write() returns false.
  bool valid() const { return holder_ != nullptr; }

  // Appends a piece of the body (an empty piece adds nothing). True while
  // buffered() stays below buffer_limit(); false once it reaches it (the
  // piece is kept: wait for on_ready()) or when the stream is done() (the
  // piece is dropped).
  bool write(std::string_view piece) { return write(std::string(piece)); }
  bool write(std::string&& piece) {
    return holder_ != nullptr && holder_->channel->write(std::move(piece));
  }
  bool write(const char* piece) { return write(std::string_view(piece != nullptr ? piece : "")); }
  // Ends the body: the last chunk with `trailers` (chunked framing only;
  // fields whose name is no token or whose value holds CR, LF or NUL are
  // left out), and the connection serves its next request. False when it
  // was ended before or is not valid().
  bool end(Trailers trailers = {}) {
    return holder_ != nullptr && holder_->channel->end(std::move(trailers));
  }

  // Runs `callback` on the loop each time buffered() falls below the limit
  // after a write() returned false (at once, if it has already). Any
  // thread; a later one replaces it.
  void on_ready(std::function<void()> callback) {
    if (holder_ != nullptr) holder_->channel->on_ready(std::move(callback));
  }
  // The body pulled instead of pushed: `next` is called on the loop for
  // each piece while the stream has room (buffered() below the limit),
  // and again whenever it has room anew; it returns the next piece, or
  // std::nullopt when the body is complete (then the stream is ended).
  // It must not block: it runs between the loop's other work. It is
  // dropped once the stream is done (ended, cut, client gone). Replaces
  // on_ready(); call it once, and write nothing else meanwhile.
  void pull(std::function<std::optional<std::string>()> next);

  // True once the client's connection has closed (or the server closed it).
  bool client_gone() const { return holder_ != nullptr && holder_->channel->client_gone(); }
  // Runs `callback` on the loop when the client goes before the stream has
  // ended (at once, on the loop, if it has gone already).
  void on_client_gone(std::function<void()> callback) {
    if (holder_ != nullptr) holder_->channel->on_client_gone(std::move(callback));
  }
  // Runs `callback` on the loop when the server begins to stop (stop(),
  // SIGTERM) while the stream goes on: a stream that would never end by
  // itself (an event stream) ends now, and the drain need not wait for
  // drain_timeout_secs. Any thread; a later one replaces it.
  void on_server_stop(std::function<void()> callback) {
    if (holder_ != nullptr) holder_->channel->on_server_stop(std::move(callback));
  }
  // True once no byte written goes out any more: ended, cut, client gone,
  // an answer without a body (HEAD), or not valid().
  bool done() const { return holder_ == nullptr || holder_->channel->done(); }

  // Bytes written (with their chunk framing) not yet taken by the socket.
  std::size_t buffered() const { return holder_ != nullptr ? holder_->channel->buffered() : 0; }
  std::size_t buffer_limit() const {
    return holder_ != nullptr ? holder_->channel->buffer_limit() : 0;
  }
  // The loop serving the stream (for timers); an empty Loop when not valid().
  Loop loop() const { return holder_ != nullptr ? holder_->channel->loop() : Loop(); }

  // What a streaming handler returns: an empty Response, never written.
  static Response later() { return Response{}; }

 private:
  struct Holder {
    explicit Holder(std::shared_ptr<detail::StreamChannel> c) : channel(std::move(c)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { channel->release(); }
    const std::shared_ptr<detail::StreamChannel> channel;
  };
  std::shared_ptr<Holder> holder_;
  friend struct detail::StreamAccess;  // lirn::publish() reaches the channel
};

}  // namespace lirn
