// What a watched descriptor costs the loop (lirn/io/fd_watch.*), beside the
// system calls: a report handed to its callback, a change of what it waits
// for (as a client toggles write interest while its output waits), and a
// watch started and cancelled. Instructions per iteration:
//
//   BENCH=fd_watch_bench bench/instructions.sh build-release BM_WatchReport
//
// The loop's own wait is left out: the poller is driven by hand.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "allocation_counter.h"
#include "lirn/io/fd_watch.h"
#include "lirn/io/poller.h"

namespace {

using lirn::io::FdWatch;
using lirn::io::FdWatches;
using lirn::io::Interest;
using lirn::io::Poller;
using lirn::io::Readiness;
using lirn::io::WatchReady;

// A poller, its watch table and a pipe whose reading end is watched.
struct Watched {
  Watched() {
    std::string error;
    if (!poller.open(error) || ::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    watch = watches.add(
        ends[0], Interest::read, [this](WatchReady ready) { seen += ready.readable; }, error);
  }
  ~Watched() {
    watch.cancel();
    for (const int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  Poller poller;
  FdWatches watches{poller};
  int ends[2] = {-1, -1};
  FdWatch watch;
  std::uint64_t seen = 0;
};

// One report of a watched descriptor, as the loop hands it on: the slot
// and generation looked up, the callback run.
void BM_WatchReport(benchmark::State& state) {
  Watched w;
  if (!w.watch.active()) {
    state.SkipWithError("the pipe could not be watched");
    return;
  }
  // The identity the poller reports it as: the table's only watch.
  const Readiness report{.id = {.slot = FdWatches::kSlotBit, .generation = 1}, .readable = true};
  const std::uint64_t before = allocations;
  for (auto _ : state) w.watches.ready(report);
  report_allocations(state, before);
  if (w.seen != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a report did not reach the callback");
}

// Write interest added and taken away again: what a client whose output
// waited pays (the descriptor checked, the poller told).
void BM_WatchWriteInterestToggled(benchmark::State& state) {
  Watched w;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.watch.want(Interest::read_write));
    benchmark::DoNotOptimize(w.watch.want(Interest::read));
  }
  report_allocations(state, before);
  if (w.watch.interest() != Interest::read) state.SkipWithError("the interest did not change");
}

// A watch started and cancelled (a connection of a client library made
// anew, say).
void BM_WatchStartedAndCancelled(benchmark::State& state) {
  Watched w;
  w.watch.cancel();
  std::string error;
  const std::uint64_t before = allocations;
  for (auto _ : state) {
    FdWatch watch = w.watches.add(
        w.ends[0], Interest::read, [](WatchReady) {}, error);
    watch.cancel();
  }
  report_allocations(state, before);
  if (!error.empty()) state.SkipWithError(error.c_str());
}

// LIRN_BENCH_ITERATIONS=N runs every benchmark exactly N times (see
// request_bench.cpp), for bench/instructions.sh.
void fixed_iterations(benchmark::internal::Benchmark* b) {
  const char* text = std::getenv("LIRN_BENCH_ITERATIONS");
  if (text == nullptr) return;
  const long long n = std::atoll(text);
  if (n > 0) b->Iterations(static_cast<benchmark::IterationCount>(n));
}

BENCHMARK(BM_WatchReport)->Apply(fixed_iterations);
BENCHMARK(BM_WatchWriteInterestToggled)->Apply(fixed_iterations);
BENCHMARK(BM_WatchStartedAndCancelled)->Apply(fixed_iterations);

}  // namespace

BENCHMARK_MAIN();
