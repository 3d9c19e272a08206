#pragma once
// Work handed to an event loop from other threads: any thread posts a
// function and its argument, the loop runs what was posted once per round,
// in the order it was posted, on its own thread. Posting wakes the loop's
// poller (an eventfd on Linux, a pipe elsewhere), so work never waits for
// the next readiness or tick.
//
// Two ways in, for two kinds of caller:
//  - post() takes a lock and may allocate: any thread, but not a signal
//    handler.
//  - raise() only stores an atomic flag and wakes the poller (a lock-free
//    store and a write()): any thread and a signal handler. That is all
//    stop() and drain() need; the loop looks at its flags every round.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "lirn/io/poller.h"

namespace lirn::io {

class Mailbox {
 public:
  using Work = void (*)(void* argument);

  explicit Mailbox(Poller& poller) : poller_(poller) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  // Work still posted is dropped, not run.
  ~Mailbox() = default;

  // Runs `work(argument)` on the loop's thread soon, after everything
  // posted before it. Not safe in a signal handler.
  void post(Work work, void* argument);

  // Sets `flag` and wakes the loop. Safe in a signal handler.
  void raise(std::atomic<bool>& flag) {
    flag.store(true, std::memory_order_relaxed);
    poller_.wake();
  }

  // The loop's thread: runs the work posted until now, in order; work
  // posted meanwhile waits for the next call. Returns how many ran.
  std::size_t run();

 private:
  struct Posted {
    Work work;
    void* argument;
  };

  Poller& poller_;
  std::mutex mutex_;
  std::vector<Posted> posted_;   // guarded by mutex_
  std::vector<Posted> running_;  // the loop's thread only; kept for its capacity
};

}  // namespace lirn::io
