#include "lirn/server/worker_pool.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "lirn/io/console.h"

namespace lirn {
namespace {

// What a pool handler's Context makes of ctx.loop(): the loop the request
// came on. The answer is given later already, through the Context's own
// Reply, which the worker completes with what the handler returns: there
// is no second Reply to take.
class PoolReplyMaker final : public detail::ReplyMaker {
 public:
  explicit PoolReplyMaker(const Loop& loop) : loop_(loop) {}
  Reply defer(Context&) override {
    throw std::logic_error(
        "ctx.defer() in a handler on the worker pool: its answer is given later already; "
        "return the Response (it goes back to the loop), or register the route without "
        "on_worker_pool to defer it yourself");
  }
  Loop loop() override { return loop_; }

 private:
  const Loop& loop_;
};

const char* what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
    return nullptr;
  }
}

// ": <what>", or the words for a throw that is no std::exception.
const char* colon(const char* what) {
  return what != nullptr ? ": " : " an exception that is not a std::exception";
}
const char* text(const char* what) { return what != nullptr ? what : ""; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void WorkerPool::start(int threads, std::size_t queue_limit, const ErrorHandler* on_error) {
  if (running()) return;
  {
    const std::lock_guard lock(mutex_);
    queue_limit_ = queue_limit;
    on_error_ = on_error;
    stopping_ = false;
  }
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void WorkerPool::stop() {
  std::deque<Job> left;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(jobs_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Completed with nothing rather than dropped: a Reply destroyed
  // unanswered reports itself, and these have no client left to answer.
  for (Job& job : left) job.reply.send(Response{});
}

bool WorkerPool::reserve() {
  const std::lock_guard lock(mutex_);
  if (stopping_ || jobs_.size() + reserved_ >= queue_limit_) return false;
  ++reserved_;
  return true;
}

void WorkerPool::unreserve() {
  const std::lock_guard lock(mutex_);
  --reserved_;
}

void WorkerPool::queue(Reply reply, std::shared_ptr<const IHandler> route, Loop loop) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(reply), std::move(route), std::move(loop)});
    --reserved_;  // after the push: a push that throws leaves the place to unreserve()
  }
  wake_.notify_one();
}

Response WorkerPool::refuse(Context& ctx) {
  const std::int64_t refused = refused_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t now = now_ms();
  std::int64_t last = refusal_line_ms_.load(std::memory_order_relaxed);
  // One line a second at most, whatever the rate: a full queue is a
  // sustained state, and a line per request would flood the log.
  if (now - last >= 1000 &&
      refusal_line_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const std::int64_t count = refused_.exchange(0, std::memory_order_relaxed);
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] The worker pool's queue is full (worker_queue_limit %zu): %lld "
                      "request%s answered 503 since the last such line; raise worker_threads "
                      "or worker_queue_limit, or make the pool's handlers quicker\n",
                      queue_limit_, static_cast<long long>(count > 0 ? count : refused),
                      count == 1 ? "" : "s");
  }
  // Retry-After (RFC 9110, section 10.2.3): the queue moves on within a
  // second when the pool's handlers take milliseconds.
  ctx.status(503);
  ctx.headers.set("Retry-After", "1");
  return ctx.text(
      "Service Unavailable: every worker is busy and the queue is full; retry shortly\n");
}

void WorkerPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run(job);
  }
}

void WorkerPool::run(Job& job) {
  // A client that went while its job waited needs no answer: the work is
  // skipped (completing a Reply whose client went only releases it).
  if (job.reply.client_gone()) {
    job.reply.send(Response{});
    return;
  }
  Context& ctx = job.reply.context();
  PoolReplyMaker maker(job.loop);
  ctx.reply_maker = &maker;
  try {
    Response response = job.route->handle(ctx);
    ctx.reply_maker = nullptr;
    job.reply.send(std::move(response));
  } catch (...) {
    ctx.reply_maker = nullptr;
    answer_thrown(job, ctx, std::current_exception());
  }
}

// As the loop answers a throw (see lirn/server/error_answers.h): the error
// handler's answer, with the status set to 500 first; without one, or when
// it throws too, a 500 with no body and the headers set before the throw.
void WorkerPool::answer_thrown(Job& job, Context& ctx, const std::exception_ptr& error) {
  const char* what = what_of(error);
  const std::string& route = job.route->path;
  if (on_error_ != nullptr && *on_error_) {
    ctx.status_code = 500;
    try {
      Response response = (*on_error_)(ctx, error);
      job.reply.send(std::move(response));
      return;
    } catch (...) {
      const char* second = what_of(std::current_exception());
      io::console_linef(io::ConsoleStream::err,
                        "[lirn] %s %s: the error handler threw%s%s while answering what the "
                        "route %s threw on the worker pool%s%s; answered 500\n",
                        ctx.request.method_name.c_str(), ctx.raw_path.c_str(), colon(second),
                        text(second), route.c_str(), colon(what), text(what));
      ctx.headers.clear();
    }
  } else {
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] %s %s: the route %s threw on the worker pool%s%s; answered 500\n",
                      ctx.request.method_name.c_str(), ctx.raw_path.c_str(), route.c_str(),
                      colon(what), text(what));
  }
  ctx.status_code = 500;
  job.reply.send(Response{});
}

Response PoolRoute::handle(Context& ctx) const {
  if (!pool_->reserve()) return pool_->refuse(ctx);
  try {
    Loop loop = ctx.loop();
    Reply reply = ctx.defer();
    pool_->queue(std::move(reply), handler_, std::move(loop));
  } catch (...) {
    pool_->unreserve();
    throw;
  }
  return Reply::later();
}

}  // namespace lirn
