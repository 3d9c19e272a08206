#pragma once
// Shared by the benchmarks that answer requests without a socket: an
// application and one connection fed bytes as a socket would feed them,
// and the switch that makes every benchmark run an exact number of times
// for bench/instructions.sh.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "lirn/app.h"
#include "lirn/http1/connection.h"
#include "lirn/server/intake.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/server_config.h"

namespace lirn_bench {

// An application, its user data and request storage, and one connection
// over regions of the sizes listen() configures, as listen() serves them.
// A benchmark's own server derives from it and sets up `app` (and
// `storage`'s rules, to serve as listen(settings) does) in its constructor.
struct FedConnection {
  lirn::Lirn app;
  lirn::RequestStorage storage{lirn::PicoevConfig{}};
  lirn::PicoevUserData user_data{&app, lirn::PicoevConfig{}, &storage};
  lirn::io::BufferPool request_blocks{static_cast<std::size_t>(user_data.config.max_read)};
  lirn::io::BufferPool answer_blocks{static_cast<std::size_t>(user_data.config.max_write)};
  lirn::http1::Connection connection{request_blocks,
                                     answer_blocks,
                                     lirn::dispatch_request,
                                     &user_data,
                                     lirn::http1::kMaxHeaderLines,
                                     &storage.parse};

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

// LIRN_BENCH_ITERATIONS=N runs every benchmark exactly N times, once: two
// runs of different N under callgrind give the instructions per iteration
// (bench/instructions.sh), free of the start-up and the estimation runs.
inline void fixed_iterations(benchmark::internal::Benchmark* b) {
  const char* text = std::getenv("LIRN_BENCH_ITERATIONS");
  if (text == nullptr) return;
  const long long n = std::atoll(text);
  if (n > 0) b->Iterations(static_cast<benchmark::IterationCount>(n));
}

}  // namespace lirn_bench
