/*
 * Checks how an application's registration calls spread routes over its two routers and what
 * lookups then find. A route is offered to the fast router first; one that it refuses, or any
 * route while use_fast_router is off, goes to the hybrid router. The tests ask each router
 * directly through match_route() and run the handler found, with no server involved. Handlers
 * answer with a fixed body, which tells the routes apart. Standard output is captured where the
 * warnings of registration are part of the result.
 */
#include "lirn/app.h"

#include <gtest/gtest.h>

#include <string>

namespace lirn {
namespace {

std::string answer_of(const std::optional<RouteMatch>& match) {
  if (!match) return "<none>";
  Context ctx;
  ctx.params = match->params;
  return match->handler->handle(ctx).body;
}

// The handler keeps its own copy of the body, as the argument is gone by the time a route is
// looked up.
HandlerFunc answering(std::string body) {
  return [body](Context& ctx) { return ctx.text(body); };
}

TEST(App, FreshApplicationHasNothing) {
  Lirn app = Lirn::new_();
  EXPECT_FALSE(app.not_found_handler.has_value());
  EXPECT_TRUE(app.use_fast_router);
  app.precompute_middleware_prefixes();
  EXPECT_FALSE(app.has_middleware);
  EXPECT_EQ(app.fast_router.match_route("GET", "/"), std::nullopt);
  EXPECT_EQ(app.hybrid_router.match_route("GET", "/"), std::nullopt);
}

TEST(App, EachMethodReachesItsOwnHandler) {
  Lirn app;
  app.get("/items/:id", answering("get"));
  app.post("/items/:id", answering("post"));
  app.put("/items/:id", answering("put"));
  app.delete_("/items/:id", answering("delete"));
  app.patch("/items/:id", answering("patch"));
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    std::string expected = method;
    // Turns capitals into the lower-case bodies used above: 'G' - 'A' + 'a' is 'g'.
    for (char& c : expected) c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(answer_of(app.fast_router.match_route(method, "/items/1")), expected) << method;
  }
  // A GET route does not match HEAD at the level of the router.
  EXPECT_EQ(answer_of(app.fast_router.match_route("HEAD", "/items/1")), "<none>");
}

TEST(App, RefusedPatternWarnsOnceAndGoesToTheHybridRouter) {
  Lirn app;
  testing::internal::CaptureStdout();
  app.get("/files/**", answering("files"));
  app.get("/ok/:id", answering("ok"));
  const std::string out = testing::internal::GetCapturedStdout();
  // The exact comparison also shows that /ok/:id, which the fast router takes, prints nothing.
  EXPECT_EQ(out,
            "[WARNING] FastRouter failed to add route /files/**, falling back to hybrid router\n");
  EXPECT_EQ(app.fast_router.match_route("GET", "/files/a/b"), std::nullopt);
  EXPECT_EQ(answer_of(app.hybrid_router.match_route("GET", "/files/a/b")), "files");
}

// A pattern neither router can compile is reported once, at registration,
// in the warning line's shape, and never matches.
TEST(App, PatternNoRouterCompilesIsReportedOnceAndNeverMatches) {
  Lirn app;
  testing::internal::CaptureStdout();
  app.get("/broken/**(", answering("broken"));
  app.get("/files/**", answering("files"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[WARNING] FastRouter failed to add route /broken/**(, falling back to hybrid router\n"
            "[WARNING] HybridRouter failed to add route /broken/**(, it will never match\n"
            "[WARNING] FastRouter failed to add route /files/**, falling back to hybrid router\n");
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(app.hybrid_router.match_route("GET", "/broken/x("), std::nullopt);
    EXPECT_EQ(answer_of(app.hybrid_router.match_route("GET", "/files/x")), "files");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "lookups report nothing";
  EXPECT_EQ(app.hybrid_router.compiled_pattern_count(), 1u);
  EXPECT_EQ(app.hybrid_router.dynamic_routes().size(), 1u);
}

// Paths come from clients: a very long one is still routed, but neither
// router's cache keeps it, so the caches stay small whatever is sent.
TEST(App, VeryLongPathsAreRoutedButNotCached) {
  Lirn app;
  app.get("/files/:name", answering("fast"));
  app.get("/blobs/**", answering("hybrid"));
  // Twice the limit, so the name alone is too long for a key.
  const std::string long_name(2 * ContextLRUCache::kMaxKeyLength, 'n');
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answer_of(app.fast_router.match_route("GET", "/files/" + long_name)), "fast");
    EXPECT_EQ(answer_of(app.hybrid_router.match_route("GET", "/blobs/" + long_name)), "hybrid");
  }
  EXPECT_EQ(app.fast_router.cache().size, 0);
  EXPECT_EQ(app.hybrid_router.cache().size, 0);
  EXPECT_EQ(answer_of(app.fast_router.match_route("GET", "/files/short")), "fast");
  EXPECT_EQ(app.fast_router.cache().size, 1) << "ordinary paths are still cached";
}

TEST(App, WithoutTheFastRouterEverythingGoesToTheHybridRouter) {
  Lirn app;
  // Has to be set before get(), as registration chooses the router.
  app.use_fast_router = false;
  app.get("/only/:id", answering("hybrid"));
  EXPECT_EQ(app.fast_router.match_route("GET", "/only/1"), std::nullopt);
  EXPECT_EQ(answer_of(app.hybrid_router.match_route("GET", "/only/1")), "hybrid");
}

TEST(App, LaterNotFoundHandlerWins) {
  Lirn app;
  app.not_found(answering("first"));
  app.not_found(answering("second"));
  Context ctx;
  // The optional is filled by the calls above; dereferencing an empty one would be undefined.
  const Response resp = (*app.not_found_handler)(ctx);
  EXPECT_EQ(resp.body, "second");
  EXPECT_EQ(resp.status_code, 200) << "a not-found handler that sets no status answers 200";
}

}  // namespace
}  // namespace lirn
