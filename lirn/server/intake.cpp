#include "lirn/server/intake.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/app.h"
#include "lirn/core/middleware.h"
#include "lirn/core/response_storage.h"
#include "lirn/http1/connection.h"
#include "lirn/http1/http_errors.h"
#include "lirn/server/answer_head.h"
#include "lirn/server/answer_report.h"
#include "lirn/server/error_answers.h"
#include "lirn/server/not_found_chain.h"
#include "lirn/server/request_context.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/request_target.h"
#include "lirn/server/response_writer.h"
#include "lirn/server/websocket_upgrade.h"

namespace lirn {
namespace {

Response run_middleware(const Lirn& app, std::string_view path, Context& ctx,
                        const IHandler& handler) {
  // Without prefix middleware every request gets the global list itself.
  if (app.prefix_middlewares.empty())
    return exec_middlewares_picoev(0, app.middlewares, ctx, handler);
  std::vector<Middleware> scratch;
  return exec_middlewares_picoev(0, get_middlewares_for_path_picoev_optimized(app, path, scratch),
                                 ctx, handler);
}

// What a failed request is reported by: its method and target, and the
// route whose handler (or middleware) was running.
using Attempt = AnswerSource;

// Writes the answer, then keeps the Response's storage for the next one.
int send_and_keep(http1::ResponseBuffer& res, const Context& ctx, Response&& resp, bool keep_alive,
                  const KeepAliveLines& lines, RequestStorage* storage, const Attempt& attempt) {
  // A large body goes to the connection as it is, not copied; the rest of
  // the Response's storage is kept all the same.
  const int sent = send_picoev_response(res, ctx, std::move(resp), keep_alive, lines, attempt);
  if (storage != nullptr) storage->responses.keep(std::move(resp));
  return sent;
}

// A target no route is looked up for. "OPTIONS *" asks about the server as
// a whole (RFC 9112, section 3.2.4): it is answered 200 without a body, no
// route or not-found handler running. "*" with any other method, and an
// absolute form that is not one of http(s) with an authority, are
// malformed targets: 400, and the connection closes as after any refusal.
[[gnu::noinline]] int answer_unrouted(http1::ResponseBuffer& res, std::string_view method,
                                      TargetForm form, bool keep_alive,
                                      const KeepAliveLines& lines) {
  if (form == TargetForm::asterisk && method == "OPTIONS")
    return send_server_options(res, keep_alive, lines);
  std::string_view answer = http1::canned_response(http1::HttpError::bad_request);
  // An answer to HEAD carries no body, its length line all the same (RFC
  // 9110, section 9.3.2).
  if (is_head_method(method)) answer = answer.substr(0, answer.find("\r\n\r\n") + 4);
  res.raw(answer);
  const int sent = res.send();
  res.close_after_send();
  return sent;
}

// Inline: it runs once per request, its only caller being picoev_callback().
[[gnu::always_inline]] inline int serve(Lirn& app, RequestStorage* storage,
                                        const KeepAliveLines& lines,
                                        const http1::ParsedRequest& request,
                                        http1::ResponseBuffer& res, bool keep_alive,
                                        Attempt& attempt) {
  const TargetParts split = split_request_target(request.target);
  const std::string_view method = request.method;  // routers compare it exactly
  if (split.form >= TargetForm::asterisk) [[unlikely]]
    return answer_unrouted(res, method, split.form, keep_alive, lines);

  // The match is the router's own, valid until its next lookup: its
  // parameters are copied into the Context before any handler runs.
  FastRouter& fast = storage != nullptr && storage->fast_router != nullptr ? *storage->fast_router
                                                                           : app.fast_router;
  ContextHybridRouter& hybrid = storage != nullptr && storage->hybrid_router != nullptr
                                    ? *storage->hybrid_router
                                    : app.hybrid_router;
  const RouteMatch* match = nullptr;
  if (app.use_fast_router) match = fast.find_route(method, split.path);
  if (match == nullptr) {
    match = hybrid.find_route(method, split.path);
    // listen(settings) with method_answers: HEAD by the GET route, OPTIONS
    // and 405 by the routes of other methods (see MethodAnswers); a path no
    // route knows goes on.
    if (match == nullptr && storage != nullptr && storage->rules.method_answers) [[unlikely]]
      match = storage->method_answers.find(app, fast, hybrid, request, split);
  }

  if (match != nullptr) {
    const IHandler& handler = *match->handler;
    attempt.route = handler.path;
    ContextLease lease(storage);
    Context& ctx = lease.get();
    fill_context(ctx, request, &match->params, split, match->wildcard);
    ctx.secure = storage != nullptr && storage->rules.tls;
    // The handler may take the reply (ctx.defer()): then what it returns
    // is not written, and the connection waits for the Reply's answer.
    if (storage != nullptr) storage->deferred.arm(request, keep_alive, attempt);
    // What is thrown is answered while the Context, and the headers set
    // before the throw, still live.
    try {
      Response resp =
          app.has_middleware ? run_middleware(app, split.path, ctx, handler) : handler.handle(ctx);
      if (storage != nullptr) {
        if (storage->deferred.taken()) [[unlikely]]
          return storage->deferred.hand_over();
        storage->deferred.disarm();
      }
      if (ctx.websocket_route != nullptr) [[unlikely]] {
        // A WebSocket route: the handshake's answer is the server's, and
        // the observer hears of its 101 as of any answer.
        if (const int sent = upgrade_to_websocket(ctx, request, storage, res, resp); sent > 0)
          return sent;
      }
      return send_and_keep(res, ctx, std::move(resp), keep_alive, lines, storage, attempt);
    } catch (...) {
      ctx.websocket_route = nullptr;
      if (storage != nullptr) storage->deferred.settle_thrown();
      return answer_thrown({app, storage, lines, attempt, keep_alive}, res, ctx);
    }
  }

  if (app.middleware_for_not_found) [[unlikely]] {
    attempt.not_found = true;
    return answer_not_found_through_middleware({app, storage, lines, attempt, keep_alive}, request,
                                               split, res);
  }
  if (app.not_found_handler) {
    // The not-found handler runs without middleware.
    attempt.not_found = true;
    ContextLease lease(storage);
    Context& ctx = lease.get();
    fill_context(ctx, request, nullptr, split);
    ctx.secure = storage != nullptr && storage->rules.tls;
    try {
      Response resp = (*app.not_found_handler)(ctx);
      return send_and_keep(res, ctx, std::move(resp), keep_alive, lines, storage, attempt);
    } catch (...) {
      return answer_thrown({app, storage, lines, attempt, keep_alive}, res, ctx);
    }
  }
  return send_fixed_not_found(res, keep_alive, is_head_method(method), lines);
}

// The request answered, its keep-alive lines `lines`; `storage` null for a
// callback without the storage a loop keeps.
int answer_request(PicoevUserData* user_data, RequestStorage* storage, const KeepAliveLines& lines,
                   const http1::ParsedRequest& request, http1::ResponseBuffer& res) {
  // A connection closing after this request (the server drains) says so.
  const bool keep_alive = !request.close_after && check_keepalive_request(request);

  Lirn& app = *user_data->app;
  // The clock is read only for an observer.
  const bool observed = static_cast<bool>(app.answer_observer);
  std::chrono::steady_clock::time_point begin{};
  if (observed) {
    begin = std::chrono::steady_clock::now();
    // An answer given later is reported when it is written, timed from here.
    if (storage != nullptr) storage->deferred.observe(&app, begin);
  }

  // Nothing a handler throws may reach the event loop: it would end every
  // connection, not just this request.
  Attempt attempt{request.method, request.target, {}};
  int sent = 0;
  try {
    sent = serve(app, storage, lines, request, res, keep_alive, attempt);
  } catch (const std::exception& error) {
    sent = answer_failure(res, keep_alive, lines, attempt, error.what());
  } catch (...) {
    sent = answer_failure(res, keep_alive, lines, attempt, nullptr);
  }
  // An answer given later is not written yet: it is reported once it is
  // (deferred_answers.cpp).
  if (observed && (request.connection == nullptr || !request.connection->answer_deferred())) {
    const auto size = static_cast<std::size_t>(sent > 0 ? sent : 0);
    AnswerRecord record;
    record.method = request.method;
    record.path = extract_path_only(request.target);
    record.route = attempt.route;
    record.status = size > 0 ? answer_status(res.last_answer_region_bytes()) : 0;
    if (size > 0 && !app.request_id_name.empty())
      record.request_id = header_in_answer(res.last_answer_region_bytes(), app.request_id_name);
    record.bytes = size;
    record.time = std::chrono::steady_clock::now() - begin;
    record.peer_address = request.peer_address;
    report_answer(app, record);
  }
  return sent;
}

[[gnu::noinline]] int answer_without_storage(PicoevUserData* user_data,
                                             const http1::ParsedRequest& request,
                                             http1::ResponseBuffer& res) {
  const KeepAliveLines lines(user_data->config);
  return answer_request(user_data, nullptr, lines, request, res);
}

}  // namespace

int picoev_callback(PicoevUserData* user_data, const http1::ParsedRequest& request,
                    http1::ResponseBuffer& res) {
  if (user_data == nullptr || user_data->app == nullptr) {
    res.fixed_500();
    return res.send();
  }
  RequestStorage* storage = user_data->storage;
  // Made from the configuration when no storage holds them ready (a
  // callback of a test or tool): out of the way of every served request.
  if (storage == nullptr) [[unlikely]]
    return answer_without_storage(user_data, request, res);
  return answer_request(user_data, storage, storage->keep_alive, request, res);
}

int dispatch_request(void* user_data, const http1::ParsedRequest& request,
                     http1::ResponseBuffer& response) {
  return picoev_callback(static_cast<PicoevUserData*>(user_data), request, response);
}

void dispatch_refusal(void* user_data, std::string_view answer, std::string_view peer_address) {
  picoev_refusal(static_cast<PicoevUserData*>(user_data), answer, peer_address);
}

void picoev_refusal(PicoevUserData* user_data, std::string_view answer,
                    std::string_view peer_address) {
  if (user_data == nullptr || user_data->app == nullptr || !user_data->app->answer_observer) return;
  AnswerRecord record;
  record.status = answer_status(answer);
  record.bytes = answer.size();
  record.peer_address = peer_address;
  record.refused = true;
  report_answer(*user_data->app, record);
}

}  // namespace lirn
