#include "lirn/server/error_answers.h"

#include <exception>
#include <string_view>
#include <utility>

#include "lirn/app.h"
#include "lirn/io/console.h"

namespace lirn {
namespace {

int len(std::string_view text) { return static_cast<int>(text.size()); }

// What ran when the request failed, for the line that reports it: "the
// route /users/:id", "the not-found handler".
const char* runner_of(const AnswerSource& attempt) {
  return attempt.not_found ? "not-found handler" : attempt.route.empty() ? "routing" : "route ";
}

// The what() of a std::exception; null for anything else. The text lives
// as long as `error` holds the exception.
const char* what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
    return nullptr;
  }
}

// ": <what>", or the words for a throw that is no std::exception.
const char* colon(const char* what) {
  return what != nullptr ? ": " : " an exception that is not a std::exception";
}
const char* text(const char* what) { return what != nullptr ? what : ""; }

void report_failure(const AnswerSource& attempt, const char* what) {
  io::console_linef(
      io::ConsoleStream::err, "[lirn] %.*s %.*s: the %s%.*s threw%s%s; answered 500\n",
      len(attempt.method), attempt.method.data(), len(attempt.target), attempt.target.data(),
      runner_of(attempt), len(attempt.route), attempt.route.data(), colon(what), text(what));
}

int send_fixed_500(http1::ResponseBuffer& res, bool keep_alive, const KeepAliveLines& lines) {
  res.discard_unsent();
  write_fixed_500(res, lines);
  const int sent = res.send();
  if (!keep_alive) res.close_after_send();
  return sent;
}

int answer_by_error_handler(const RequestScene& failed, http1::ResponseBuffer& res, Context& ctx,
                            const std::exception_ptr& error) {
  const AnswerSource& attempt = failed.attempt;
  // The usual answer to a failure, unless the error handler says otherwise.
  ctx.status_code = 500;
  try {
    Response resp = failed.app.error_handler(ctx, error);
    const int sent =
        send_picoev_response(res, ctx, std::move(resp), failed.keep_alive, failed.lines, attempt);
    if (failed.storage != nullptr) failed.storage->responses.keep(std::move(resp));
    return sent;
  } catch (...) {
    const char* first = what_of(error);
    const char* second = what_of(std::current_exception());
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] %.*s %.*s: the error handler threw%s%s while answering what the "
                      "%s%.*s threw%s%s; answered 500\n",
                      len(attempt.method), attempt.method.data(), len(attempt.target),
                      attempt.target.data(), colon(second), text(second), runner_of(attempt),
                      len(attempt.route), attempt.route.data(), colon(first), text(first));
    return send_fixed_500(res, failed.keep_alive, failed.lines);
  }
}

}  // namespace

int answer_failure(http1::ResponseBuffer& res, bool keep_alive, const KeepAliveLines& lines,
                   const AnswerSource& attempt, const char* what) {
  const int sent = send_fixed_500(res, keep_alive, lines);
  report_failure(attempt, what);
  return sent;
}

int answer_thrown(const RequestScene& failed, http1::ResponseBuffer& res, Context& ctx) {
  const std::exception_ptr error = std::current_exception();
  res.discard_unsent();
  if (failed.app.error_handler) return answer_by_error_handler(failed, res, ctx, error);
  const char* what = what_of(error);
  if (failed.storage == nullptr || !failed.storage->rules.service || ctx.headers.empty()) {
    return answer_failure(res, failed.keep_alive, failed.lines, failed.attempt, what);
  }
  // A service's 500 keeps what the request's middleware set before the
  // throw (a request id, CORS headers): the client and the logs can tie
  // the failure to the request. The writer leaves out what is no valid
  // header, as for any answer.
  report_failure(failed.attempt, what);
  ctx.status_code = 500;
  return send_picoev_response(res, ctx, Response{}, failed.keep_alive, failed.lines,
                              failed.attempt);
}

}  // namespace lirn
