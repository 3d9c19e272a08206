#include "lirn/server/method_answers.h"

#include "lirn/app.h"
#include "lirn/routing/fast_router.h"
#include "lirn/routing/hybrid_router.h"

namespace lirn {
namespace {

// The route of `method` for `path`, found as the intake finds one.
const RouteMatch* find_route(const Lirn& app, FastRouter& fast, ContextHybridRouter& hybrid,
                             std::string_view method, std::string_view path) {
  const RouteMatch* match = nullptr;
  if (app.use_fast_router) match = fast.find_route(method, path);
  if (match == nullptr) match = hybrid.find_route(method, path);
  return match;
}

}  // namespace

MethodAnswers::MethodAnswers()
    : options_answer_(allow_, 204),
      refusal_answer_(allow_, 405),
      options_match_{&options_answer_, {}},
      refusal_match_{&refusal_answer_, {}} {}

Response MethodAnswers::AllowAnswer::handle(Context& ctx) const {
  ctx.headers.set("Allow", allow_);
  if (status_ == 204) return ctx.no_content();
  ctx.status(status_);
  return ctx.text("Method Not Allowed");
}

const RouteMatch* MethodAnswers::find(const Lirn& app, FastRouter& fast,
                                      ContextHybridRouter& hybrid,
                                      const http1::ParsedRequest& request,
                                      const TargetParts& split) {
  const std::string_view method = request.method;
  const std::string_view path = split.path;
  // A route registered for HEAD itself was looked for first, and won.
  if (method == "HEAD") {
    if (const RouteMatch* get = find_route(app, fast, hybrid, "GET", path)) return get;
  }
  // Every method the application has routes for is tried on the path, so
  // parameters, wildcards and expressions match here exactly as they do
  // for a request of that method. The request's own method found nothing.
  allow_.clear();
  bool known = false;  // some method's route matches the path
  bool get_found = false;
  const RouteMethods& methods = app.route_methods();
  for (const std::string& name : methods.methods()) {
    const std::string_view listed = name;  // compared by length first
    // HEAD without routes of its own is listed for GET's sake: nothing to look up.
    const bool lookup = listed != method && (listed != "HEAD" || methods.head_routed());
    const bool found = lookup && find_route(app, fast, hybrid, listed, path) != nullptr;
    known = known || found;
    bool allowed = found;
    if (listed == "GET") get_found = found;
    // Listed after GET: answered by the GET route when HEAD has none.
    if (listed == "HEAD") allowed = found || get_found;
    // Named last, below.
    if (!allowed || listed == "OPTIONS") continue;
    if (!allow_.empty()) allow_.append(", ");
    allow_.append(listed);
  }
  if (!known) return nullptr;
  // A known path answers OPTIONS, by its route or by the 204 made here.
  allow_.append(allow_.empty() ? "OPTIONS" : ", OPTIONS");
  return method == "OPTIONS" ? &options_match_ : &refusal_match_;
}

}  // namespace lirn
