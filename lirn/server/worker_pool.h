#pragma once
// The worker pool: threads of their own that run the handlers of routes
// registered with RouteOptions::on_worker_pool, so that a handler that
// blocks (a database query, a file read, a call to another service) holds
// no loop. ServerSettings::worker_threads threads, started by
// listen(settings) and joined when it returns.
//
// A pool route's handler, on the loop, takes its request's Reply
// (ctx.defer()) and queues a job; a worker runs the route's own handler
// with the Reply's copy of the Context and completes the Reply with what
// it returns. The answer then goes as any answer given later: back on the
// connection's loop, in request order, nothing for a client that went,
// 503 past reply_timeout_secs (see lirn/core/reply.h).
//
// At most ServerSettings::worker_queue_limit jobs wait for a worker; a
// request that finds the queue full is answered 503 at once, on the loop.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lirn/core/handler.h"
#include "lirn/core/loop.h"
#include "lirn/core/reply.h"

namespace lirn {

class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { stop(); }

  // Starts `threads` workers, taking at most `queue_limit` waiting jobs.
  // `on_error` answers what a handler throws (null, or an empty function:
  // the 500 the loop gives); it must outlive the serving.
  void start(int threads, std::size_t queue_limit, const ErrorHandler* on_error);
  // Runs no job that has not begun and joins the workers, once the ones
  // running have returned. The jobs left are dropped without an answer:
  // called after the loops ended, their clients are gone. Idempotent.
  void stop();
  bool running() const { return !threads_.empty(); }

  // A place in the queue for a job about to be queued (any loop thread):
  // false when the queue is full (then the request is answered 503).
  bool reserve();
  // Gives back a place that reserve() took, when no job comes of it.
  void unreserve();
  // Queues the job for the place reserve() took: a worker runs `route`
  // with the Reply's Context. `loop` is what ctx.loop() gives there.
  void queue(Reply reply, std::shared_ptr<const IHandler> route, Loop loop);

  // The 503 a request gets when the queue is full, with a console line
  // at most once a second that counts them.
  Response refuse(Context& ctx);

 private:
  struct Job {
    Reply reply;
    std::shared_ptr<const IHandler> route;
    Loop loop;
  };
  void work();
  void run(Job& job);
  void answer_thrown(Job& job, Context& ctx, const std::exception_ptr& error);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t reserved_ = 0;  // places taken by reserve(), their jobs not queued yet
  std::size_t queue_limit_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  const ErrorHandler* on_error_ = nullptr;
  // The refusals since the last console line, and when it was written.
  std::atomic<std::int64_t> refused_{0};
  std::atomic<std::int64_t> refusal_line_ms_{-1'000'000};
};

// A route whose handler runs on the pool: on the loop it only queues (or,
// the queue full, answers 503); the middleware around it runs on the loop.
class PoolRoute final : public IHandler {
 public:
  PoolRoute(std::string route_path, std::shared_ptr<WorkerPool> pool,
            std::shared_ptr<const IHandler> handler)
      : IHandler(std::move(route_path)), pool_(std::move(pool)), handler_(std::move(handler)) {}
  Response handle(Context& ctx) const override;

 private:
  const std::shared_ptr<WorkerPool> pool_;
  const std::shared_ptr<const IHandler> handler_;
};

}  // namespace lirn
