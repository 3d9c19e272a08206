// One request end to end without a socket: bytes fed into a connection,
// parsed, routed, answered by an application shaped like fixture_server
// (global middleware that adds X-Middleware after the handler, the
// /api/health and /api/users/:id routes among its eighteen, a JSON not-found
// handler) and written into the response buffer. What is measured is all
// the framework adds between the read and the write system calls.

#include <benchmark/benchmark.h>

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
#include "lirn/intake.h"
#include "lirn/platform/connection.h"
#include "lirn/server_config.h"

// Heap allocations so far: each benchmark reports how many a request makes.
std::uint64_t allocations = 0;

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes free() after an inlined replacement new for a mismatch; the pair
// is malloc and free, so it is not one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using lirn::Context;

std::string param(const Context& ctx, std::string_view name) {
  return std::string(ctx.params.value_or(name, ""));
}

// The fixture application: the same middleware, routes, order and not-found handler.
void build_fixture_app(lirn::Lirn& app) {
  app.use([](Context& ctx, lirn::Next next) {
    lirn::Response resp = next(ctx);
    ctx.headers.set("X-Middleware", "applied");
    return resp;
  });
  app.get("/", [](Context& ctx) { return ctx.text("Hello World"); });
  app.get("/health", [](Context& ctx) { return ctx.text("OK"); });
  app.get("/api/health", [](Context& ctx) { return ctx.text("OK"); });
  app.get("/api/users", [](Context& ctx) { return ctx.json("{\"users\": []}"); });
  app.post("/api/users", [](Context& ctx) {
    ctx.status(201);
    return ctx.json("{\"created\": true}");
  });
  app.get("/api/users/:id",
          [](Context& ctx) { return ctx.json("{\"id\": \"" + param(ctx, "id") + "\"}"); });
  app.put("/api/users/:id", [](Context& ctx) {
    return ctx.json("{\"id\": \"" + param(ctx, "id") + "\", \"updated\": true}");
  });
  app.delete_("/api/users/:id", [](Context& ctx) {
    return ctx.json("{\"id\": \"" + param(ctx, "id") + "\", \"deleted\": true}");
  });
  app.patch("/api/users/:id", [](Context& ctx) {
    return ctx.json("{\"id\": \"" + param(ctx, "id") + "\", \"patched\": true}");
  });
  app.get("/api/users/:user_id/posts/:post_id", [](Context& ctx) {
    return ctx.json("{\"user_id\": \"" + param(ctx, "user_id") + "\", \"post_id\": \"" +
                    param(ctx, "post_id") + "\"}");
  });
  app.get("/api/categories/:category/items/:item", [](Context& ctx) {
    return ctx.json("{\"category\": \"" + param(ctx, "category") + "\", \"item\": \"" +
                    param(ctx, "item") + "\"}");
  });
  app.get("/api/search", [](Context& ctx) {
    const std::string q(ctx.query.value_or("q", ""));
    const std::string limit(ctx.query.value_or("limit", "10"));
    const std::string page(ctx.query.value_or("page", "1"));
    return ctx.json("{\"query\": \"" + q + "\", \"limit\": " + limit + ", \"page\": " + page + "}");
  });
  app.get("/api/json", [](Context& ctx) { return ctx.json("{\"message\": \"JSON response\"}"); });
  app.get("/api/html",
          [](Context& ctx) { return ctx.html("<html><body><h1>HTML Response</h1></body></html>"); });
  app.get("/api/created", [](Context& ctx) {
    ctx.status(201);
    return ctx.json("{\"created\": true}");
  });
  app.get("/api/custom-header", [](Context& ctx) {
    ctx.headers.set("X-Custom-Header", "custom-value");
    return ctx.text("OK");
  });
  app.get("/api/middleware-test", [](Context& ctx) { return ctx.text("middleware test"); });
  app.get("/api/middleware-order", [](Context& ctx) { return ctx.json("{\"order\": \"correct\"}"); });
  app.not_found([](Context& ctx) {
    ctx.status(404);
    return ctx.json("{\"error\": \"Not Found\", \"path\": \"" + ctx.path + "\"}");
  });
  app.precompute_middleware_prefixes();  // as listen() does
}

int dispatch(void* user_data, const lirn::platform::ParsedRequest& request,
             lirn::platform::ResponseBuffer& response) {
  return lirn::picoev_callback(static_cast<lirn::PicoevUserData*>(user_data), request, response);
}

// An application, its user data and one connection over regions of the
// sizes listen() configures.
struct Server {
  lirn::Lirn app;
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}};
  std::vector<char> request_region =
      std::vector<char>(static_cast<std::size_t>(user_data.config.max_read));
  std::vector<char> response_region =
      std::vector<char>(static_cast<std::size_t>(user_data.config.max_write));
  lirn::platform::Connection connection{request_region, response_region, dispatch, &user_data};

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
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}};
  const auto read_size = static_cast<std::size_t>(user_data.config.max_read);
  const auto write_size = static_cast<std::size_t>(user_data.config.max_write);
  std::vector<char> regions(count * (read_size + write_size));
  std::vector<std::unique_ptr<lirn::platform::Connection>> connections;
  for (std::size_t i = 0; i < count; ++i) {
    char* base = regions.data() + i * (read_size + write_size);
    connections.push_back(std::make_unique<lirn::platform::Connection>(
        std::span<char>(base, read_size), std::span<char>(base + read_size, write_size), dispatch,
        &user_data));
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
