// Blocking handlers on the worker pool, measured over loopback sockets
// with an in-process client (a program, not a test; bounded in requests and
// time): one loop, 64 clients on /slow-pool, whose handler sleeps 200 ms on
// a worker (64 worker threads: one each), and 64 others on /health, against
// the same 64 on /health alone, alone and beside one after the other, in
// `rounds` pairs. Without the pool each /slow-pool would hold the loop for
// 200 ms: /health would wait with it.
//
//   build/bench/worker_pool_bench [seconds per run, default 2] [rounds, default 3]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "loopback_load.h"

namespace {

using lirn_bench::connect_to;
using lirn_bench::load;
using lirn_bench::percentile;
using lirn_bench::Run;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void report(const char* what, const Run& run, double seconds) {
  std::printf("  %-34s /health %7.0f requests/s, p50 %6.0f us, p99 %6.0f us (%zu failures)\n", what,
              static_cast<double>(run.answers) / seconds, percentile(run.latencies_us, 0.5),
              percentile(run.latencies_us, 0.99), run.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds <= 0.2 || seconds > 60 || rounds < 1 || rounds > 20) {
    std::fprintf(stderr,
                 "worker_pool_bench: give seconds per run (0.2 to 60) and rounds (1 to 20)\n");
    return 2;
  }
  lirn::Lirn app;
  app.get("/health", [](lirn::Context& ctx) { return ctx.json("{\"status\":\"ok\"}"); });
  app.get(
      "/slow-pool",
      [](lirn::Context& ctx) {
        std::this_thread::sleep_for(200ms);
        return ctx.text("slow");
      },
      lirn::RouteOptions{.on_worker_pool = true});
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  settings.threads = 1;
  settings.worker_threads = 64;
  settings.drain_grace_ms = 0;
  std::thread server([&] { app.listen(settings); });
  for (int i = 0; i < 5000 && app.bound_port() == 0; ++i) std::this_thread::sleep_for(1ms);
  const int port = app.bound_port();
  if (port == 0) {
    std::fprintf(stderr, "worker_pool_bench: the server did not start\n");
    app.stop();
    server.join();
    return 1;
  }

  std::printf("one loop, 64 worker threads; 64 clients on /health, %.1f s a run\n", seconds);
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    const Run alone = load(port, "/health", 64, seconds, true);
    report("alone:", alone, seconds);
    Run slow;
    double slow_seconds = 0;  // until the last answer, past the run's end
    std::thread slow_load([&] {
      const auto begin = Clock::now();
      slow = load(port, "/slow-pool", 64, seconds + 0.1, false);
      slow_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    });
    std::this_thread::sleep_for(50ms);  // the slow clients are waiting first
    const Run beside = load(port, "/health", 64, seconds, true);
    slow_load.join();
    report("beside 64 on /slow-pool (200 ms):", beside, seconds);
    std::printf(
        "  /slow-pool %.1f answers/s (64 clients every 200 ms: 320 at most; %zu failures)\n",
        static_cast<double>(slow.answers) / slow_seconds, slow.failures);
  }

  app.stop();
  server.join();
  return 0;
}
