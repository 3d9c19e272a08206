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

namespace {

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
