#include "lirn/io/loop_inbox.h"

#include <time.h>

#include <utility>

#include "lirn/io/console.h"
#include "lirn/io/fd_watch.h"

namespace lirn::io {

struct LoopTimer::Record {
  TimerHeap::Timer timer;
  LoopInbox::Work work;
  TimerHeap* heap = nullptr;
  std::list<std::shared_ptr<Record>>* list = nullptr;
  std::list<std::shared_ptr<Record>>::iterator at;
  bool repeating = false;
};

void LoopTimer::cancel() {
  const std::shared_ptr<Record> record = record_.lock();
  record_.reset();
  if (record == nullptr || record->list == nullptr) return;
  record->heap->cancel(record->timer);
  record->list->erase(record->at);  // `record` keeps it alive until here
  record->list = nullptr;
}

LoopInbox::~LoopInbox() { close(); }

bool LoopInbox::post(Work work) {
  const bool from_loop = on_loop_thread();
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return false;  // `work` is destroyed outside the lock: it may post itself
  }
  const bool first = posted_.empty();
  posted_.push_back(std::move(work));
  if (from_loop) {
    // The loop is awake: it looks at work_waiting() before it waits.
    posted_here_ = true;
    return true;
  }
  // One wake-up per batch: work already waiting has woken the loop, or
  // the loop is about to take it (run() takes everything posted before it).
  if (first && poller_ != nullptr) poller_->wake();
  return true;
}

void LoopInbox::open(Poller& poller, TimerWheel& timers, const std::int64_t& now_ms, Resume resume,
                     void* owner) {
  const std::lock_guard lock(mutex_);
  poller_ = &poller;
  timers_ = &timers;
  now_ms_ = &now_ms;
  resume_ = resume;
  owner_ = owner;
}

std::size_t LoopInbox::run() {
  posted_here_ = false;
  {
    const std::lock_guard lock(mutex_);
    if (posted_.empty()) return 0;
    running_.swap(posted_);
  }
  const std::size_t n = running_.size();
  for (Work& work : running_) {
    // Nothing posted may take the loop down with it.
    try {
      work();
    } catch (...) {
      console_line(ConsoleStream::err,
                   "[lirn] A function posted to the loop threw; ignored (catch inside it)\n");
    }
  }
  running_.clear();
  return n;
}

void LoopInbox::close() {
  std::vector<Work> dropped;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    poller_ = nullptr;
    dropped.swap(posted_);
  }
  // Destroyed outside the lock: what they hold (a reply, say) may post.
  dropped.clear();
  std::list<std::shared_ptr<LoopTimer::Record>> timers;
  timers.swap(armed_);
  for (const auto& record : timers) {
    record->heap->cancel(record->timer);
    record->list = nullptr;
  }
  timers.clear();
  // Watches end with the loop; their callbacks may start none (watches()
  // is null by then).
  if (FdWatches* const watches = std::exchange(watches_, nullptr)) watches->close();
  resume_ = nullptr;
}

std::int64_t LoopInbox::clock_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::int64_t LoopInbox::next_timer_wait() const {
  if (fine_.armed() == 0) return -1;
  // Rounded up: a wait that ends before the timer is due only wakes the
  // loop for nothing.
  return (fine_.next_wait(clock_us()) + 999) / 1000;
}

std::size_t LoopInbox::fire_timers() {
  if (fine_.armed() == 0) return 0;
  return fine_.advance(clock_us());
}

LoopTimer LoopInbox::after(std::chrono::milliseconds delay, Work work) {
  return start(delay.count(), 0, std::move(work));
}

LoopTimer LoopInbox::every(std::chrono::milliseconds period, Work work) {
  // A period under a millisecond would fire at every advance: one it is.
  return start(period.count(), std::max<std::int64_t>(period.count(), 1), std::move(work));
}

LoopTimer LoopInbox::start(std::int64_t delay_ms, std::int64_t period_ms, Work work) {
  if (timers_ == nullptr || resume_ == nullptr) return LoopTimer{};  // no loop, or it ended
  auto record = std::make_shared<LoopTimer::Record>();
  record->timer.callback = fire;
  record->timer.argument = record.get();
  record->work = std::move(work);
  record->heap = &fine_;
  record->repeating = period_ms > 0;
  armed_.push_front(record);
  record->list = &armed_;
  record->at = armed_.begin();
  // In microseconds from the clock now, not the loop's reading after its
  // last wait (a handler may have run long since, and that reading is in
  // whole milliseconds): never early, and a 0 ms timer started by a
  // handler fires in the same round of the loop.
  const std::int64_t due = clock_us() + std::max<std::int64_t>(delay_ms, 0) * 1000;
  fine_.start(record->timer, due, period_ms * 1000);
  return LoopTimer{record};
}

void LoopInbox::fire(void* argument, TimerHeap::Timer&) {
  auto* raw = static_cast<LoopTimer::Record*>(argument);
  // Kept alive while it runs: the work may cancel its own timer.
  const std::shared_ptr<LoopTimer::Record> record = *raw->at;
  if (!record->repeating) {
    record->list->erase(record->at);
    record->list = nullptr;
  }
  try {
    record->work();
  } catch (...) {
    console_line(ConsoleStream::err,
                 "[lirn] A loop timer's function threw; ignored (catch inside it)\n");
  }
}

}  // namespace lirn::io
