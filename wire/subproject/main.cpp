// Routes one request through the application without a socket: enough to
// prove the library, its routers and PCRE2 link and run in a parent project.
#include <cstdio>
#include <optional>
#include <string>

#include "lirn/lirn.h"

int main() {
  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/hello/:name", [](lirn::Context& ctx) {
    return ctx.text("hello " + std::string(ctx.params.value_or("name", "")));
  });
  const std::optional<lirn::RouteMatch> match = app.fast_router.match_route("GET", "/hello/world");
  if (!match) {
    std::fprintf(stderr, "no route for /hello/world\n");
    return 1;
  }
  lirn::Context ctx;
  ctx.params = match->params;
  const lirn::Response response = match->handler->handle(ctx);
  std::printf("%d %s\n", static_cast<int>(response.status_code), response.body.c_str());
  return 0;
}
