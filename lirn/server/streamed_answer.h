#pragma once
// The loop's side of a streamed body (lirn/core/stream.h). A Reply
// completed with stream() makes one; its head is written where the
// deferred answer would have been, and from then on the connection waits
// for this answer: pieces written from any thread are posted to the loop,
// framed (Content-Length, chunked or close-delimited) and appended to the
// connection's output, and what the socket takes is counted back, so the
// producer is told when to wait and when to go on. A loop that compresses
// gzip-codes a stream piece by piece (see stream_coding()).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lirn/core/context.h"
#include "lirn/core/stream.h"
#include "lirn/http1/connection.h"
#include "lirn/io/loop_inbox.h"
#include "lirn/server/compression.h"
#include "lirn/server/response_writer.h"
#include "lirn/server/stream_gzip.h"

namespace lirn {

// How a streamed body is delimited, decided from the request and the
// length given when the stream is opened.
enum class StreamFraming : unsigned char { length, chunked, close_delimited, none };

// The framing of a stream with status `code` for a request of `method` and
// `version`, given `length` (-1: not known).
StreamFraming stream_framing(std::int32_t code, std::string_view method, Version version,
                             std::int64_t length);

// "<size in hex>\r\n" + piece + "\r\n" for chunked, the piece as it is
// otherwise: what a piece adds to the output.
std::size_t framed_size(StreamFraming framing, std::size_t piece);

// The last chunk and the trailer section (RFC 9112, section 7.1.2): fields
// whose name is not a token or whose value holds CR, LF or NUL are left out.
std::string last_chunk(const Trailers& trailers);

// What a compressing loop does with the coding of a stream with status
// `code`, framed so, typed `content_type`, for `ctx`'s request (see
// plan_coding(); a stream's length is not known, so compress_min_bytes
// does not hold it back). A stream whose producer gave a length goes as
// it is: that length is the identity body's, and keeping it keeps the
// producer's promise. Server-sent events (text/event-stream) go as they
// are too: each event is small, must arrive whole at once, and clients
// and proxies read the type as it is sent. A HEAD is planned as its GET.
CodingPlan stream_coding(const Context& ctx, std::int32_t code, std::string_view content_type,
                         StreamFraming framing, std::int64_t length,
                         const HttpRules::Compression& rules);

class StreamState final : public detail::StreamChannel,
                          public http1::PendingAnswer,
                          public std::enable_shared_from_this<StreamState> {
 public:
  struct Source {
    std::string method;
    std::string target;
    std::string route;
  };
  StreamState(std::shared_ptr<io::LoopInbox> inbox, std::size_t limit, StreamFraming framing,
              std::int64_t length, Source source);

  // --- the handle's side, any thread ---
  bool write(std::string&& piece) override;
  // The loop's thread: the piece's shared bytes go into the output as they
  // are, framed alike for every stream, with no copy of their own when
  // they are long. A stream that frames or codes each piece itself (a
  // length to keep, gzip) or has pieces of another thread's on their way,
  // takes a copy through write().
  bool write_shared(const detail::SharedPiece& piece) override;
  const void* loop_identity() const override { return inbox_.get(); }
  bool end(Trailers&& trailers) override;
  void release() override;
  void on_ready(std::function<void()> callback) override;
  void on_client_gone(std::function<void()> callback) override;
  void on_server_stop(std::function<void()> callback) override;
  bool client_gone() const override { return gone_.load(std::memory_order_acquire); }
  bool done() const override {
    return done_.load(std::memory_order_acquire) || ended_.load(std::memory_order_acquire);
  }
  std::size_t buffered() const override { return held_.load(std::memory_order_acquire); }
  std::size_t buffer_limit() const override { return limit_; }
  Loop loop() const override { return Loop(inbox_); }

  // --- the loop's side ---
  // Writes the head into the connection's deferred output (`keep_alive`:
  // the request keeps the connection) and makes the connection wait for
  // the body. A body-less answer (HEAD) is complete with its head.
  void start(http1::Connection& connection, const Context& ctx, const Response& head,
             bool keep_alive, const KeepAliveLines& lines);
  // The reply's connection went before the head was written.
  void never_started();
  void connection_gone() override;
  void output_taken() override;
  void server_stopping() override;

 private:
  // `direct`: written on the loop, not posted (see write()).
  void append(std::string&& piece, bool full, bool direct);
  void finish(Trailers&& trailers);
  // Cuts the stream: what was written goes, and the connection closes
  // after it, with `why` on standard error.
  void cut(const char* why);
  // The same, later in the loop's own turn when `direct`.
  void cut_from(bool direct, const char* why);
  // Back to the connection's next request (the answer is whole or cut).
  void let_go();
  // Runs the ready callback when a producer waits and there is room.
  void check_ready();
  void stop_writes();
  static void run(std::function<void()>& callback, const char* what);

  const std::shared_ptr<io::LoopInbox> inbox_;
  const std::size_t limit_;
  const StreamFraming framing_;
  const std::int64_t length_;
  const Source source_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> ended_{false};  // end() called, or the last handle went
  std::atomic<bool> done_{false};   // nothing written goes out any more
  std::atomic<bool> gone_{false};
  std::atomic<std::size_t> posted_{0};  // pieces posted to the loop, not yet appended
  // The loop's thread only (write() reads connection_ there only).
  http1::Connection* connection_ = nullptr;
  std::shared_ptr<StreamState> self_;  // alive while the connection points here
  bool close_after_ = false;
  bool cut_due_ = false;       // a cut is posted: nothing more is appended
  bool finished_ = false;      // whole, cut or gone: nothing more is appended
  std::size_t in_buffer_ = 0;  // of held_, the bytes appended to the output
  // The stream's own deflate stream while its pieces go gzip-coded.
  std::unique_ptr<StreamGzip> gzip_;
  std::string coded_;             // the coded piece, reused from piece to piece
  std::uint64_t body_bytes_ = 0;  // of the body, appended so far
  bool waiting_ = false;          // a write() said false and on_ready has not run since
  std::function<void()> ready_callback_;
  std::function<void()> gone_callback_;
  std::function<void()> stop_callback_;
  bool stopping_ = false;  // the server has begun to stop
};

}  // namespace lirn
