// What listen(settings) pays for the answers it makes when a request's
// method has no route for its path: HEAD by the GET route, OPTIONS with
// 204 and Allow, 405 with Allow, and the 404 of a path no method knows
// (which now asks every method's routes first). The fixture application,
// served as listen(settings) serves it, one request without a socket as in
// request_bench; a routed GET is measured too, to show it pays nothing.

#include <benchmark/benchmark.h>

#include "allocation_counter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lirn/app.h"
#include "lirn/http1/connection.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/server_config.h"

void register_fixture_app(lirn::Lirn& app);

namespace {

struct Server {
  lirn::Lirn app;
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  lirn::io::BufferPool request_blocks{static_cast<std::size_t>(user_data.config.max_read)};
  lirn::io::BufferPool answer_blocks{static_cast<std::size_t>(user_data.config.max_write)};
  lirn::http1::Connection connection{request_blocks,
                                     answer_blocks,
                                     lirn::dispatch_request,
                                     &user_data,
                                     lirn::http1::kMaxHeaderLines,
                                     &storage.parse};

  Server() {
    register_fixture_app(app);
    app.precompute_middleware_prefixes();
    storage.rules.service = true;  // as listen(settings) serves
    storage.rules.method_answers = true;
  }

  std::size_t round_trip(std::string_view bytes) {
    connection.feed(bytes);
    const std::string_view out = connection.pending_output();
    benchmark::DoNotOptimize(out.data());
    const std::size_t n = out.size();
    connection.written(n);
    return n;
  }
};

// The same request again and again; its answer's first line is checked once.
void fixed_request(benchmark::State& state, std::string_view method, std::string_view target,
                   std::string_view status_line) {
  Server server;
  const std::string head =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n";
  server.connection.feed(head);
  const bool right = server.connection.pending_output().starts_with(status_line);
  server.connection.written(server.connection.pending_output().size());
  if (!right) {
    state.SkipWithError("the answer is not the one expected");
    return;
  }
  const std::uint64_t before = allocations;
  for (auto _ : state) benchmark::DoNotOptimize(server.round_trip(head));
  const double requests = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/req"] =
      requests > 0 ? static_cast<double>(allocations - before) / requests : 0;
}

void BM_ServiceHealth(benchmark::State& state) {
  fixed_request(state, "GET", "/api/health", "HTTP/1.1 200 OK\r\n");
}
void BM_ServiceHeadHealth(benchmark::State& state) {
  fixed_request(state, "HEAD", "/api/health", "HTTP/1.1 200 OK\r\n");
}
void BM_ServiceOptionsUser(benchmark::State& state) {
  fixed_request(state, "OPTIONS", "/api/users/42", "HTTP/1.1 204 No Content\r\n");
}
void BM_ServiceMethodNotAllowed(benchmark::State& state) {
  fixed_request(state, "POST", "/api/health", "HTTP/1.1 405 Method Not Allowed\r\n");
}
void BM_ServiceNotFound(benchmark::State& state) {
  fixed_request(state, "GET", "/nonexistent", "HTTP/1.1 404 Not Found\r\n");
}

// LIRN_BENCH_ITERATIONS=N runs every benchmark exactly N times (see
// bench/instructions.sh, which counts these with BENCH=method_answers_bench).
void fixed_iterations(benchmark::internal::Benchmark* b) {
  const char* text = std::getenv("LIRN_BENCH_ITERATIONS");
  if (text == nullptr) return;
  const long long n = std::atoll(text);
  if (n > 0) b->Iterations(static_cast<benchmark::IterationCount>(n));
}

BENCHMARK(BM_ServiceHealth)->Apply(fixed_iterations);
BENCHMARK(BM_ServiceHeadHealth)->Apply(fixed_iterations);
BENCHMARK(BM_ServiceOptionsUser)->Apply(fixed_iterations);
BENCHMARK(BM_ServiceMethodNotAllowed)->Apply(fixed_iterations);
BENCHMARK(BM_ServiceNotFound)->Apply(fixed_iterations);

}  // namespace

BENCHMARK_MAIN();
