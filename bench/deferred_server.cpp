// /api/health answered one of four ways, on one loop, for
// bench/deferred_paired.sh: at once ("direct"); through a Reply completed
// on another thread ("thread"); through one completed on the loop itself
// by a post() ("post") or a timer of 0 ms ("timer").
//
//   build/bench/deferred_server direct|thread|post|timer PORT

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lirn/lirn.h"

namespace {

constexpr std::string_view kBody = "{\"status\":\"ok\"}";

// Completes the replies handed to it, in order, on one thread of its own.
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
      // Everything waiting is taken at once: one lock per batch.
      std::deque<lirn::Reply> batch;
      batch.swap(queue_);
      lock.unlock();
      for (lirn::Reply& reply : batch) reply.json(kBody);
      batch.clear();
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: deferred_server direct|thread|post|timer PORT\n");
    return 2;
  }
  const std::string mode = argv[1];
  Completer completer;
  lirn::Lirn app;
  if (mode == "direct") {
    app.get("/api/health", [](lirn::Context& ctx) { return ctx.json(kBody); });
  } else if (mode == "thread") {
    app.get("/api/health", [&completer](lirn::Context& ctx) {
      completer.hand(ctx.defer());
      return lirn::Reply::later();
    });
  } else if (mode == "post") {
    app.get("/api/health", [](lirn::Context& ctx) {
      ctx.loop().post([reply = ctx.defer()]() mutable { reply.json(kBody); });
      return lirn::Reply::later();
    });
  } else if (mode == "timer") {
    app.get("/api/health", [](lirn::Context& ctx) {
      ctx.loop().after(std::chrono::milliseconds(0),
                       [reply = ctx.defer()]() mutable { reply.json(kBody); });
      return lirn::Reply::later();
    });
  } else {
    std::fprintf(stderr, "deferred_server: unknown way \"%s\": direct, thread, post or timer\n",
                 mode.c_str());
    return 2;
  }
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[2]);
  settings.threads = 1;
  settings.stop_on_signals = true;
  settings.drain_grace_ms = 0;
  return app.listen(settings) ? 0 : 1;
}
