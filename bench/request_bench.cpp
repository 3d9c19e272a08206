// One request end to end without a socket: bytes fed into a connection,
// parsed, routed, answered by the fixture application (tests/fixture_server.cpp
// built with LIRN_FIXTURE_APP_ONLY) and written into the response buffer. What is measured is all
// the framework adds between the read and the write system calls.

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "fed_connection.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/app.h"
#include "lirn/http1/body_budget.h"
#include "lirn/http1/connection.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/route_body_limit.h"
#include "lirn/server/server_config.h"
#include "lirn/server/server_settings.h"

void register_fixture_app(lirn::Lirn& app);

namespace {

using lirn::Context;

// The fixture application itself, from tests/fixture_server.cpp, prepared as listen() does.
void build_fixture_app(lirn::Lirn& app) {
  register_fixture_app(app);
  app.precompute_middleware_prefixes();
}

// The fixture application on a fed connection, as listen() serves it;
// `service`: as listen(ServerSettings) serves it, with Date, its loop's
// clock standing still (the text is made once, as it is once a second).
struct Server : lirn_bench::FedConnection {
  std::int64_t loop_clock_ms = 0;

  explicit Server(bool service = false) {
    build_fixture_app(app);
    if (service) {
      lirn::HttpRules rules;
      rules.service = true;
      rules.idle_timeout_secs = lirn::ServerSettings{}.idle_timeout_secs;
      rules.date = true;
      storage.follow(rules);
      storage.date.follow(&loop_clock_ms);
    }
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

const std::string kHealthAnswer =
    answer("HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n", "text/plain; charset=utf-8", "OK");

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

// As fixed_request(), served as listen(ServerSettings) serves: the answer
// is `status_line`, the Date line, then `rest`.
void service_request(benchmark::State& state, std::string_view head, std::string_view status_line,
                     std::string_view rest) {
  Server server(true);
  const std::string expected =
      std::string(status_line) + std::string(server.storage.date.line()) + std::string(rest);
  if (!answers_with(state, server, head, expected)) return;
  const std::uint64_t before = allocations;
  for (auto _ : state) benchmark::DoNotOptimize(server.round_trip(head));
  report(state, before, 1);
}

constexpr std::string_view kServiceKeepAliveLines =
    "Connection: keep-alive\r\nKeep-Alive: timeout=120\r\n";

void BM_HealthService(benchmark::State& state) {
  service_request(state, wrk_head("/api/health"), "HTTP/1.1 200 OK\r\n",
                  "X-Middleware: applied\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                      std::string(kServiceKeepAliveLines) + "Content-Length: 2\r\n\r\nOK");
}

void BM_NotFoundService(benchmark::State& state) {
  constexpr std::string_view kBody = "{\"error\": \"Not Found\", \"path\": \"/nonexistent\"}";
  service_request(
      state, wrk_head("/nonexistent"), "HTTP/1.1 404 Not Found\r\n",
      "Content-Type: application/json; charset=utf-8\r\n" + std::string(kServiceKeepAliveLines) +
          "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody));
}

void BM_Health(benchmark::State& state) {
  fixed_request(state, wrk_head("/api/health"), kHealthAnswer, 1);
}

void BM_HealthPipelined16(benchmark::State& state) {
  fixed_request(state, wrk_head("/api/health"), kHealthAnswer, 16);
}

// Requests spread over many connections, as under load: each connection's
// own state is touched in turn, while the memory for its request and answer
// is lent by pools shared by all of them.
void BM_HealthManyConnections(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  lirn::Lirn app;
  build_fixture_app(app);
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  lirn::io::BufferPool request_blocks{static_cast<std::size_t>(user_data.config.max_read)};
  lirn::io::BufferPool answer_blocks{static_cast<std::size_t>(user_data.config.max_write)};
  std::vector<std::unique_ptr<lirn::http1::Connection>> connections;
  for (std::size_t i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<lirn::http1::Connection>(
        request_blocks, answer_blocks, lirn::dispatch_request, &user_data,
        lirn::http1::kMaxHeaderLines, &storage.parse));
  }
  const std::string head = wrk_head("/api/health");
  std::size_t next = 0;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    lirn::http1::Connection& connection = *connections[next];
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
  const auto next_head = [&] {
    head.assign(kPrefix);
    char digits[24];
    head.append(digits, std::to_chars(digits, digits + sizeof digits, ++id).ptr);
    head.append(kRest);
    return std::string_view(head);
  };
  // Fill the cache first, so that every timed request is the steady state
  // of a long-running server: a miss, an eviction and an insertion.
  for (std::int32_t i = 0; i < lirn::FastRouter::kCacheCapacity; ++i)
    server.round_trip(next_head());
  const std::uint64_t before = allocations;
  for (auto _ : state) benchmark::DoNotOptimize(server.round_trip(next_head()));
  report(state, before, 1);
}

// A POST /api/users with a 16 KiB JSON body: head and body are larger than
// the request region, so each request moves to memory taken for it (from
// the loop's body budget, as listen() sets it up) and gives it back once
// answered. The bytes go in as reads of at most what read_space() offers,
// which is what one recv() per readiness hands the connection.
struct BodyServer {
  // With `route_limit`, every head with a body is looked up for its
  // route's limit, as listen(settings) does once a route has one of its own.
  explicit BodyServer(lirn::http1::BodyLimitCallback route_limit = nullptr)
      : route_limit(route_limit) {
    build_fixture_app(app);
  }

  lirn::http1::BodyLimitCallback route_limit;
  lirn::Lirn app;
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  lirn::http1::BodyBudget budget{static_cast<std::size_t>(user_data.config.max_bodies_total)};
  lirn::io::BufferPool request_blocks{static_cast<std::size_t>(user_data.config.max_read)};
  lirn::io::BufferPool answer_blocks{static_cast<std::size_t>(user_data.config.max_write)};
  lirn::http1::Connection connection{
      request_blocks,
      answer_blocks,
      lirn::dispatch_request,
      &user_data,
      lirn::http1::kMaxHeaderLines,
      &storage.parse,
      lirn::http1::BodyLimits{.max_body = static_cast<std::size_t>(user_data.config.max_body),
                              .budget = &budget,
                              .route_limit = route_limit}};

  // Feeds all of `bytes`, read after read; false when the connection stopped
  // taking input before the end.
  bool feed_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = connection.feed(bytes);
      if (n == 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  // feed_all(), then takes all the output; returns the number of output bytes.
  std::size_t round_trip(std::string_view bytes) {
    if (!feed_all(bytes)) return 0;
    const std::string_view out = connection.pending_output();
    benchmark::DoNotOptimize(out.data());
    const std::size_t n = out.size();
    connection.written(n);
    return n;
  }
};

// A JSON document of user records, exactly `size` bytes.
std::string json_body(std::size_t size) {
  std::string records;
  for (int i = 1;; ++i) {
    char record[128];
    const int n = std::snprintf(record, sizeof record,
                                "{\"id\": %d, \"name\": \"user %06d\", \"email\": "
                                "\"user%06d@example.com\", \"active\": true}",
                                i, i, i);
    if (records.size() + static_cast<std::size_t>(n) + 2 > size - 64) break;
    if (!records.empty()) records.append(", ");
    records.append(record, static_cast<std::size_t>(n));
  }
  std::string body = "{\"users\": [" + records + "], \"note\": \"";
  body.append(size - body.size() - 2, 'x');
  body.append("\"}");
  return body;
}

constexpr std::size_t kPostBodySize = 16 * 1024;

std::string post_head(std::string_view framing) {
  return "POST /api/users HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n"
         "Content-Type: application/json\r\n" +
         std::string(framing) + "\r\n\r\n";
}

// The body in chunks of `chunk` bytes (the last one may be shorter), then
// the last chunk and no trailer.
std::string chunked(std::string_view body, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view part = body.substr(at, chunk);
    char size_line[24];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
    out.append(size_line, static_cast<std::size_t>(n));
    out.append(part);
    out.append("\r\n");
  }
  out.append("0\r\n\r\n");
  return out;
}

// Bodies that differ from one request to the next, as clients' bodies do
// (the first record's id changes), unless `same_body`: then every request
// is the same bytes, as wrk sends them in bench/load.sh.
void post_request(benchmark::State& state, std::string request, bool same_body,
                  bool route_limits = false) {
  BodyServer server(route_limits ? lirn::route_body_limit : nullptr);
  if (route_limits) {
    // A route of its own limit elsewhere: POST /api/users is looked up at
    // its head and keeps the server's limit.
    server.app.post(
        "/api/uploads", [](lirn::Context& ctx) { return ctx.no_content(); },
        lirn::RouteOptions{.max_body = 50 << 20});
  }
  const std::string expected = answer("HTTP/1.1 201 Created\r\nX-Middleware: applied\r\n",
                                      "application/json; charset=utf-8", "{\"created\": true}");
  // Checked twice, the second request after the first one's large input was
  // given back: the same answer, nothing of the request left over and the
  // budget whole again.
  for (int i = 0; i < 2; ++i) {
    const bool same = server.feed_all(request) && server.connection.pending_output() == expected;
    server.connection.written(server.connection.pending_output().size());
    if (!same || !server.connection.idle() || server.budget.used() != 0) {
      state.SkipWithError("the answer bytes differ from fixture_server's");
      return;
    }
  }
  const std::size_t id_digit = request.find("{\"id\": ") + 7;
  unsigned next_id = 0;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    if (!same_body) request[id_digit] = static_cast<char>('1' + next_id++ % 9);
    benchmark::DoNotOptimize(server.round_trip(request));
  }
  report(state, before, 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}

void BM_Post16KiBLength(benchmark::State& state) {
  const std::string body = json_body(kPostBodySize);
  post_request(state, post_head("Content-Length: " + std::to_string(body.size())) + body, false);
}

// BM_Post16KiBLength in an application with a route of its own body
// limit: the difference is the route lookup at the head.
void BM_Post16KiBLengthRouteLimits(benchmark::State& state) {
  const std::string body = json_body(kPostBodySize);
  post_request(state, post_head("Content-Length: " + std::to_string(body.size())) + body, false,
               true);
}

void BM_Post16KiBLengthSameBody(benchmark::State& state) {
  const std::string body = json_body(kPostBodySize);
  post_request(state, post_head("Content-Length: " + std::to_string(body.size())) + body, true);
}

// Chunks of state.range(0) bytes.
void BM_Post16KiBChunked(benchmark::State& state) {
  const std::string body = json_body(kPostBodySize);
  post_request(state,
               post_head("Transfer-Encoding: chunked") +
                   chunked(body, static_cast<std::size_t>(state.range(0))),
               false);
}

using lirn_bench::fixed_iterations;

BENCHMARK(BM_Health)->Apply(fixed_iterations);
BENCHMARK(BM_HealthPipelined16)->Apply(fixed_iterations);
BENCHMARK(BM_HealthService)->Apply(fixed_iterations);
BENCHMARK(BM_NotFoundService)->Apply(fixed_iterations);
BENCHMARK(BM_HealthManyConnections)->Arg(64)->Arg(256)->Apply(fixed_iterations);
BENCHMARK(BM_HealthBrowserHead)->Apply(fixed_iterations);
BENCHMARK(BM_UserSameId)->Apply(fixed_iterations);
BENCHMARK(BM_UserFreshId)->Apply(fixed_iterations);
BENCHMARK(BM_NotFound)->Apply(fixed_iterations);
BENCHMARK(BM_Post16KiBLength)->Apply(fixed_iterations);
BENCHMARK(BM_Post16KiBLengthRouteLimits)->Apply(fixed_iterations);
BENCHMARK(BM_Post16KiBLengthSameBody)->Apply(fixed_iterations);
BENCHMARK(BM_Post16KiBChunked)->Arg(4096)->Arg(1024)->Apply(fixed_iterations);

}  // namespace

BENCHMARK_MAIN();
