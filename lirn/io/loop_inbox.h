#pragma once
// What code outside the loop's own machinery hands one event loop: work
// posted from any thread, timers (the application's to the millisecond,
// deadlines on the loop's wheel), and a way for a
// session whose output was made outside a readiness (an answer that came
// later) to be looked at again. Held by shared_ptr: whoever keeps one may
// outlive the loop, and posting to an inbox whose loop has ended does
// nothing (the work is dropped, never run).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lirn/io/poller.h"
#include "lirn/io/timer_heap.h"
#include "lirn/io/timer_wheel.h"

namespace lirn::io {

class FdWatches;
class LoopInbox;

// A timer started with LoopInbox::after() or every(). cancel() on the
// loop's thread stops it; a handle that outlives its timer (fired, or its
// loop ended) cancels nothing.
class LoopTimer {
 public:
  LoopTimer() = default;
  void cancel();
  // True until it has fired (one-shot), been cancelled, or its loop ended.
  bool active() const { return !record_.expired(); }

 private:
  friend class LoopInbox;
  struct Record;
  explicit LoopTimer(std::weak_ptr<Record> record) : record_(std::move(record)) {}
  std::weak_ptr<Record> record_;
};

class LoopInbox {
 public:
  using Work = std::function<void()>;
  // How the loop looks at a session again (see resume()).
  using Resume = void (*)(void* owner, Identity id);

  LoopInbox() = default;
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;
  ~LoopInbox();

  // Any thread (not a signal handler): runs `work` on the loop's thread
  // soon, after everything posted before it. False when the loop has ended:
  // the work is destroyed unrun. The loop is woken once per batch of work,
  // and not at all for work posted on its own thread.
  bool post(Work work);

  // --- the loop's thread only ---
  // Runs `work` once after `delay`, or every `period`: never early, and
  // late only by what the loop runs before it (these drive the loop's wait).
  LoopTimer after(std::chrono::milliseconds delay, Work work);
  LoopTimer every(std::chrono::milliseconds period, Work work);
  // The loop's wheel and its reading of the clock (in milliseconds), for
  // the loop's own machinery to arm deadlines of its own on (a reply's: one
  // per request, seconds long, which may be a slot late): intrusive, O(1),
  // nothing allocated. Null once the loop has ended, and before it opened
  // the inbox. A timer armed there must be cancelled before its memory
  // goes.
  TimerWheel* wheel() const { return resume_ != nullptr ? timers_ : nullptr; }
  std::int64_t now_ms() const { return *now_ms_; }
  // The session of `id` has output, or can go on, though no readiness said
  // so: the loop looks at it in its next round. Nothing for a connection
  // closed since.
  void resume(Identity id) {
    if (resume_ != nullptr) resume_(owner_, id);
  }

  // The descriptors the loop watches for the application (fd_watch.h);
  // null when there is no loop or it has ended.
  FdWatches* watches() const { return watches_; }

  // True on the thread serving the loop (the one that last ran it).
  bool on_loop_thread() const {
    return loop_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // --- the loop's side ---
  // The loop is served on the calling thread from now on.
  void serve_on_this_thread() {
    loop_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void open(Poller& poller, TimerWheel& timers, const std::int64_t& now_ms, Resume resume,
            void* owner);
  // Where watches() starts watches from now on, until close().
  void open_watches(FdWatches& watches) { watches_ = &watches; }
  // Runs the work posted until now; returns how many ran.
  std::size_t run();
  // Work was posted from the loop's own thread since the last run(), which
  // woke nothing: the loop must run() before it waits.
  bool work_waiting() const { return posted_here_; }
  // Milliseconds until after()/every() have a timer due (0: one is), or -1
  // when none is armed: the loop waits no longer than this.
  std::int64_t next_timer_wait() const;
  // Fires the after()/every() timers due now; returns how many fired.
  std::size_t fire_timers();
  // The loop ends: posted work and timers are dropped, later posts refused.
  void close();

 private:
  LoopTimer start(std::int64_t delay_ms, std::int64_t period_ms, Work work);
  // The monotonic clock in microseconds: the fine timers' time.
  static std::int64_t clock_us();
  static void fire(void* argument, TimerHeap::Timer&);

  std::mutex mutex_;
  bool closed_ = false;           // guarded by mutex_
  Poller* poller_ = nullptr;      // guarded by mutex_: null once closed
  std::vector<Work> posted_;      // guarded by mutex_
  std::vector<Work> running_;     // the loop's thread only
  bool posted_here_ = false;      // the loop's thread only (see work_waiting())
  TimerWheel* timers_ = nullptr;  // the loop's thread only
  TimerHeap fine_;                // the loop's thread only: after() and every(), in microseconds
  const std::int64_t* now_ms_ = nullptr;
  Resume resume_ = nullptr;
  void* owner_ = nullptr;
  FdWatches* watches_ = nullptr;                         // the loop's thread only
  std::list<std::shared_ptr<LoopTimer::Record>> armed_;  // the loop's thread only
  std::atomic<std::thread::id> loop_thread_{};
};

}  // namespace lirn::io
