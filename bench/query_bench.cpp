// Splitting a request target into routing path and query map: runs on
// every request, so the common no-query case must stay nearly free.

#include <benchmark/benchmark.h>

#include <string_view>

#include "lirn/server/request_target.h"

namespace {

void split(benchmark::State& state, std::string_view target) {
  for (auto _ : state) {
    lirn::PathAndQuery result = lirn::parse_path_and_query(target);
    benchmark::DoNotOptimize(result);
  }
  state.counters["query_pairs"] =
      static_cast<double>(lirn::parse_path_and_query(target).query.size());
}

BENCHMARK_CAPTURE(split, no_query, std::string_view("/api/health"));
BENCHMARK_CAPTURE(split, search_3_pairs, std::string_view("/api/search?q=hello&limit=10&page=1"));
BENCHMARK_CAPTURE(split, repeated_and_empty,
                  std::string_view("/api/search?q=a&q=b&flag&=skipped&limit=&page=2"));
// Values longer than the small-string buffer, so every pair allocates.
BENCHMARK_CAPTURE(
    split, long_values_8_pairs,
    std::string_view("/api/items?category=electronics-and-computers&sort=price-descending"
                     "&filter=in-stock-only&brand=some-long-brand-name&min=100&max=5000"
                     "&session=4f2a9c1e7b3d5f60&utm_source=newsletter-december"));

}  // namespace

BENCHMARK_MAIN();
