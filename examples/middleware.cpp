// Middleware: a request-id and timing header on every routed answer, and a
// check that only applies under /admin.
//
//   build/examples/middleware 8081
//   curl -i http://127.0.0.1:8081/hello
//   ADMIN_TOKEN=some-secret build/examples/middleware 8081
//   curl -i http://127.0.0.1:8081/admin/stats                        # 401
//   curl -i -H 'X-Admin-Token: some-secret' http://127.0.0.1:8081/admin/stats
//
// Without ADMIN_TOKEN in the environment every /admin request gets 401.

#include <chrono>
#include <cstdlib>
#include <string>

#include "lirn/lirn.h"

namespace {

// Compares in time that does not depend on where the texts differ, so the
// token cannot be guessed byte by byte from response times.
bool same_secret(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

}  // namespace

int main(int argc, char** argv) {
  lirn::Lirn app = lirn::Lirn::new_();

  // Global middleware runs first, in registration order, for every routed request.
  app.use([](lirn::Context& ctx, lirn::Next next) {
    static unsigned long counter = 0;
    ctx.headers.set("X-Request-Id", std::to_string(++counter));
    const auto started = std::chrono::steady_clock::now();
    lirn::Response resp = next(ctx);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    // Headers set after the handler returned still reach the client.
    ctx.headers.set("X-Response-Time-Us", std::to_string(micros));
    return resp;
  });

  // Prefix middleware runs after all global middleware, for paths that
  // begin with the prefix (a plain byte-prefix test: /admin also covers
  // /administrator). Not calling next() ends the chain.
  const char* token = std::getenv("ADMIN_TOKEN");
  const std::string expected = token != nullptr ? token : "";
  app.use("/admin", [expected](lirn::Context& ctx, lirn::Next next) {
    const auto given = ctx.request.header.get("X-Admin-Token");
    if (!given || !same_secret(*given, expected)) {
      ctx.status(401);
      return ctx.json("{\"error\": \"missing or wrong X-Admin-Token\"}");
    }
    return next(ctx);
  });

  app.get("/hello", [](lirn::Context& ctx) { return ctx.text("hello"); });
  app.get("/admin/stats", [](lirn::Context& ctx) { return ctx.json("{\"requests\": \"many\"}"); });

  app.listen(argc > 1 ? argv[1] : "8081");
  return 1;  // listen returns only when the server could not start
}
