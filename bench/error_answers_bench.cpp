// What the application's error and not-found answers cost when it asks for
// them: a not-found answer run through middleware, and a handler's throw
// answered by the error handler. Requests are fed to a connection and
// answered into its response buffer, as request_bench does; the bytes are
// checked once before anything is measured.

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "fed_connection.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "lirn/app.h"
#include "lirn/http1/connection.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/server_config.h"

namespace {

using lirn::Context;

// Thrown by the failing route: no message, so that the throw itself
// allocates only what the C++ runtime takes for any exception.
struct Refused {};

// An application as listen() serves it: a middleware that sets a request
// id before `next`, a route that answers, one that throws, an error handler
// and middleware for not-found answers.
struct Server : lirn_bench::FedConnection {
  Server() {
    app.use([](Context& ctx, lirn::Next next) {
      ctx.headers.set("X-Request-Id", "3f2a9c");
      return next(ctx);
    });
    app.get("/api/health", [](Context& ctx) { return ctx.text("OK"); });
    app.get("/api/refused", [](Context&) -> lirn::Response { throw Refused{}; });
    app.on_error([](Context& ctx, std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const Refused&) {
        ctx.status(403);
      } catch (...) {
      }
      return ctx.text("refused");
    });
    app.use_middleware_for_not_found();
    app.precompute_middleware_prefixes();
  }
};

std::string wrk_head(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n";
}

constexpr std::string_view kLines =
    "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n";

void answer(benchmark::State& state, std::string_view target, const std::string& expected) {
  Server server;
  const std::string head = wrk_head(target);
  server.connection.feed(head);
  const bool same = server.connection.pending_output() == expected;
  server.connection.written(server.connection.pending_output().size());
  if (!same) {
    state.SkipWithError("the answer bytes are not the expected ones");
    return;
  }
  const std::uint64_t before = allocations;
  for (auto _ : state) benchmark::DoNotOptimize(server.round_trip(head));
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/req"] =
      static_cast<double>(allocations - before) / static_cast<double>(state.iterations());
}

// The plain 404 inside the middleware (compare request_bench's BM_NotFound,
// the fixture's not-found handler without middleware).
void BM_NotFoundThroughMiddleware(benchmark::State& state) {
  answer(state, "/nonexistent",
         "HTTP/1.1 404 Not Found\r\nX-Request-Id: 3f2a9c\r\nContent-Type: text/plain\r\n" +
             std::string(kLines) + "Content-Length: 9\r\n\r\nNot Found");
}

// A throw answered by the error handler: the throw, the unwinding through
// the middleware, the rethrow that tells the type, the answer.
void BM_ErrorHandlerAnswersAThrow(benchmark::State& state) {
  answer(state, "/api/refused",
         "HTTP/1.1 403 Forbidden\r\nX-Request-Id: 3f2a9c\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n" +
             std::string(kLines) + "Content-Length: 7\r\n\r\nrefused");
}

// The same application's routed answer, for comparison: what installing
// the error handler and the not-found middleware leaves to a request that
// neither throws nor misses.
void BM_RoutedWithTheErrorHandlerInstalled(benchmark::State& state) {
  answer(state, "/api/health",
         "HTTP/1.1 200 OK\r\nX-Request-Id: 3f2a9c\r\nContent-Type: text/plain; charset=utf-8\r\n" +
             std::string(kLines) + "Content-Length: 2\r\n\r\nOK");
}

using lirn_bench::fixed_iterations;

BENCHMARK(BM_NotFoundThroughMiddleware)->Apply(fixed_iterations);
BENCHMARK(BM_ErrorHandlerAnswersAThrow)->Apply(fixed_iterations);
BENCHMARK(BM_RoutedWithTheErrorHandlerInstalled)->Apply(fixed_iterations);

}  // namespace

BENCHMARK_MAIN();
