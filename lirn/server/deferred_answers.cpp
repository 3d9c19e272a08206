#include "lirn/server/deferred_answers.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "lirn/http1/connection.h"
#include "lirn/http1/http_errors.h"
#include "lirn/io/console.h"
#include "lirn/io/loop_inbox.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/streamed_answer.h"

namespace lirn {

// The shared state of one Reply: the handle's side (any thread, through
// the atomics and the inbox) and the loop's (the connection waiting, the
// deadline; its thread only).
class ReplyState final : public detail::ReplyChannel,
                         public http1::PendingAnswer,
                         public std::enable_shared_from_this<ReplyState> {
 public:
  ReplyState(std::shared_ptr<io::LoopInbox> inbox, const Context& ctx, bool keep_alive,
             const AnswerSource& attempt, std::size_t stream_limit)
      : inbox_(std::move(inbox)),
        ctx_(ctx),
        keep_alive_(keep_alive),
        stream_limit_(stream_limit),
        method_(attempt.method),
        target_(attempt.target),
        route_(attempt.route) {
    // Nothing of the loop's reused storage is reachable from the copy.
    ctx_.response_storage = nullptr;
    ctx_.reply_maker = nullptr;
  }

  // --- the handle's side, any thread ---
  bool complete(Response&& response) override {
    if (completed_.exchange(true)) {
      io::console_linef(io::ConsoleStream::err,
                        "[lirn] %s %s (route %s): the reply was completed before; this "
                        "completion is ignored\n",
                        method_.c_str(), target_.c_str(), route_.c_str());
      return false;
    }
    // The answer's Context moves aside: whatever the holder does with
    // context() from now on, the loop reads only this one.
    sent_ctx_ = std::move(ctx_);
    answer_ = std::move(response);
    post_delivery();
    return true;
  }
  void release() override {
    if (completed_.exchange(true)) return;
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] %s %s (route %s): the reply was destroyed unanswered; answered "
                      "500. Complete every Reply ctx.defer() gives (send, text, json, html)\n",
                      method_.c_str(), target_.c_str(), route_.c_str());
    fixed_ = 500;
    post_delivery();
  }
  bool client_gone() const override { return gone_.load(std::memory_order_acquire); }
  void on_client_gone(std::function<void()> callback) override {
    inbox_->post([self = shared_from_this(), callback = std::move(callback)]() mutable {
      if (self->gone_.load(std::memory_order_relaxed)) {
        run_gone(callback);
      } else if (self->connection_ != nullptr) {
        self->gone_callback_ = std::move(callback);
      }
      // Else the answer was written (or never awaited): the client cannot
      // go before it any more, and the callback is dropped.
    });
  }
  Context& context() override { return ctx_; }
  std::shared_ptr<detail::StreamChannel> open_stream(std::int32_t status,
                                                     std::string_view content_type,
                                                     std::int64_t length) override {
    if (status < 200 || status > 999) {
      // No final status: answered as a returned answer with it would be
      // (the fixed 500 and a line naming the route).
      ctx_.status(status);
      complete(ctx_.text(""));
      return nullptr;
    }
    if (completed_.exchange(true)) {
      io::console_linef(io::ConsoleStream::err,
                        "[lirn] %s %s (route %s): the reply was completed before; this stream "
                        "is not opened\n",
                        method_.c_str(), target_.c_str(), route_.c_str());
      return nullptr;
    }
    ctx_.status(status);
    Response head;
    head.header.add_custom("Content-Type", content_type);
    const StreamFraming framing =
        stream_framing(status, ctx_.request.method_name, ctx_.request.version, length);
    stream_ = std::make_shared<StreamState>(inbox_, stream_limit_, framing, length,
                                            StreamState::Source{method_, target_, route_});
    std::shared_ptr<StreamState> stream = stream_;
    sent_ctx_ = std::move(ctx_);
    answer_ = std::move(head);
    post_delivery();
    return stream;
  }

  // --- the loop's side ---
  // The handler returned: `connection` waits for this answer.
  void wait_on(http1::Connection& connection, RequestStorage* storage, std::int64_t timeout_ms) {
    connection_ = &connection;
    storage_ = storage;
    self_ = shared_from_this();  // alive while the connection points here
    connection.defer_answer(this);
    deadline_ = inbox_->after(std::chrono::milliseconds(timeout_ms), [this] { deadline_passed(); });
    timeout_ms_ = timeout_ms;
  }
  // Completed before it was handed over (thrown after defer()): ignored.
  void settle() {
    if (!completed_.exchange(true)) fixed_ = -1;
  }
  void connection_gone() override {
    connection_ = nullptr;
    gone_.store(true, std::memory_order_release);
    deadline_.cancel();
    std::function<void()> callback = std::move(gone_callback_);
    gone_callback_ = nullptr;
    const std::shared_ptr<ReplyState> keep = std::move(self_);
    if (callback) run_gone(callback);
  }

 private:
  static void run_gone(std::function<void()>& callback) {
    try {
      callback();
    } catch (...) {
      io::console_line(io::ConsoleStream::err,
                       "[lirn] An on_client_gone callback threw; ignored\n");
    }
  }

  void post_delivery() {
    // A loop that has ended took the connection with it: nothing to write.
    inbox_->post([self = shared_from_this()] { self->deliver(); });
  }

  void deadline_passed() {
    if (completed_.exchange(true)) return;  // its delivery is on the way
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] %s %s (route %s): no reply within %lld s; answered 503. Complete "
                      "it sooner or raise ServerSettings::reply_timeout_secs\n",
                      method_.c_str(), target_.c_str(), route_.c_str(),
                      static_cast<long long>(timeout_ms_ / 1000));
    fixed_ = 503;
    deliver();
  }

  // The loop's thread: writes the answer, if its connection waits for it.
  void deliver() {
    deadline_.cancel();
    http1::Connection* const connection = connection_;
    if (connection == nullptr) {
      // The client went, or it was never handed over.
      if (stream_ != nullptr) stream_->never_started();
      return;
    }
    connection_ = nullptr;
    gone_callback_ = nullptr;  // it may hold the Reply itself
    const std::shared_ptr<ReplyState> keep = std::move(self_);
    http1::ResponseBuffer& res = connection->deferred_output();
    const bool keep_alive = keep_alive_ && !connection->deferred_closes();
    try {
      if (fixed_ == 503) {
        res.raw(http1::canned_response(http1::HttpError::service_unavailable));
        res.send();
        res.close_after_send();
      } else if (fixed_ != 0) {
        res.fixed_500();
        res.send();
        if (!keep_alive) res.close_after_send();
      } else if (stream_ != nullptr) {
        // The head now; the body as the stream's producer writes it.
        stream_->start(*connection, sent_ctx_, answer_, keep_alive, storage_->keep_alive);
        return;
      } else {
        send_picoev_response(res, sent_ctx_, std::move(answer_), keep_alive, storage_->keep_alive,
                             AnswerSource{method_, target_, route_});
      }
    } catch (...) {
      if (stream_ != nullptr) stream_->never_started();
      // No memory for the answer: the fixed 500, and the connection closes.
      res.discard_unsent();
      res.fixed_500();
      res.send();
      res.close_after_send();
    }
    connection->finish_deferred();
  }

  const std::shared_ptr<io::LoopInbox> inbox_;
  Context ctx_;  // the holder's
  const bool keep_alive_;
  const std::size_t stream_limit_;
  const std::string method_;
  const std::string target_;
  const std::string route_;
  std::atomic<bool> completed_{false};
  std::atomic<bool> gone_{false};
  // Set by the completion before it posts, read by the loop after.
  Context sent_ctx_;
  Response answer_;
  std::shared_ptr<StreamState> stream_;  // completed with stream(): its loop side
  int fixed_ = 0;  // 500 or 503: a fixed answer instead; -1: settled, nothing to write
  // The loop's thread only.
  http1::Connection* connection_ = nullptr;
  RequestStorage* storage_ = nullptr;
  std::shared_ptr<ReplyState> self_;
  io::LoopTimer deadline_;
  std::int64_t timeout_ms_ = 0;
  std::function<void()> gone_callback_;
};

Reply DeferredAnswers::defer(Context& ctx) {
  if (request_ == nullptr)
    throw std::logic_error(
        "ctx.defer() outside a route handler being served: a reply can be taken only while "
        "the route's handler (or its middleware) runs, once per request");
  if (taken_ != nullptr)
    throw std::logic_error("ctx.defer() called twice for one request: keep the first Reply");
  const http1::Connection* connection = request_->connection;
  if (connection == nullptr || connection->inbox() == nullptr || *connection->inbox() == nullptr)
    throw std::logic_error(
        "ctx.defer() on a request that came through no event loop: answers given later need "
        "a server started with listen()");
  taken_ = std::make_shared<ReplyState>(*connection->inbox(), ctx, keep_alive_, *attempt_,
                                        stream_buffer_bytes_);
  return Reply(taken_);
}

Loop DeferredAnswers::loop() {
  if (request_ == nullptr)
    throw std::logic_error(
        "ctx.loop() outside a route handler being served: the loop is known only while the "
        "route's handler (or its middleware) runs");
  const http1::Connection* connection = request_->connection;
  if (connection == nullptr || connection->inbox() == nullptr)
    throw std::logic_error(
        "ctx.loop() on a request that came through no event loop: serve it with listen()");
  return Loop(*connection->inbox());
}

int DeferredAnswers::hand_over() {
  std::shared_ptr<ReplyState> state = std::move(taken_);
  taken_ = nullptr;
  http1::Connection* connection = request_->connection;
  request_ = nullptr;
  state->wait_on(*connection, storage_, reply_timeout_ms_);
  return 0;
}

void DeferredAnswers::settle_thrown() {
  if (taken_ != nullptr) taken_->settle();
  taken_ = nullptr;
  request_ = nullptr;
}

}  // namespace lirn
