#pragma once
// An answer given later: a handler takes its request's Reply out of the
// Context (ctx.defer()) instead of answering at once, returns, and
// completes the Reply when the answer is ready, from any thread. Its loop
// serves other connections meanwhile.
//
//   app.get("/slow", [](lirn::Context& ctx) {
//     lirn::Reply reply = ctx.defer();
//     pool.submit([reply = std::move(reply)]() mutable {
//       reply.json(load_report());  // any thread
//     });
//     return reply.later();  // what a deferring handler returns
//   });
//
// Rules:
//  - Completed once: send(), or text()/json()/html(), each built from the
//    Reply's own Context as the Context builders build them, and written
//    by the same rules as a returned answer (the same bytes). A second
//    completion is ignored, with a line on standard error.
//  - A Reply destroyed without an answer (its last copy: copies share
//    one reply) is answered with the fixed 500, with a line naming the
//    route.
//  - One not completed within ServerSettings::reply_timeout_secs (30 s by
//    default) is answered with 503 and a line; a completion after that is
//    ignored, with a line. Under listen(ServerSettings) the requests
//    pipelined behind it are answered after the 503, in order.
//  - Answers keep request order: a pipelined request after a deferred one
//    waits until the deferred answer is written.
//  - The client may go meanwhile: client_gone() tells, on_client_gone()
//    runs a function on the loop when it happens. Completing a Reply whose
//    client went does nothing but release it.
//  - context() is a copy of the request's Context, owned by the Reply and
//    valid as long as it lives: read it (and set its status and headers)
//    from the thread that holds the Reply. The Context the handler was
//    given stays valid only until the handler returns, as always.
//  - Middleware code that runs after `next` sees the handler's return,
//    reply.later() (an empty Response); it is not written.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lirn/core/context.h"
#include "lirn/core/response.h"
#include "lirn/core/stream.h"

namespace lirn {

namespace detail {
// The server's side of a Reply (see lirn/server/deferred_answers.cpp).
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // False when the Reply was completed before (or answered 503 by its
  // deadline): then nothing is written.
  virtual bool complete(Response&& response) = 0;
  // The handle goes: unanswered, the fixed 500 is written.
  virtual void release() = 0;
  virtual bool client_gone() const = 0;
  virtual void on_client_gone(std::function<void()> callback) = 0;
  virtual Context& context() = 0;
  // Completes the reply with a streamed body (see lirn/core/stream.h); null
  // when it was completed before.
  virtual std::shared_ptr<StreamChannel> open_stream(std::int32_t status,
                                                     std::string_view content_type,
                                                     std::int64_t length) = 0;
};
}  // namespace detail

// A handle to the reply: copies share it (so it can be captured by a
// std::function), moving leaves the source empty, and once the last copy
// goes without an answer the fixed 500 is written.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<detail::ReplyChannel> channel)
      : holder_(std::make_shared<Holder>(std::move(channel))) {}

  // False for a Reply moved from (or made with Reply()): every call on it
  // but this one does nothing and returns nothing.
  bool valid() const { return holder_ != nullptr; }

  // The request's Context, owned by the Reply (see above). Throws
  // std::logic_error on a Reply that is not valid().
  Context& context();
  // Sets the status of the answer the builders below make.
  void status(std::int32_t code) { context().status(code); }

  // Completes the Reply. True when this was the completion that counts
  // (the answer is written unless the client has gone); false when it was
  // completed before, or the Reply is not valid().
  bool send(Response response);
  bool text(std::string_view body) { return valid() && send(context().text(body)); }
  bool json(std::string_view body) { return valid() && send(context().json(body)); }
  bool html(std::string_view body) { return valid() && send(context().html(body)); }
  // Completes the Reply with a body made piece by piece (see
  // lirn/core/stream.h): status `status`, the Context's headers, the
  // Content-Type `content_type`, and Content-Length `length` when it is 0
  // or more (-1: not known). The head goes out at once. A Stream that is
  // not valid() when the Reply was completed before, or is not valid().
  Stream stream(std::int32_t status, std::string_view content_type, std::int64_t length = -1);

  // True once the client's connection has closed (or reset): any thread.
  bool client_gone() const { return holder_ != nullptr && holder_->channel->client_gone(); }
  // Runs `callback` on the request's loop when the client's connection
  // closes before the answer was written (at once, on the loop, if it has
  // closed already). Any thread; one callback, a later one replaces it.
  void on_client_gone(std::function<void()> callback);

  // What a deferring handler returns: an empty Response, never written.
  static Response later() { return Response{}; }

 private:
  // Shared by the copies; the last one releases the reply.
  struct Holder {
    explicit Holder(std::shared_ptr<detail::ReplyChannel> c) : channel(std::move(c)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { channel->release(); }
    const std::shared_ptr<detail::ReplyChannel> channel;
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace lirn
