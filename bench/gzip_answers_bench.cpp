// What compression costs listen(settings), one request at a time without a
// socket as in request_bench: a short answer with compression off and on
// (on, it pays for the test of its size, and nothing else), and a 100 KB
// JSON answer to a client without Accept-Encoding and, gzip-coded at level
// 6, to one with it. allocs/req counts what the large answers take besides
// (the handler's copy of the body, the answer's blocks): a gzip-coded one
// takes no more than the identity one, as the loop's deflate stream and
// output buffer are reused.
//
//   BENCH=gzip_answers_bench bench/instructions.sh BUILD_DIR BM_ShortOff BM_ShortOn ...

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
#include "lirn/server/server_settings.h"

namespace {

std::string make_json() {
  std::string json = "[";
  for (int i = 0; json.size() < 100 * 1000; ++i) {
    json += "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(i * 7919 % 1000) +
            "\",\"active\":" + (i % 3 == 0 ? "true" : "false") +
            ",\"score\":" + std::to_string(i * 31 % 977) + "},";
  }
  json.back() = ']';
  return json;
}

const std::string kJson = make_json();

struct Server : lirn_bench::FedConnection {
  explicit Server(bool compression) {
    app.get("/short", [](lirn::Context& ctx) { return ctx.text("OK"); });
    app.get("/json", [](lirn::Context& ctx) { return ctx.json(kJson); });
    app.precompute_middleware_prefixes();
    // As listen(settings) serves with ServerSettings' defaults.
    const lirn::ServerSettings settings;
    lirn::HttpRules rules;
    rules.service = true;
    rules.idle_timeout_secs = settings.idle_timeout_secs;
    rules.compression.on = compression;
    rules.compression.level = settings.compress_level;
    rules.compression.min_bytes = static_cast<std::size_t>(settings.compress_min_bytes);
    rules.compression.types = settings.compress_types;
    storage.follow(rules);
  }

  std::size_t round_trip(std::string_view bytes) {
    connection.feed(bytes);
    std::size_t n = 0;
    // A large answer leaves in several pieces.
    for (std::string_view out = connection.pending_output(); !out.empty();
         out = connection.pending_output()) {
      benchmark::DoNotOptimize(out.data());
      n += out.size();
      connection.written(out.size());
    }
    return n;
  }
};

// The same request again and again; its answer's head is checked once.
void fixed_request(benchmark::State& state, bool compression, std::string_view target,
                   std::string_view accept_encoding, std::string_view expected) {
  Server server(compression);
  std::string head = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!accept_encoding.empty()) head += "Accept-Encoding: " + std::string(accept_encoding) + "\r\n";
  head += "\r\n";
  server.connection.feed(head);
  const std::string_view first = server.connection.pending_output();
  const bool right =
      first.starts_with("HTTP/1.1 200 OK\r\n") && first.find(expected) < first.find("\r\n\r\n") + 2;
  if (!right) {
    state.SkipWithError("the answer is not the one expected");
    return;
  }
  server.round_trip("");
  std::size_t bytes = 0;
  const std::uint64_t before = allocations;
  for (auto _ : state) bytes = server.round_trip(head);
  const double requests = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes/answer"] = static_cast<double>(bytes);
  state.counters["allocs/req"] =
      requests > 0 ? static_cast<double>(allocations - before) / requests : 0;
}

void BM_ShortOff(benchmark::State& state) {
  fixed_request(state, false, "/short", "gzip", "Content-Length: 2\r\n");
}
void BM_ShortOn(benchmark::State& state) {
  fixed_request(state, true, "/short", "gzip", "Content-Length: 2\r\n");
}
void BM_JsonIdentity(benchmark::State& state) {
  fixed_request(state, true, "/json", "", "Vary: Accept-Encoding\r\n");
}
void BM_JsonGzip(benchmark::State& state) {
  fixed_request(state, true, "/json", "gzip, deflate, br", "Content-Encoding: gzip\r\n");
}

using lirn_bench::fixed_iterations;

BENCHMARK(BM_ShortOff)->Apply(fixed_iterations);
BENCHMARK(BM_ShortOn)->Apply(fixed_iterations);
BENCHMARK(BM_JsonIdentity)->Apply(fixed_iterations);
BENCHMARK(BM_JsonGzip)->Apply(fixed_iterations);

}  // namespace

BENCHMARK_MAIN();
