#include "lirn/server/deferred_answers.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "lirn/app.h"
#include "lirn/http1/connection.h"
#include "lirn/http1/http_errors.h"
#include "lirn/io/console.h"
#include "lirn/io/loop_inbox.h"
#include "lirn/server/answer_head.h"
#include "lirn/server/answer_report.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/request_target.h"
#include "lirn/server/streamed_answer.h"

namespace lirn {

// The shared state of one Reply: the handle's side (any thread, through
// the atomics and the inbox) and the loop's (the connection waiting, the
// deadline; its thread only).
class ReplyState final : public detail::ReplyChannel,
                         public http1::PendingAnswer,
                         public std::enable_shared_from_this<ReplyState> {
 public:
  // `observer_app`: the application whose answer observer hears of the
  // answer when it is written, timed from `begin`; null for none.
  ReplyState(std::shared_ptr<io::LoopInbox> inbox, const Context& ctx, bool keep_alive,
             const AnswerSource& attempt, const Lirn* observer_app,
             std::chrono::steady_clock::time_point begin, std::string_view peer_address,
             std::size_t stream_limit)
      : inbox_(std::move(inbox)),
        ctx_(ctx),
        keep_alive_(keep_alive),
        stream_limit_(stream_limit),
        method_(attempt.method),
        target_(attempt.target),
        route_(attempt.route),
        observer_app_(observer_app),
        begin_(begin) {
    // Nothing of the loop's reused storage is reachable from the copy.
    ctx_.response_storage = nullptr;
    ctx_.reply_maker = nullptr;
    if (observer_app_ != nullptr) peer_.assign(peer_address);
  }

  // --- the handle's side, any thread ---
  bool complete(Response&& response) override {
    if (completed_.exchange(true)) {
      if (timed_out_.load(std::memory_order_acquire)) {
        io::console_linef(io::ConsoleStream::err,
                          "[lirn] %s %s (route %s): the reply came after its deadline, when "
                          "503 had been answered; this completion is ignored. Complete it "
                          "sooner or raise ServerSettings::reply_timeout_secs\n",
                          method_.c_str(), target_.c_str(), route_.c_str());
      } else {
        io::console_linef(io::ConsoleStream::err,
                          "[lirn] %s %s (route %s): the reply was completed before; this "
                          "completion is ignored\n",
                          method_.c_str(), target_.c_str(), route_.c_str());
      }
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
    // On the loop's wheel, in this state's own memory: a deadline of
    // seconds may be a slot late, and arming it allocates nothing.
    wheel_ = inbox_->wheel();
    if (wheel_ != nullptr) wheel_->start(deadline_, inbox_->now_ms() + timeout_ms);
    timeout_ms_ = timeout_ms;
  }
  // Completed before it was handed over (thrown after defer()): ignored.
  void settle() {
    if (!completed_.exchange(true)) fixed_ = -1;
  }
  void connection_gone() override {
    connection_ = nullptr;
    gone_.store(true, std::memory_order_release);
    cancel_deadline();
    std::function<void()> callback = std::move(gone_callback_);
    gone_callback_ = nullptr;
    const std::shared_ptr<ReplyState> keep = std::move(self_);
    if (callback) run_gone(callback);
  }

 private:
  // Every way out of waiting (delivered, or the connection gone) comes
  // here, before self_ lets the memory of the timer go.
  void cancel_deadline() {
    if (wheel_ != nullptr) wheel_->cancel(deadline_);
  }
  static void on_deadline(void* state, io::TimerWheel::Timer&) {
    static_cast<ReplyState*>(state)->deadline_passed();
  }

  static void run_gone(std::function<void()>& callback) {
    try {
      callback();
    } catch (...) {
      io::console_line(io::ConsoleStream::err,
                       "[lirn] An on_client_gone callback threw; ignored\n");
    }
  }

  // The answer of a reply past its deadline. Under listen(ServerSettings)
  // the connection goes on: the requests pipelined behind the late one
  // were never looked at, and are answered in order after the 503, as a
  // client that sent them expects. listen(":port") keeps its fixed answer,
  // which closes the connection (its client sends those requests again).
  int write_late_503(http1::ResponseBuffer& res, bool keep_alive) {
    if (!storage_->rules.service) {
      res.raw(http1::canned_response(http1::HttpError::service_unavailable));
      const int sent = res.send();
      res.close_after_send();
      return sent;
    }
    constexpr std::string_view kBody = "Service Unavailable\n";
    const KeepAliveLines& lines = storage_->keep_alive;
    res.raw("HTTP/1.1 503 Service Unavailable\r\n");
    write_date_line(res, lines);
    res.header("Content-Type", "text/plain");
    write_connection_lines(res, keep_alive, lines);
    if (method_ == "HEAD") {
      // An answer to HEAD carries no body bytes (RFC 9110, section 9.3.2).
      write_framing_lines(res, Framing{AnswerFraming::none, kBody.size()});
    } else {
      res.body(kBody);
    }
    const int sent = res.send();
    if (!keep_alive) res.close_after_send();
    return sent;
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
    timed_out_.store(true, std::memory_order_release);
    deliver();
  }

  // The loop's thread: writes the answer, if its connection waits for it.
  void deliver() {
    cancel_deadline();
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
    int sent = 0;
    try {
      if (fixed_ == 503) {
        sent = write_late_503(res, keep_alive);
      } else if (fixed_ != 0) {
        res.fixed_500();
        sent = res.send();
        if (!keep_alive) res.close_after_send();
      } else if (stream_ != nullptr) {
        // The head now; the body as the stream's producer writes it.
        stream_->start(*connection, sent_ctx_, answer_, keep_alive, storage_->keep_alive);
        return;
      } else {
        sent = send_picoev_response(res, sent_ctx_, std::move(answer_), keep_alive,
                                    storage_->keep_alive, AnswerSource{method_, target_, route_});
      }
    } catch (...) {
      if (stream_ != nullptr) stream_->never_started();
      // No memory for the answer: the fixed 500, and the connection closes.
      res.discard_unsent();
      res.fixed_500();
      sent = res.send();
      res.close_after_send();
    }
    if (observer_app_ != nullptr) report(res, sent);
    connection->finish_deferred();
  }

  // Tells the observer of the answer just written, as the intake tells it
  // of one returned: its time runs from the request's start to this write.
  void report(const http1::ResponseBuffer& res, int sent) const {
    const auto size = static_cast<std::size_t>(sent > 0 ? sent : 0);
    const std::string_view answer = res.last_answer_region_bytes();
    AnswerRecord record;
    record.method = method_;
    record.path = extract_path_only(target_);
    record.route = route_;
    record.status = size > 0 ? answer_status(answer) : 0;
    if (size > 0 && !observer_app_->request_id_name.empty())
      record.request_id = header_in_answer(answer, observer_app_->request_id_name);
    record.bytes = size;
    record.time = std::chrono::steady_clock::now() - begin_;
    record.peer_address = peer_;
    report_answer(*observer_app_, record);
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
  std::atomic<bool> timed_out_{false};  // answered 503 by the deadline
  // Set by the completion before it posts, read by the loop after.
  Context sent_ctx_;
  Response answer_;
  std::shared_ptr<StreamState> stream_;  // completed with stream(): its loop side
  int fixed_ = 0;  // 500 or 503: a fixed answer instead; -1: settled, nothing to write
  // The loop's thread only.
  http1::Connection* connection_ = nullptr;
  RequestStorage* storage_ = nullptr;
  std::shared_ptr<ReplyState> self_;
  io::TimerWheel::Timer deadline_{on_deadline, this};
  io::TimerWheel* wheel_ = nullptr;  // where deadline_ is armed
  std::int64_t timeout_ms_ = 0;
  std::function<void()> gone_callback_;
  // The observer's, when there is one (else null and empty).
  const Lirn* const observer_app_;
  const std::chrono::steady_clock::time_point begin_;
  std::string peer_;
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
  taken_ =
      std::make_shared<ReplyState>(*connection->inbox(), ctx, keep_alive_, *attempt_, observer_app_,
                                   begin_, request_->peer_address, stream_buffer_bytes_);
  return Reply(taken_);
}

bool DeferredAnswers::serves_settings() const {
  return storage_ != nullptr && storage_->rules.service;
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
