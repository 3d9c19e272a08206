#pragma once
// What listen(ServerSettings) serves (with ServerSettings::method_answers,
// on by default) for a request whose method has no route for its path,
// before the not-found handler is asked:
// - HEAD gets the GET route's answer without its body (RFC 9110, section
//   9.3.2): the GET handler runs, through the middleware, and sees the
//   method HEAD; the head says the length the body would have had.
// - OPTIONS for a path that routes of other methods match gets 204 and an
//   Allow line naming them (section 9.3.7).
// - Any other method, for such a path, gets 405 and the Allow line (section
//   15.5.6: a 405 must carry one).
// The 204 and 405 are made by a handler that runs through the global and
// prefix middleware as a route's handler would: a middleware sees the
// request first and may answer it itself (a CORS middleware answering a
// preflight), or call next and add its lines to the answer.
// A path that no method's route matches is left to the not-found handler.
//
// Only a request that found no route of its own method comes here: the
// routed path pays nothing. listen(":port") never asks.

#include <cstdint>
#include <string>
#include <string_view>

#include "lirn/core/handler.h"
#include "lirn/http1/request_parser.h"
#include "lirn/routing/route_match.h"
#include "lirn/server/request_target.h"

namespace lirn {

class Lirn;
class FastRouter;
class ContextHybridRouter;

// One per event loop: the answers it makes, and the Allow text of the
// request being answered, whose storage is kept for the next.
class MethodAnswers {
 public:
  MethodAnswers();
  MethodAnswers(const MethodAnswers&) = delete;
  MethodAnswers& operator=(const MethodAnswers&) = delete;

  // For `request`, whose target is `split`, when no route of its method
  // matched the path, looked up in `fast` and `hybrid` as the intake looks
  // routes up: the match to serve instead (the GET route for HEAD, or the
  // 204 or 405 answer), or null when no route of any method matches the
  // path. Valid until the next call, or the next lookup in either router.
  // (Six arguments: all passed in registers, the caller's frame as it was.)
  const RouteMatch* find(const Lirn& app, FastRouter& fast, ContextHybridRouter& hybrid,
                         const http1::ParsedRequest& request, const TargetParts& split);

 private:
  // Answers with the Allow line it is made with: 204 (with no body) or
  // 405 (with a short text).
  class AllowAnswer final : public IHandler {
   public:
    AllowAnswer(const std::string& allow, std::int32_t status)
        : IHandler(std::string()), allow_(allow), status_(status) {}
    Response handle(Context& ctx) const override;

   private:
    const std::string& allow_;
    const std::int32_t status_;
  };

  std::string allow_;
  AllowAnswer options_answer_;
  AllowAnswer refusal_answer_;
  RouteMatch options_match_;
  RouteMatch refusal_match_;
};

}  // namespace lirn
