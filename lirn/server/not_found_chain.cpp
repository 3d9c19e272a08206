#include "lirn/server/not_found_chain.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/app.h"
#include "lirn/core/middleware.h"
#include "lirn/core/response_storage.h"
#include "lirn/server/request_context.h"

namespace lirn {
namespace {

// The end of the chain: the application's not-found handler, or the plain
// 404. Its pattern is empty, as no route matched.
class NotFoundEnd final : public IHandler {
 public:
  explicit NotFoundEnd(const std::optional<HandlerFunc>& handler)
      : IHandler(std::string()), handler_(handler) {}

  Response handle(Context& ctx) const override {
    if (handler_) return (*handler_)(ctx);
    // The status is the context's, so that middleware after `next` sees
    // the 404; the media type is the fixed answer's.
    ctx.status(404);
    Response resp;
    if (ctx.response_storage != nullptr) ctx.response_storage->take_header(resp.header);
    resp.header.add_custom("Content-Type", "text/plain");
    resp.body = "Not Found";
    return resp;
  }

 private:
  const std::optional<HandlerFunc>& handler_;
};

}  // namespace

int answer_not_found_through_middleware(const RequestScene& scene,
                                        const http1::ParsedRequest& request,
                                        const TargetParts& split, http1::ResponseBuffer& res) {
  const NotFoundEnd end(scene.app.not_found_handler);
  ContextLease lease(scene.storage);
  Context& ctx = lease.get();
  fill_context(ctx, request, nullptr, split);
  try {
    std::vector<Middleware> scratch;  // filled only when prefix middleware applies
    Response resp = exec_middlewares_picoev(
        0, select_middlewares(scene.app.middleware_table(), split.path, scratch), ctx, end);
    const int sent = send_picoev_response(res, ctx, std::move(resp), scene.keep_alive, scene.lines,
                                          scene.attempt);
    if (scene.storage != nullptr) scene.storage->responses.keep(std::move(resp));
    return sent;
  } catch (...) {
    return answer_thrown(scene, res, ctx);
  }
}

}  // namespace lirn
