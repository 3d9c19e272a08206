// Route lookups on the fixture application's route table: every request
// pays for one, so a static hit and a cached dynamic hit must stay cheap and
// an uncached dynamic lookup must not cost much more than one expression run.

#include <benchmark/benchmark.h>

#include "allocation_counter.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "lirn/app.h"
#include "lirn/core/context.h"
#include "lirn/routing/fast_router.h"
#include "lirn/routing/hybrid_router.h"

void register_fixture_app(lirn::Lirn& app);

namespace {

std::shared_ptr<const lirn::IHandler> handler(const char* pattern) {
  return std::make_shared<const lirn::ContextHandler>(pattern,
                                                      [](lirn::Context& c) { return c.text("x"); });
}

// The fast router of the fixture application itself (tests/fixture_server.cpp),
// holding its eighteen routes in its registration order.
lirn::FastRouter fixture_fast_router() {
  lirn::Lirn app = lirn::Lirn::new_();
  register_fixture_app(app);
  return std::move(app.fast_router);
}

lirn::ContextHybridRouter wildcard_router() {
  lirn::ContextHybridRouter router;
  router.add_route("GET", handler("/static/*"));
  router.add_route("GET", handler("/files/**"));
  return router;
}

// Writes prefix + n into `buffer` and returns the view: a path never seen
// before, built without allocating.
std::string_view numbered(std::string& buffer, std::string_view prefix, std::uint64_t n) {
  buffer.assign(prefix);
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  buffer.append(digits, end);
  return buffer;
}

void fast_lookup(benchmark::State& state, std::string_view method, std::string_view path) {
  lirn::FastRouter router = fixture_fast_router();
  if (!router.match_route(method, path)) state.SkipWithError("no route");
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    auto match = router.match_route(method, path);
    benchmark::DoNotOptimize(match);
  }
  report_allocations(state, before);
  state.counters["cached"] = router.cache().size;
}
BENCHMARK_CAPTURE(fast_lookup, static_hit, std::string_view("GET"),
                  std::string_view("/api/health"));
BENCHMARK_CAPTURE(fast_lookup, dynamic_cached_1_param, std::string_view("GET"),
                  std::string_view("/api/users/42"));
BENCHMARK_CAPTURE(fast_lookup, dynamic_cached_2_params, std::string_view("GET"),
                  std::string_view("/api/users/42/posts/7"));

// What the intake asks: the match itself, no copy of it.
void fast_find(benchmark::State& state, std::string_view method, std::string_view path) {
  lirn::FastRouter router = fixture_fast_router();
  if (router.find_route(method, path) == nullptr) state.SkipWithError("no route");
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    const lirn::RouteMatch* match = router.find_route(method, path);
    benchmark::DoNotOptimize(match);
  }
  report_allocations(state, before);
  state.counters["cached"] = router.cache().size;
}
BENCHMARK_CAPTURE(fast_find, static_hit, std::string_view("GET"), std::string_view("/api/health"));
BENCHMARK_CAPTURE(fast_find, dynamic_cached_1_param, std::string_view("GET"),
                  std::string_view("/api/users/42"));

void fast_miss(benchmark::State& state) {
  lirn::FastRouter router = fixture_fast_router();
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    auto match = router.match_route("GET", "/nonexistent/path/here");
    benchmark::DoNotOptimize(match);
  }
  report_allocations(state, before);
  state.counters["cached"] = router.cache().size;
}
BENCHMARK(fast_miss);

// Fresh ids every iteration: the cache never answers, and once full every
// stored hit evicts the least recently used entry.
void fast_dynamic_uncached(benchmark::State& state, std::string_view prefix,
                           std::string_view suffix) {
  lirn::FastRouter router = fixture_fast_router();
  std::string path;
  std::uint64_t id = 0;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    numbered(path, prefix, ++id);
    path.append(suffix);
    auto match = router.match_route("GET", path);
    benchmark::DoNotOptimize(match);
  }
  report_allocations(state, before);
  state.counters["cached"] = router.cache().size;
}
BENCHMARK_CAPTURE(fast_dynamic_uncached, users_id, std::string_view("/api/users/"),
                  std::string_view(""));
BENCHMARK_CAPTURE(fast_dynamic_uncached, posts_2_params, std::string_view("/api/users/"),
                  std::string_view("/posts/7"));

void hybrid_wildcard_cached(benchmark::State& state) {
  lirn::ContextHybridRouter router = wildcard_router();
  if (!router.match_route("GET", "/static/js/app.js")) state.SkipWithError("no route");
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    auto match = router.match_route("GET", "/static/js/app.js");
    benchmark::DoNotOptimize(match);
  }
  report_allocations(state, before);
}
BENCHMARK(hybrid_wildcard_cached);

void hybrid_wildcard_uncached(benchmark::State& state) {
  lirn::ContextHybridRouter router = wildcard_router();
  std::string path;
  std::uint64_t id = 0;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    auto match = router.match_route("GET", numbered(path, "/files/a/", ++id));
    benchmark::DoNotOptimize(match);
  }
  report_allocations(state, before);
}
BENCHMARK(hybrid_wildcard_uncached);

// What a request for an unknown path costs: both routers, in the order the
// intake asks them.
void miss_through_both_routers(benchmark::State& state) {
  lirn::FastRouter fast = fixture_fast_router();
  lirn::ContextHybridRouter hybrid = wildcard_router();
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    auto match = fast.match_route("GET", "/nonexistent/path/here");
    if (!match) match = hybrid.match_route("GET", "/nonexistent/path/here");
    benchmark::DoNotOptimize(match);
  }
  report_allocations(state, before);
}
BENCHMARK(miss_through_both_routers);

}  // namespace

BENCHMARK_MAIN();
