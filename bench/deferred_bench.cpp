// Answers given later, measured over loopback sockets with an in-process
// client (a program, not a test; bounded in requests and time):
//  1. /api/health answered at once vs. through a Reply completed on another
//     thread: requests per second, 8 keep-alive clients asking in turn.
//  2. One loop, 64 clients on a route answered 200 ms later by a loop timer
//     (so at most 320 answers/s) and 64 clients on /health:
//     /health's rate and 99th percentile, beside the same 64 alone.
//
//   build/bench/deferred_bench [seconds per run, default 2]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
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

// Completes replies handed to it, one thread, in order.
class Completer {
 public:
  Completer() : thread_([this] { work(); }) {}
  ~Completer() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void hand(lirn::Reply reply) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(reply));
    }
    wake_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      lirn::Reply reply = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      reply.json("{\"status\":\"ok\"}");
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<lirn::Reply> queue_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  Completer completer;
  lirn::Lirn app;
  app.get("/api/health", [](lirn::Context& ctx) { return ctx.json("{\"status\":\"ok\"}"); });
  app.get("/api/health/deferred", [&completer](lirn::Context& ctx) {
    completer.hand(ctx.defer());
    return lirn::Reply::later();
  });
  app.get("/slow", [](lirn::Context& ctx) {
    lirn::Reply reply = ctx.defer();
    ctx.loop().after(200ms, [reply]() mutable { reply.text("slow"); });
    return reply.later();
  });
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  settings.threads = 1;
  settings.drain_grace_ms = 0;
  std::thread server([&] { app.listen(settings); });
  for (int i = 0; i < 5000 && app.bound_port() == 0; ++i) std::this_thread::sleep_for(1ms);
  const int port = app.bound_port();
  if (port == 0) {
    std::fprintf(stderr, "deferred_bench: the server did not start\n");
    app.stop();
    server.join();
    return 1;
  }

  for (const char* target : {"/api/health", "/api/health/deferred"}) {
    const Run run = load(port, target, 8, seconds, false);
    std::printf("%-22s 8 clients: %9.0f requests/s (%zu failures)\n", target,
                static_cast<double>(run.answers) / seconds, run.failures);
  }

  // The same /api/health load alone, for comparison.
  const Run alone = load(port, "/api/health", 64, seconds - 0.1, true);
  std::printf("64 on /api/health alone, one loop: %.0f requests/s, p50 %.0f us, p99 %.0f us\n",
              static_cast<double>(alone.answers) / (seconds - 0.1),
              percentile(alone.latencies_us, 0.5), percentile(alone.latencies_us, 0.99));

  Run slow;
  std::thread slow_load([&] { slow = load(port, "/slow", 64, seconds, false); });
  std::this_thread::sleep_for(50ms);  // the slow clients are waiting first
  const Run health = load(port, "/api/health", 64, seconds - 0.1, true);
  slow_load.join();
  std::printf(
      "64 on /slow (200 ms) + 64 on /api/health, one loop: /api/health %.0f requests/s, "
      "p50 %.0f us, p99 %.0f us; /slow %.1f answers/s (%zu + %zu failures)\n",
      static_cast<double>(health.answers) / (seconds - 0.1), percentile(health.latencies_us, 0.5),
      percentile(health.latencies_us, 0.99), static_cast<double>(slow.answers) / seconds,
      health.failures, slow.failures);

  app.stop();
  server.join();
  return 0;
}
