#pragma once
// Counts heap allocations in a benchmark binary: linking allocation_counter.cpp
// replaces the global operator new, so each benchmark can report how many
// allocations one iteration makes.

#include <benchmark/benchmark.h>

#include <cstdint>

extern std::uint64_t allocations;

// Reports the allocations made since `before`, per iteration of the timed loop.
inline void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
}
