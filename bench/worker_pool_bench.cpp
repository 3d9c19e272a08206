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

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its whole answer (Content-Length framed); false on failure.
bool ask(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  std::string got;
  char buffer[4096];
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    const std::size_t length_at = got.find("Content-Length: ");
    if (head_end != std::string::npos && length_at != std::string::npos) {
      const std::size_t length = std::strtoul(got.c_str() + length_at + 16, nullptr, 10);
      if (got.size() >= head_end + 4 + length) return got.compare(9, 3, "200") == 0;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Run {
  std::size_t answers = 0;
  std::size_t failures = 0;
  std::vector<double> latencies_us;
};

// `clients` connections, each asking `target` in turn until `seconds` pass
// (or a million answers each); latencies kept when `timed`.
Run load(int port, const std::string& target, int clients, double seconds, bool timed) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n";
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<Run> runs(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Run& run = runs[static_cast<std::size_t>(c)];
      const int fd = connect_to(port);
      if (fd < 0) {
        ++run.failures;
        return;
      }
      for (int i = 0; i < 1'000'000 && Clock::now() < end; ++i) {
        const auto begin = Clock::now();
        if (!ask(fd, request)) {
          ++run.failures;
          break;
        }
        ++run.answers;
        if (timed)
          run.latencies_us.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
      ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  Run total;
  for (Run& run : runs) {
    total.answers += run.answers;
    total.failures += run.failures;
    total.latencies_us.insert(total.latencies_us.end(), run.latencies_us.begin(),
                              run.latencies_us.end());
  }
  return total;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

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
