#pragma once
// What code outside the loop's own machinery hands one event loop: work
// posted from any thread, timers on the loop's wheel, and a way for a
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
  // the work is destroyed unrun.
  bool post(Work work);

  // --- the loop's thread only ---
  // Runs `work` once after `delay`, or every `period` (at most 100 ms late:
  // the wheel's slot).
  LoopTimer after(std::chrono::milliseconds delay, Work work);
  LoopTimer every(std::chrono::milliseconds period, Work work);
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
  // The loop ends: posted work and timers are dropped, later posts refused.
  void close();

 private:
  LoopTimer start(std::int64_t delay_ms, std::int64_t period_ms, Work work);
  static void fire(void* argument, TimerWheel::Timer& timer);

  std::mutex mutex_;
  bool closed_ = false;           // guarded by mutex_
  Poller* poller_ = nullptr;      // guarded by mutex_: null once closed
  std::vector<Work> posted_;      // guarded by mutex_
  std::vector<Work> running_;     // the loop's thread only
  TimerWheel* timers_ = nullptr;  // the loop's thread only
  const std::int64_t* now_ms_ = nullptr;
  Resume resume_ = nullptr;
  void* owner_ = nullptr;
  FdWatches* watches_ = nullptr;                         // the loop's thread only
  std::list<std::shared_ptr<LoopTimer::Record>> armed_;  // the loop's thread only
  std::atomic<std::thread::id> loop_thread_{};
};

}  // namespace lirn::io
