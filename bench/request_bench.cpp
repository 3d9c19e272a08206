// One request end to end without a socket: bytes fed into a connection,
// parsed, routed, answered by the fixture application (tests/fixture_server.cpp
// built with LIRN_FIXTURE_APP_ONLY) and written into the response buffer. What is measured is all
// the framework adds between the read and the write system calls.

#include <benchmark/benchmark.h>

#include "allocation_counter.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/app.h"
#include "lirn/server/intake.h"
#include "lirn/platform/connection.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/server_config.h"

void register_fixture_app(lirn::Lirn& app);


namespace {

using lirn::Context;

// The fixture application itself, from tests/fixture_server.cpp, prepared as listen() does.
void build_fixture_app(lirn::Lirn& app) {
  register_fixture_app(app);
  app.precompute_middleware_prefixes();
}

int dispatch(void* user_data, const lirn::platform::ParsedRequest& request,
             lirn::platform::ResponseBuffer& response) {
  return lirn::picoev_callback(static_cast<lirn::PicoevUserData*>(user_data), request, response);
}

// An application, its user data and request storage, and one connection
// over regions of the sizes listen() configures, as listen() serves them.
struct Server {
  lirn::Lirn app;
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  std::vector<char> request_region =
      std::vector<char>(static_cast<std::size_t>(user_data.config.max_read));
  std::vector<char> response_region =
      std::vector<char>(static_cast<std::size_t>(user_data.config.max_write));
  lirn::platform::Connection connection{request_region, response_region, dispatch, &user_data,
                                        lirn::platform::kMaxHeaderLines, &storage.parse};

  Server() { build_fixture_app(app); }

  // Feeds `bytes` and takes all the output, as a socket that never blocks
  // would; returns the number of output bytes.
  std::size_t round_trip(std::string_view bytes) {
    connection.feed(bytes);
    const std::string_view out = connection.pending_output();
    benchmark::DoNotOptimize(out.data());
    const std::size_t n = out.size();
    connection.written(n);
    return n;
  }
};

// What wrk sends: the smallest head a load test produces.
std::string wrk_head(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n";
}

constexpr std::string_view kKeepAliveLines =
    "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n";

std::string answer(std::string_view status_and_extra, std::string_view content_type,
                   std::string_view body) {
  return std::string(status_and_extra) + "Content-Type: " + std::string(content_type) + "\r\n" +
         std::string(kKeepAliveLines) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

const std::string kHealthAnswer = answer("HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n",
                                         "text/plain; charset=utf-8", "OK");

// Checks the bytes once, so that a fast wrong answer is never measured.
bool answers_with(benchmark::State& state, Server& server, std::string_view request,
                  std::string_view expected) {
  server.connection.feed(request);
  const bool same = server.connection.pending_output() == expected;
  server.connection.written(server.connection.pending_output().size());
  if (!same) state.SkipWithError("the answer bytes differ from fixture_server's");
  return same;
}

void report(benchmark::State& state, std::uint64_t allocations_before, std::size_t per_iteration) {
  const double requests = static_cast<double>(state.iterations() * per_iteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(requests));
  state.counters["allocs/req"] =
      requests > 0 ? static_cast<double>(allocations - allocations_before) / requests : 0;
}

// The same request again and again, `batch` of them in every feed.
void fixed_request(benchmark::State& state, std::string_view head, std::string_view expected,
                   std::size_t batch) {
  Server server;
  if (!answers_with(state, server, head, expected)) return;
  std::string bytes;
  for (std::size_t i = 0; i < batch; ++i) bytes.append(head);
  const std::uint64_t before = allocations;
  for (auto _ : state) benchmark::DoNotOptimize(server.round_trip(bytes));
  report(state, before, batch);
}

void BM_Health(benchmark::State& state) {
  fixed_request(state, wrk_head("/api/health"), kHealthAnswer, 1);
}

void BM_HealthPipelined16(benchmark::State& state) {
  fixed_request(state, wrk_head("/api/health"), kHealthAnswer, 16);
}

// Requests spread over many connections, as under load: each has its own
// request and response regions, so less of what a request touches is still
// in the nearest caches when its connection comes round again.
void BM_HealthManyConnections(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  lirn::Lirn app;
  build_fixture_app(app);
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  const auto read_size = static_cast<std::size_t>(user_data.config.max_read);
  const auto write_size = static_cast<std::size_t>(user_data.config.max_write);
  std::vector<char> regions(count * (read_size + write_size));
  std::vector<std::unique_ptr<lirn::platform::Connection>> connections;
  for (std::size_t i = 0; i < count; ++i) {
    char* base = regions.data() + i * (read_size + write_size);
    connections.push_back(std::make_unique<lirn::platform::Connection>(
        std::span<char>(base, read_size), std::span<char>(base + read_size, write_size), dispatch,
        &user_data, lirn::platform::kMaxHeaderLines, &storage.parse));
  }
  const std::string head = wrk_head("/api/health");
  std::size_t next = 0;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    lirn::platform::Connection& connection = *connections[next];
    next = next + 1 == count ? 0 : next + 1;
    connection.feed(head);
    const std::string_view out = connection.pending_output();
    benchmark::DoNotOptimize(out.data());
    connection.written(out.size());
  }
  report(state, before, 1);
}

// A head as a browser sends it: more header lines, longer values.
void BM_HealthBrowserHead(benchmark::State& state) {
  constexpr std::string_view kBrowserHead =
      "GET /api/health HTTP/1.1\r\n"
      "Host: 127.0.0.1:9999\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Connection: keep-alive\r\n"
      "\r\n";
  fixed_request(state, kBrowserHead, kHealthAnswer, 1);
}

void BM_NotFound(benchmark::State& state) {
  const std::string expected =
      answer("HTTP/1.1 404 Not Found\r\n", "application/json; charset=utf-8",
             "{\"error\": \"Not Found\", \"path\": \"/nonexistent\"}");
  fixed_request(state, wrk_head("/nonexistent"), expected, 1);
}

// A cached dynamic hit: the same id every time.
void BM_UserSameId(benchmark::State& state) {
  const std::string expected = answer("HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n",
                                      "application/json; charset=utf-8", "{\"id\": \"42\"}");
  fixed_request(state, wrk_head("/api/users/42"), expected, 1);
}

// A fresh id every time: the route cache never answers, and once full every
// stored hit evicts the least recently used entry.
void BM_UserFreshId(benchmark::State& state) {
  Server server;
  const std::string expected = answer("HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n",
                                      "application/json; charset=utf-8", "{\"id\": \"1\"}");
  if (!answers_with(state, server, wrk_head("/api/users/1"), expected)) return;
  constexpr std::string_view kPrefix = "GET /api/users/";
  constexpr std::string_view kRest = " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n";
  std::string head;
  head.reserve(128);
  std::uint64_t id = 1000000;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    head.assign(kPrefix);
    char digits[24];
    head.append(digits, std::to_chars(digits, digits + sizeof digits, ++id).ptr);
    head.append(kRest);
    benchmark::DoNotOptimize(server.round_trip(head));
  }
  report(state, before, 1);
}

BENCHMARK(BM_Health);
BENCHMARK(BM_HealthPipelined16);
BENCHMARK(BM_HealthManyConnections)->Arg(64)->Arg(256);
BENCHMARK(BM_HealthBrowserHead);
BENCHMARK(BM_UserSameId);
BENCHMARK(BM_UserFreshId);
BENCHMARK(BM_NotFound);

}  // namespace

BENCHMARK_MAIN();
