// Request-head parsing: the first thing every request costs. The target is
// the typical browser-like head below (about 300 bytes) in under 200 ns.

#include <benchmark/benchmark.h>

#include <string_view>

#include "lirn/http1/request_parser.h"

namespace {

using lirn::http1::parse_request;
using lirn::http1::ParsedRequest;
using lirn::http1::ParseStatus;

constexpr std::string_view kTypicalHead =
    "GET /api/users/12345?fields=name,email HTTP/1.1\r\n"
    "Host: 127.0.0.1:9999\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// What wrk sends: the smallest head a load test produces.
constexpr std::string_view kMinimalHead =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n";

// The same typical head cut short: the parser must say "incomplete".
constexpr std::string_view kPartialHead = kTypicalHead.substr(0, 200);

void parse(benchmark::State& state, std::string_view head, ParseStatus expected) {
  ParsedRequest request;
  // A parser that fails on the input would measure its error path instead.
  if (parse_request(head, request).status != expected) {
    state.SkipWithError("unexpected parse status");
    return;
  }
  for (auto _ : state) {
    auto result = parse_request(head, request);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(request);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
  state.counters["head_bytes"] = static_cast<double>(head.size());
}

void BM_ParseTypicalHead(benchmark::State& state) {
  parse(state, kTypicalHead, ParseStatus::complete);
}
void BM_ParseMinimalHead(benchmark::State& state) {
  parse(state, kMinimalHead, ParseStatus::complete);
}
void BM_ParsePartialHead(benchmark::State& state) {
  parse(state, kPartialHead, ParseStatus::incomplete);
}

BENCHMARK(BM_ParseTypicalHead);
BENCHMARK(BM_ParseMinimalHead);
BENCHMARK(BM_ParsePartialHead);

}  // namespace

BENCHMARK_MAIN();
