#pragma once
// The answer to a request whose handler, middleware or not-found handler
// threw: the application's error handler's, or the fixed 500.
//
// The request was read whole before anything ran, so the connection's
// framing is intact: whatever was written for the failed answer goes, one
// answer takes its place, and the connection stays open when the request
// kept it.

#include "lirn/core/context.h"
#include "lirn/http1/response_buffer.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/response_writer.h"

namespace lirn {

class Lirn;

// What answering a request needs besides its Context.
struct RequestScene {
  const Lirn& app;
  RequestStorage* storage;  // null when the loop keeps none
  const KeepAliveLines& lines;
  const AnswerSource& attempt;
  bool keep_alive;
};

// Call it only inside a catch block, while `ctx`, the failed request's
// Context, still lives: what is being handled is what the request threw.
// With an error handler, its Response is written as a handler's (the
// context's status set to 500 before it runs); when it throws too, the
// fixed 500 goes, with a line on standard error. Without one, the fixed
// 500 and a line; under listen(settings) (storage->rules.service) the 500
// carries the headers set on the context before the throw, when there are
// any. Returns the send result. (Three arguments: its callers pass them in
// registers, which keeps the request path that does not throw as it was.)
int answer_thrown(const RequestScene& failed, http1::ResponseBuffer& res, Context& ctx);

// The fixed 500 for the request `attempt` names, with a line on standard
// error saying what threw; `what` is the exception's what(), or null for
// one that is not a std::exception. Whatever was written for the request
// goes first. Under listen(settings) the 500 carries the loop's Date line.
int answer_failure(http1::ResponseBuffer& res, bool keep_alive, const KeepAliveLines& lines,
                   const AnswerSource& attempt, const char* what);

}  // namespace lirn
