// The server half of the integration harness: eighteen routes, one global
// middleware and a JSON not-found handler, served on port 9999.
//
// Built with LIRN_FIXTURE_APP_ONLY, the file provides only
// register_fixture_app(), so in-process tests and fuzz targets serve exactly
// this application without a socket.

#include <string>

#include "lirn/io/console.h"
#include "lirn/lirn.h"

namespace {

std::string param(const lirn::Context& ctx, std::string_view name) {
  return std::string(ctx.params.value_or(name, ""));
}

}  // namespace

// Registers the middleware, the routes and the not-found handler on `app`.
void register_fixture_app(lirn::Lirn& app) {
  // Adds its header on the way out, after the handler built its Response.
  app.use([](lirn::Context& ctx, lirn::Next next) {
    lirn::Response resp = next(ctx);
    ctx.headers.set("X-Middleware", "applied");
    return resp;
  });

  app.get("/", [](lirn::Context& ctx) { return ctx.text("Hello World"); });
  app.get("/health", [](lirn::Context& ctx) { return ctx.text("OK"); });
  app.get("/api/health", [](lirn::Context& ctx) { return ctx.text("OK"); });
  app.get("/api/users", [](lirn::Context& ctx) { return ctx.json("{\"users\": []}"); });
  app.post("/api/users", [](lirn::Context& ctx) {
    ctx.status(201);
    return ctx.json("{\"created\": true}");
  });
  app.get("/api/users/:id",
          [](lirn::Context& ctx) { return ctx.json("{\"id\": \"" + param(ctx, "id") + "\"}"); });
  app.put("/api/users/:id", [](lirn::Context& ctx) {
    return ctx.json("{\"id\": \"" + param(ctx, "id") + "\", \"updated\": true}");
  });
  app.delete_("/api/users/:id", [](lirn::Context& ctx) {
    return ctx.json("{\"id\": \"" + param(ctx, "id") + "\", \"deleted\": true}");
  });
  app.patch("/api/users/:id", [](lirn::Context& ctx) {
    return ctx.json("{\"id\": \"" + param(ctx, "id") + "\", \"patched\": true}");
  });
  app.get("/api/users/:user_id/posts/:post_id", [](lirn::Context& ctx) {
    return ctx.json("{\"user_id\": \"" + param(ctx, "user_id") + "\", \"post_id\": \"" +
                    param(ctx, "post_id") + "\"}");
  });
  app.get("/api/categories/:category/items/:item", [](lirn::Context& ctx) {
    return ctx.json("{\"category\": \"" + param(ctx, "category") + "\", \"item\": \"" +
                    param(ctx, "item") + "\"}");
  });
  app.get("/api/search", [](lirn::Context& ctx) {
    const std::string q(ctx.query.value_or("q", ""));
    const std::string limit(ctx.query.value_or("limit", "10"));
    const std::string page(ctx.query.value_or("page", "1"));
    return ctx.json("{\"query\": \"" + q + "\", \"limit\": " + limit + ", \"page\": " + page + "}");
  });
  app.get("/api/json",
          [](lirn::Context& ctx) { return ctx.json("{\"message\": \"JSON response\"}"); });
  app.get("/api/html", [](lirn::Context& ctx) {
    return ctx.html("<html><body><h1>HTML Response</h1></body></html>");
  });
  app.get("/api/created", [](lirn::Context& ctx) {
    ctx.status(201);
    return ctx.json("{\"created\": true}");
  });
  app.get("/api/custom-header", [](lirn::Context& ctx) {
    ctx.headers.set("X-Custom-Header", "custom-value");
    return ctx.text("OK");
  });
  app.get("/api/middleware-test", [](lirn::Context& ctx) { return ctx.text("middleware test"); });
  app.get("/api/middleware-order",
          [](lirn::Context& ctx) { return ctx.json("{\"order\": \"correct\"}"); });

  app.not_found([](lirn::Context& ctx) {
    ctx.status(404);
    return ctx.json("{\"error\": \"Not Found\", \"path\": \"" + ctx.path + "\"}");
  });
}

#ifndef LIRN_FIXTURE_APP_ONLY
int main() {
  lirn::Lirn app = lirn::Lirn::new_();
  register_fixture_app(app);
  // Written only when it can be at once: a console that nobody reads
  // (or whose reader has gone) must not stop the server from starting.
  lirn::io::console_line(lirn::io::ConsoleStream::out, "[test-server] Starting on port 9999...\n");
  app.listen(":9999");
  return 0;
}
#endif
