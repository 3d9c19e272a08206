#pragma once
// The loop's side of answers given later (lirn/core/reply.h): one per loop,
// in its RequestStorage. The intake arms it for each route request; a
// handler's ctx.defer() makes the Reply here, and once the handler has
// returned the intake hands the Reply's request over to its connection,
// which answers nothing after it until the answer is written. Completing
// posts to the loop's inbox, and the answer is written there, by the same
// writer as a returned answer, to the connection the request came on if it
// is still there.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "lirn/core/loop.h"
#include "lirn/core/reply.h"
#include "lirn/http1/request_parser.h"
#include "lirn/server/response_writer.h"

namespace lirn {

class Lirn;
struct RequestStorage;
class ReplyState;

class DeferredAnswers final : public detail::ReplyMaker {
 public:
  // The loop's storage (for its keep-alive lines), how long a reply may
  // take before it is answered with 503, and how many bytes a streamed
  // body may hold before its producer is asked to wait.
  void follow(RequestStorage* storage, std::int32_t reply_timeout_secs,
              std::size_t stream_buffer_bytes) {
    storage_ = storage;
    reply_timeout_ms_ = static_cast<std::int64_t>(reply_timeout_secs) * 1000;
    stream_buffer_bytes_ = stream_buffer_bytes;
  }

  // The route request being served, before its handler runs (inline: per
  // request). A request with no loop behind its connection cannot defer.
  void arm(const http1::ParsedRequest& request, bool keep_alive, const AnswerSource& attempt) {
    request_ = &request;
    keep_alive_ = keep_alive;
    attempt_ = &attempt;
  }
  // The application has an answer observer: the request about to be
  // served began at `begin`, and a Reply it takes reports its answer to
  // `app`'s observer when it is written (only called when observed).
  void observe(const Lirn* app, std::chrono::steady_clock::time_point begin) {
    observer_app_ = app;
    begin_ = begin;
  }
  // True once the handler took the Reply.
  bool taken() const { return taken_ != nullptr; }
  // After the handler returned, having deferred: the connection waits for
  // the Reply's answer. Returns 0 (nothing sent yet).
  int hand_over();
  // The handler threw after deferring: the thrown answer is written now,
  // and the Reply's completion is ignored.
  void settle_thrown();
  // Not armed for another request (no defer() outside its handler).
  void disarm() { request_ = nullptr; }

  Reply defer(Context& ctx) override;
  Loop loop() override;
  bool serves_settings() const override;

 private:
  RequestStorage* storage_ = nullptr;
  std::int64_t reply_timeout_ms_ = 30'000;
  std::size_t stream_buffer_bytes_ = 64 * 1024;
  const http1::ParsedRequest* request_ = nullptr;
  bool keep_alive_ = false;
  const AnswerSource* attempt_ = nullptr;
  std::shared_ptr<ReplyState> taken_;
  const Lirn* observer_app_ = nullptr;  // null: no observer
  std::chrono::steady_clock::time_point begin_{};
};

}  // namespace lirn
