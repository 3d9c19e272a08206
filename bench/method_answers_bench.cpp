// What listen(settings) pays for the answers it makes when a request's
// method has no route for its path: HEAD by the GET route, OPTIONS with
// 204 and Allow, 405 with Allow, and the 404 of a path no method knows
// (which now asks every method's routes first). The fixture application,
// served as listen(settings) serves it, one request without a socket as in
// request_bench; a routed GET is measured too, to show it pays nothing.

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "fed_connection.h"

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

struct Server : lirn_bench::FedConnection {
  Server() {
    register_fixture_app(app);
    app.precompute_middleware_prefixes();
    storage.rules.service = true;  // as listen(settings) serves
    storage.rules.method_answers = true;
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

using lirn_bench::fixed_iterations;

BENCHMARK(BM_ServiceHealth)->Apply(fixed_iterations);
BENCHMARK(BM_ServiceHeadHealth)->Apply(fixed_iterations);
BENCHMARK(BM_ServiceOptionsUser)->Apply(fixed_iterations);
BENCHMARK(BM_ServiceMethodNotAllowed)->Apply(fixed_iterations);
BENCHMARK(BM_ServiceNotFound)->Apply(fixed_iterations);

}  // namespace

BENCHMARK_MAIN();
