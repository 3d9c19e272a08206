#include "lirn/server/streamed_answer.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>

#include "lirn/core/ascii.h"
#include "lirn/core/header.h"
#include "lirn/io/console.h"

namespace lirn {

StreamFraming stream_framing(std::int32_t code, std::string_view method, Version version,
                             std::int64_t length) {
  // A HEAD answer, a 204 and a 304 carry no body (RFC 9110, section 6.4.1).
  if (is_head_method(method) || code == 204 || code == 304) return StreamFraming::none;
  if (length >= 0) return StreamFraming::length;
  // An HTTP/1.0 client knows no chunks: the end of the connection ends the
  // body (RFC 9112, section 6.3, rule 8).
  return version == Version::HTTP_1_0 ? StreamFraming::close_delimited : StreamFraming::chunked;
}

std::size_t framed_size(StreamFraming framing, std::size_t piece) {
  if (framing != StreamFraming::chunked) return piece;
  std::size_t digits = 1;
  for (std::size_t rest = piece >> 4; rest != 0; rest >>= 4) ++digits;
  return digits + 2 + piece + 2;
}

namespace {

bool safe_trailer_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A chunked piece as one segment: size line, data, CRLF (RFC 9112, section 7.1).
std::string chunk_of(std::string&& piece) {
  char size_line[24];
  char* p = std::to_chars(size_line, size_line + 16, piece.size(), 16).ptr;
  *p++ = '\r';
  *p++ = '\n';
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(p - size_line) + piece.size() + 2);
  chunk.append(size_line, p);
  chunk.append(piece);
  chunk.append("\r\n");
  return chunk;
}

}  // namespace

std::string last_chunk(const Trailers& trailers) {
  std::string text = "0\r\n";
  for (const auto& [name, value] : trailers) {
    // A trailer must not frame the message (RFC 9110, section 6.5.1): a
    // recipient that merged it would read the body's length anew.
    if (!is_token(name) || !safe_trailer_value(value) || eq_ignore_case(name, "content-length") ||
        eq_ignore_case(name, "transfer-encoding"))
      continue;
    text.append(name).append(": ").append(value).append("\r\n");
  }
  text.append("\r\n");
  return text;
}

CodingPlan stream_coding(const Context& ctx, std::int32_t code, std::string_view content_type,
                         StreamFraming framing, std::int64_t length,
                         const HttpRules::Compression& rules) {
  if (framing == StreamFraming::length || length >= 0) return {};
  static const std::vector<std::string> kEvents{"text/event-stream"};
  if (compressible_type(content_type, kEvents)) return {};
  return plan_coding(ctx, code, content_type, std::max<std::size_t>(rules.min_bytes, 1), rules);
}

StreamState::StreamState(std::shared_ptr<io::LoopInbox> inbox, std::size_t limit,
                         StreamFraming framing, std::int64_t length, Source source)
    : inbox_(std::move(inbox)),
      limit_(limit),
      framing_(framing),
      length_(length),
      source_(std::move(source)) {
  if (framing_ == StreamFraming::none || (framing_ == StreamFraming::length && length_ == 0))
    done_.store(true, std::memory_order_release);
}

bool StreamState::write(std::string&& piece) {
  if (done()) return false;
  if (piece.empty()) return held_.load(std::memory_order_acquire) < limit_;
  const std::size_t framed = framed_size(framing_, piece.size());
  const std::size_t after = held_.fetch_add(framed, std::memory_order_acq_rel) + framed;
  const bool full = after >= limit_;
  // On the loop, with no piece of another thread's still on its way, the
  // piece goes straight into the output: no post, and out in this round.
  if (inbox_->on_loop_thread() && connection_ != nullptr &&
      posted_.load(std::memory_order_acquire) == 0) {
    append(std::move(piece), full, true);
    return !full;
  }
  posted_.fetch_add(1, std::memory_order_acq_rel);
  const bool posted =
      inbox_->post([self = shared_from_this(), piece = std::move(piece), full]() mutable {
        self->posted_.fetch_sub(1, std::memory_order_acq_rel);
        self->append(std::move(piece), full, false);
      });
  if (!posted) {
    // The loop has ended: nothing goes out any more.
    posted_.fetch_sub(1, std::memory_order_acq_rel);
    held_.fetch_sub(framed, std::memory_order_acq_rel);
    done_.store(true, std::memory_order_release);
    return false;
  }
  return !full;
}

bool StreamState::write_shared(const detail::SharedPiece& piece) {
  if (done()) return false;
  const bool framed_alike =
      framing_ == StreamFraming::chunked || framing_ == StreamFraming::close_delimited;
  if (!framed_alike || gzip_ || connection_ == nullptr ||
      posted_.load(std::memory_order_acquire) != 0 || finished_ || cut_due_ || piece.plain->empty())
    return write(std::string(*piece.plain));
  const std::shared_ptr<const std::string>& bytes =
      framing_ == StreamFraming::chunked ? piece.chunk : piece.plain;
  const std::size_t framed = bytes->size();
  const std::size_t after = held_.fetch_add(framed, std::memory_order_acq_rel) + framed;
  const bool full = after >= limit_;
  http1::ResponseBuffer& res = connection_->deferred_output();
  try {
    res.append_shared(bytes);
  } catch (const std::bad_alloc&) {
    held_.fetch_sub(framed, std::memory_order_acq_rel);
    cut_from(true, "found no memory for a piece");
    return false;
  }
  res.send_piece();
  body_bytes_ += piece.plain->size();
  in_buffer_ += framed;
  if (full) waiting_ = true;
  connection_->output_added();
  check_ready();
  return !full;
}

bool StreamState::end(Trailers&& trailers) {
  if (ended_.exchange(true, std::memory_order_acq_rel)) return false;
  inbox_->post([self = shared_from_this(), trailers = std::move(trailers)]() mutable {
    self->finish(std::move(trailers));
  });
  return true;
}

void StreamState::release() {
  if (ended_.exchange(true, std::memory_order_acq_rel)) return;
  inbox_->post([self = shared_from_this()] {
    if (!self->finished_)
      self->cut(
          "lost its last lirn::Stream handle before end(); call end() once the body is "
          "complete");
  });
}

void StreamState::on_ready(std::function<void()> callback) {
  inbox_->post([self = shared_from_this(), callback = std::move(callback)]() mutable {
    // Once the stream is done it would never run: it is dropped (it may
    // hold the Stream itself).
    if (self->finished_) return;
    self->ready_callback_ = std::move(callback);
    self->check_ready();
  });
}

void StreamState::on_client_gone(std::function<void()> callback) {
  inbox_->post([self = shared_from_this(), callback = std::move(callback)]() mutable {
    if (self->gone_.load(std::memory_order_relaxed)) {
      run(callback, "on_client_gone");
    } else if (!self->finished_) {
      self->gone_callback_ = std::move(callback);
    }
    // Else the body is whole, or was cut by the server: the callback is dropped.
  });
}

void StreamState::on_server_stop(std::function<void()> callback) {
  inbox_->post([self = shared_from_this(), callback = std::move(callback)]() mutable {
    if (self->finished_) return;  // it would never run
    if (self->stopping_) {
      run(callback, "on_server_stop");
    } else {
      self->stop_callback_ = std::move(callback);
    }
  });
}

void StreamState::server_stopping() {
  if (stopping_ || finished_) return;  // the drain tells each connection once or twice
  stopping_ = true;
  std::function<void()> callback = std::move(stop_callback_);
  stop_callback_ = nullptr;
  if (callback) run(callback, "on_server_stop");
}

void StreamState::start(http1::Connection& connection, const Context& ctx, const Response& head,
                        bool keep_alive, const KeepAliveLines& lines) {
  http1::ResponseBuffer& res = connection.deferred_output();
  const std::int32_t code = ctx.status_code;
  const auto length = static_cast<std::size_t>(length_ >= 0 ? length_ : 0);
  Framing framing;
  switch (framing_) {
    case StreamFraming::length: framing = {AnswerFraming::length, length}; break;
    case StreamFraming::chunked: framing = {AnswerFraming::chunked}; break;
    case StreamFraming::close_delimited: framing = {AnswerFraming::close_delimited}; break;
    case StreamFraming::none:
      // A 204 announces no length (RFC 9110, section 8.6); HEAD and 304
      // announce the one given, if any.
      framing = {AnswerFraming::none, length, length_ >= 0 && code != 204};
      break;
  }
  if (const AnswerCompressor* compressor = lines.compressor(); compressor != nullptr) [[unlikely]] {
    const CodingPlan plan = stream_coding(ctx, code, answer_content_type(ctx, head.header),
                                          framing_, length_, compressor->rules());
    bool gzip = plan.compress;
    if (gzip && framing_ != StreamFraming::none) {
      gzip_ = std::make_unique<StreamGzip>();
      // No memory for a deflate stream: the body goes as it is.
      if (!gzip_->open(compressor->rules().level)) gzip_.reset();
      gzip = gzip_ != nullptr;
    }
    close_after_ =
        write_coded_head(res, ctx, code, head.header, keep_alive, lines, framing, plan.vary, gzip);
  } else {
    close_after_ = write_head(res, ctx, code, head.header, keep_alive, lines, framing);
  }
  if (done_.load(std::memory_order_acquire)) {
    // No body bytes to wait for: the head is the whole answer.
    finished_ = true;
    ready_callback_ = nullptr;
    gone_callback_ = nullptr;
    stop_callback_ = nullptr;
    res.send();
    if (close_after_) res.close_after_send();
    connection.finish_deferred();
    return;
  }
  res.send_piece();
  connection_ = &connection;
  self_ = shared_from_this();
  connection.defer_answer(this);
  connection.output_added();
}

void StreamState::never_started() {
  finished_ = true;
  ready_callback_ = nullptr;
  stop_callback_ = nullptr;
  done_.store(true, std::memory_order_release);
  gone_.store(true, std::memory_order_release);
  std::function<void()> callback = std::move(gone_callback_);
  gone_callback_ = nullptr;
  if (callback) run(callback, "on_client_gone");
}

void StreamState::connection_gone() {
  const std::shared_ptr<StreamState> keep = std::move(self_);
  connection_ = nullptr;
  stop_writes();
  never_started();
}

void StreamState::output_taken() {
  if (connection_ == nullptr) return;
  const std::size_t pending = connection_->pending_output_size();
  if (pending < in_buffer_) {
    held_.fetch_sub(in_buffer_ - pending, std::memory_order_acq_rel);
    in_buffer_ = pending;
  }
  check_ready();
}

void StreamState::append(std::string&& piece, bool full, bool direct) {
  const std::size_t size = piece.size();
  std::size_t framed = framed_size(framing_, size);
  if (finished_ || cut_due_ || connection_ == nullptr) {
    held_.fetch_sub(framed, std::memory_order_acq_rel);
    return;
  }
  if (gzip_) {
    if (!gzip_->code(piece, coded_)) {
      held_.fetch_sub(framed, std::memory_order_acq_rel);
      cut_from(direct, "could not be gzip-coded (zlib found no memory)");
      return;
    }
    // The producer is held back by the bytes the connection holds, which
    // are the coded ones: the count moves from the piece to its coding.
    const std::size_t coded_framed = framed_size(framing_, coded_.size());
    held_.fetch_add(coded_framed, std::memory_order_acq_rel);
    held_.fetch_sub(framed, std::memory_order_acq_rel);
    framed = coded_framed;
    piece.swap(coded_);
  }
  if (framing_ == StreamFraming::length &&
      body_bytes_ + size > static_cast<std::uint64_t>(length_)) {
    held_.fetch_sub(framed, std::memory_order_acq_rel);
    cut_from(direct, "wrote more bytes than the Content-Length it announced");
    return;
  }
  http1::ResponseBuffer& res = connection_->deferred_output();
  try {
    res.append_owned(framing_ == StreamFraming::chunked ? chunk_of(std::move(piece))
                                                        : std::move(piece));
  } catch (const std::bad_alloc&) {
    held_.fetch_sub(framed, std::memory_order_acq_rel);
    cut_from(direct, "found no memory for a piece");
    return;
  }
  res.send_piece();
  body_bytes_ += size;
  in_buffer_ += framed;
  if (full) waiting_ = true;
  connection_->output_added();
  check_ready();
}

void StreamState::finish(Trailers&& trailers) {
  if (finished_ || cut_due_ || connection_ == nullptr) return;
  if (framing_ == StreamFraming::length && body_bytes_ != static_cast<std::uint64_t>(length_)) {
    cut("ended with fewer bytes than the Content-Length it announced");
    return;
  }
  http1::ResponseBuffer& res = connection_->deferred_output();
  try {
    if (gzip_) {
      // The last deflate block and the gzip trailer end the coded body.
      if (!gzip_->finish(coded_)) {
        cut("could not be gzip-coded to its end (zlib found no memory)");
        return;
      }
      res.append_owned(framing_ == StreamFraming::chunked ? chunk_of(std::move(coded_))
                                                          : std::move(coded_));
    }
    if (framing_ == StreamFraming::chunked) res.append_owned(last_chunk(trailers));
  } catch (const std::bad_alloc&) {
    cut("found no memory for its last chunk");
    return;
  }
  res.send();
  if (close_after_) res.close_after_send();
  let_go();
}

void StreamState::cut_from(bool direct, const char* why) {
  if (!direct) {
    cut(why);
    return;
  }
  // A write made on the loop may come from anywhere there (another
  // connection's handler among them): the connection goes on to its next
  // request only in the loop's own turn, and nothing more is appended.
  cut_due_ = true;
  inbox_->post([self = shared_from_this(), why] { self->cut(why); });
}

void StreamState::cut(const char* why) {
  io::console_linef(io::ConsoleStream::err,
                    "[lirn] %s %s (route %s): the stream %s; its connection is closed after the "
                    "bytes written so far\n",
                    source_.method.c_str(), source_.target.c_str(), source_.route.c_str(), why);
  if (connection_ == nullptr) {
    finished_ = true;
    done_.store(true, std::memory_order_release);
    return;
  }
  http1::ResponseBuffer& res = connection_->deferred_output();
  res.discard_unsent();
  res.send();  // the answer ends here, cut; nothing follows it
  res.close_after_send();
  let_go();
}

void StreamState::stop_writes() {
  held_.fetch_sub(in_buffer_, std::memory_order_acq_rel);
  in_buffer_ = 0;
  // Its memory goes now, not when the last handle does.
  gzip_.reset();
  coded_ = std::string();
  ready_callback_ = nullptr;  // it may hold the Stream itself
  stop_callback_ = nullptr;
}

void StreamState::let_go() {
  finished_ = true;
  done_.store(true, std::memory_order_release);
  gone_callback_ = nullptr;
  stop_writes();
  http1::Connection* const connection = connection_;
  connection_ = nullptr;
  const std::shared_ptr<StreamState> keep = std::move(self_);
  connection->finish_deferred();
}

void StreamState::check_ready() {
  if (!waiting_ || finished_ || !ready_callback_ || held_.load(std::memory_order_acquire) >= limit_)
    return;
  waiting_ = false;
  std::function<void()> callback = ready_callback_;  // it may set another
  run(callback, "on_ready");
}

void StreamState::run(std::function<void()>& callback, const char* what) {
  try {
    callback();
  } catch (...) {
    io::console_linef(io::ConsoleStream::err, "[lirn] A stream's %s callback threw; ignored\n",
                      what);
  }
}

}  // namespace lirn
