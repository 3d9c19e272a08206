#pragma once
// The event loop a request is served on, for a handler's own work: run a
// function there after a delay or every interval, or post one to it from
// any thread. What runs there runs between the loop's other work, so it
// must be short: a function that blocks holds every connection of the loop.
//
//   app.get("/slow", [](lirn::Context& ctx) {
//     lirn::Reply reply = ctx.defer();
//     ctx.loop().after(std::chrono::milliseconds(200),
//                      [reply = std::move(reply)]() mutable { reply.text("slow"); });
//     return reply.later();
//   });
//
// A Loop is a copyable handle that may outlive its loop: once the loop has
// ended, post() returns false, after() and every() start nothing, and
// functions still waiting are destroyed unrun.

#include <chrono>
#include <functional>
#include <memory>

#include "lirn/core/watch.h"

namespace lirn {

namespace io {
class LoopInbox;
class LoopTimer;
}  // namespace io

// A timer started by Loop::after() or Loop::every().
class Timer {
 public:
  Timer();
  ~Timer();
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;

  // Stops it (from any thread: from another, the loop stops it soon after,
  // so one more run may begin meanwhile). Nothing for a timer that fired
  // (one-shot) or was cancelled.
  void cancel();
  // True until it has fired (one-shot) or been cancelled, or its loop ended.
  // Read it on the loop's thread.
  bool active() const;

 private:
  friend class Loop;
  std::unique_ptr<io::LoopTimer> timer_;
  std::shared_ptr<io::LoopInbox> inbox_;
};

class Loop {
 public:
  Loop() = default;  // no loop: post() returns false, timers start nothing
  explicit Loop(std::shared_ptr<io::LoopInbox> inbox) : inbox_(std::move(inbox)) {}

  // Any thread: runs `work` on the loop soon, after work posted before it.
  // False when there is no loop (it has ended).
  bool post(std::function<void()> work) const;

  // The loop's thread only (a handler, or work the loop runs): runs `work`
  // once after `delay`, or every `period`, on the loop: never early, and
  // late only by what the loop is running when it is due (a millisecond or
  // so on a loop that is not overloaded). From another thread they throw
  // std::logic_error: post() a function that starts the timer instead.
  Timer after(std::chrono::milliseconds delay, std::function<void()> work) const;
  Timer every(std::chrono::milliseconds period, std::function<void()> work) const;

  // The loop's thread only (std::logic_error from another): watches `fd`,
  // a descriptor the application owns, for `interest`, and runs
  // `on_ready` on the loop when it is ready (see watch.h for the rules;
  // cancel the watch before closing the descriptor). Throws
  // std::invalid_argument, saying why, when `fd` cannot be watched (not
  // open, watched already, a regular file). Without a loop (it has ended)
  // it watches nothing and the Watch is not active.
  Watch watch(int fd, Interest interest, std::function<void(Ready)> on_ready) const;

  // True on the thread serving this loop.
  bool on_loop_thread() const;

 private:
  std::shared_ptr<io::LoopInbox> inbox_;
};

}  // namespace lirn
