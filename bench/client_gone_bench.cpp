// How soon a Reply hears that its client went (on_client_gone): a client
// asks a route that defers, waits until the callback is registered, then
// closes (FIN) or resets (RST, SO_LINGER 0); the time from just before
// close() to the callback's run on the loop is measured, on an idle loop
// and on one that 16 other clients keep busy with /api/health. A program,
// not a test; bounded in rounds and time.
//
//   build/bench/client_gone_bench [closes per case, default 1000]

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "loopback_load.h"

namespace {

using lirn_bench::connect_to;
using lirn_bench::percentile;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the route and the bench share: the Reply waiting, and the times.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  bool registered = false;
  bool gone = false;
  Clock::time_point gone_at;
  lirn::Reply reply;
};

// Keeps `clients` connections asking /api/health in turn until `stop`.
void busy_load(int port, int clients, const std::atomic<bool>& stop) {
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      const int fd = connect_to(port);
      if (fd < 0) return;
      const std::string request = "GET /api/health HTTP/1.1\r\nHost: b\r\n\r\n";
      char buffer[4096];
      for (int i = 0; i < 10'000'000 && !stop.load(); ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) break;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;  // one small answer a read
      }
      ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
}

// `rounds` closes of one kind; the microseconds from close() to the callback.
std::vector<double> measure(int port, Watch& watch, bool reset, int rounds) {
  std::vector<double> us;
  const std::string request = "GET /held HTTP/1.1\r\nHost: b\r\n\r\n";
  for (int r = 0; r < rounds; ++r) {
    {
      const std::lock_guard lock(watch.mutex);
      watch.registered = watch.gone = false;
    }
    const int fd = connect_to(port);
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
      std::fprintf(stderr, "client_gone_bench: cannot reach the server\n");
      std::exit(1);
    }
    std::unique_lock lock(watch.mutex);
    if (!watch.changed.wait_for(lock, 5s, [&] { return watch.registered; })) {
      std::fprintf(stderr, "client_gone_bench: the route never deferred\n");
      std::exit(1);
    }
    lock.unlock();
    if (reset) {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    const Clock::time_point closed_at = Clock::now();
    ::close(fd);
    lock.lock();
    if (!watch.changed.wait_for(lock, 5s, [&] { return watch.gone; })) {
      std::fprintf(stderr, "client_gone_bench: the close was never seen\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(watch.gone_at - closed_at).count());
    lirn::Reply reply = std::move(watch.reply);
    lock.unlock();
    reply.text("gone");  // the completion that counts; nothing is written
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  Watch watch;
  lirn::Lirn app;
  app.get("/api/health", [](lirn::Context& ctx) { return ctx.json("{\"status\":\"ok\"}"); });
  app.get("/held", [&watch](lirn::Context& ctx) {
    lirn::Reply reply = ctx.defer();
    reply.on_client_gone([&watch] {
      const auto now = Clock::now();
      {
        const std::lock_guard lock(watch.mutex);
        watch.gone = true;
        watch.gone_at = now;
      }
      watch.changed.notify_all();
    });
    // Posted after the callback's registration, so it runs after it.
    ctx.loop().post([&watch] {
      {
        const std::lock_guard lock(watch.mutex);
        watch.registered = true;
      }
      watch.changed.notify_all();
    });
    const std::lock_guard lock(watch.mutex);
    watch.reply = std::move(reply);
    return lirn::Reply::later();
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
    std::fprintf(stderr, "client_gone_bench: the server did not start\n");
    app.stop();
    server.join();
    return 1;
  }
  for (const bool loaded : {false, true}) {
    std::atomic<bool> stop{false};
    std::thread load;
    if (loaded) load = std::thread([&] { busy_load(port, 16, stop); });
    if (loaded) std::this_thread::sleep_for(100ms);
    for (const bool reset : {false, true}) {
      const std::vector<double> us = measure(port, watch, reset, rounds);
      std::printf(
          "%s, %s loop: %d closes, close() to on_client_gone p50 %.0f us, p99 %.0f us, "
          "max %.0f us\n",
          reset ? "RST" : "FIN", loaded ? "busy (16 clients on /api/health)" : "idle", rounds,
          percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0));
    }
    stop = true;
    if (load.joinable()) load.join();
  }
  app.stop();
  server.join();
  return 0;
}
