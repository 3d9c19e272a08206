/*
 * Runs middleware chains whose closures write to one shared string, then compares the whole
 * string, so a wrong order, a missing call and an extra call all show up. The first tests hand a
 * vector straight to exec_middlewares_picoev with a start index. The later ones register
 * middleware on an app, and where prefixes are used they are precomputed before the list for a
 * path is looked up and run.
 */
#include "lirn/core/middleware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lirn/app.h"

namespace lirn {
namespace {

// Each middleware and the handler append a tag to a trace, so a test asserts
// the order in which the chain ran.
struct Trace {
  std::string text;
};

// The trace is captured by reference and must outlive the middleware; the tag is copied because
// the parameter ends with this call.
Middleware tagging(Trace& trace, std::string tag) {
  return [&trace, tag](Context& ctx, Next next) {
    trace.text += tag + ">";
    Response resp = next(ctx);
    trace.text += "<" + tag;
    return resp;
  };
}

ContextHandler tracing_handler(Trace& trace) {
  return ContextHandler("/x", [&trace](Context& ctx) {
    trace.text += "H";
    return ctx.text("handler");
  });
}

TEST(Middleware, RunsInOrderInwardAndReverseOutward) {
  Trace trace;
  std::vector<Middleware> chain = {tagging(trace, "A"), tagging(trace, "B")};
  ContextHandler handler = tracing_handler(trace);
  Context ctx;
  const Response resp = exec_middlewares_picoev(0, chain, ctx, handler);
  EXPECT_EQ(trace.text, "A>B>H<B<A");
  EXPECT_EQ(resp.body, "handler");
}

TEST(Middleware, ShortCircuitSkipsTheRest) {
  Trace trace;
  // Next is left unnamed and uncalled, so neither B nor the handler runs and this response is the
  // final one.
  std::vector<Middleware> chain = {[&trace](Context& ctx, Next) {
                                     trace.text += "stop";
                                     ctx.status(401);
                                     return ctx.text("denied");
                                   },
                                   tagging(trace, "B")};
  ContextHandler handler = tracing_handler(trace);
  Context ctx;
  const Response resp = exec_middlewares_picoev(0, chain, ctx, handler);
  EXPECT_EQ(trace.text, "stop");
  EXPECT_EQ(resp.body, "denied");
  EXPECT_EQ(resp.status_code, 401);
}

TEST(Middleware, CallingNextTwiceRunsTheRestTwice) {
  Trace trace;
  std::vector<Middleware> chain = {[](Context& ctx, Next next) {
                                     next(ctx);
                                     return next(ctx);
                                   },
                                   tagging(trace, "B")};
  ContextHandler handler = tracing_handler(trace);
  Context ctx;
  exec_middlewares_picoev(0, chain, ctx, handler);
  // Each next call yields "B>H<B"; the two runs join without a separator, hence "<BB>" in the
  // middle.
  EXPECT_EQ(trace.text, "B>H<BB>H<B");
}

TEST(Middleware, EmptyChainOrStartPastTheEndCallsTheHandler) {
  Trace trace;
  std::vector<Middleware> chain = {tagging(trace, "A")};
  ContextHandler handler = tracing_handler(trace);
  Context ctx;
  exec_middlewares_picoev(0, {}, ctx, handler);
  // Index 5 is past the single entry, so A is skipped and this call adds just the second H.
  exec_middlewares_picoev(5, chain, ctx, handler);
  EXPECT_EQ(trace.text, "HH");
}

// Which middleware apply to a path: global first, then prefixes shortest first,
// with a plain byte-prefix test.
TEST(MiddlewareSelection, GlobalFirstThenPrefixesByLength) {
  Trace trace;
  Lirn app;
  // Registered longest prefix first and global third, so registration order cannot produce the
  // expected traces.
  app.use("/api/users", tagging(trace, "users"));
  app.use("/api", tagging(trace, "api"));
  app.use(tagging(trace, "global"));
  app.use("/", tagging(trace, "root"));
  app.precompute_middleware_prefixes();
  ASSERT_TRUE(app.has_middleware);

  struct Case {
    const char* path;
    const char* expected;
  };
  // "/apiary" gets api because no slash is needed after the prefix; the empty path still gets
  // root, although "/" is longer than it.
  const Case cases[] = {
      {"/api/users/1", "global>root>api>users>H<users<api<root<global"},
      {"/apiary", "global>root>api>H<api<root<global"},
      {"/other", "global>root>H<root<global"},
      {"", "global>root>H<root<global"},
  };
  for (const Case& c : cases) {
    trace.text.clear();
    // The result is a reference that may point into scratch, so scratch has to live until the
    // chain has run.
    std::vector<Middleware> scratch;
    const auto& chain = get_middlewares_for_path_picoev_optimized(app, c.path, scratch);
    ContextHandler handler = tracing_handler(trace);
    Context ctx;
    exec_middlewares_picoev(0, chain, ctx, handler);
    EXPECT_EQ(trace.text, c.expected) << "path: " << c.path;
  }
}

TEST(MiddlewareSelection, WithoutPrefixesTheGlobalListItselfIsReturned) {
  Lirn app;
  Trace trace;
  app.use(tagging(trace, "A"));
  std::vector<Middleware> scratch;
  const auto& chain = get_middlewares_for_path_picoev_optimized(app, "/x", scratch);
  // Comparing addresses makes an equal copy fail too.
  EXPECT_EQ(&chain, &app.middlewares);
}

TEST(MiddlewareSelection, PrecomputeSetsTheFlag) {
  Lirn app;
  app.precompute_middleware_prefixes();
  EXPECT_FALSE(app.has_middleware);
  // Registration alone raises the flag, and the later precompute must not clear it.
  app.use([](Context& ctx, Next next) { return next(ctx); });
  EXPECT_TRUE(app.has_middleware);
  app.precompute_middleware_prefixes();
  EXPECT_TRUE(app.has_middleware);
}

}  // namespace
}  // namespace lirn
