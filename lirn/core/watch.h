#pragma once
// A descriptor the application owns, watched by its loop: the loop runs a
// callback when it is ready for reading or writing, so that a client of
// another service (a database's socket, say) waits on the loop beside the
// connections instead of blocking it. Started with Loop::watch():
//
//   lirn::Watch watch = ctx.loop().watch(fd, lirn::Interest::read, [](lirn::Ready ready) {
//     if (ready.failed) { ... }      // error or hang-up: cancel, then close
//     if (ready.readable) { ... }    // read until EAGAIN (or once: it is reported again)
//   });
//   watch.want(lirn::Interest::read_write);  // also when writable, while output waits
//   watch.cancel();                          // before closing the descriptor
//
// Rules:
//  - The loop never reads, writes or closes the descriptor: the
//    application does, and cancels the watch BEFORE it closes it. A watch
//    whose descriptor was closed without cancel() does not crash the loop,
//    but it hears nothing more and its number may go to a connection or
//    another descriptor meanwhile.
//  - Level-triggered: the callback runs every round of the loop for as long
//    as the descriptor is ready for what the watch wants; an error or a
//    hang-up (Ready::failed) every round until the watch is cancelled.
//  - The callback runs on the loop's thread and must be short, like every
//    function the loop runs. It may cancel its own watch (its captures are
//    destroyed once it returns), change what it wants, and start or cancel
//    other watches and timers. An exception it lets out is reported on
//    standard error and ignored.
//  - One watch per descriptor; the descriptor should be non-blocking. To
//    watch a descriptor anew (a client library that closed its socket and
//    opened another, perhaps with the same number), cancel the old watch
//    first, then start the new one.
//  - A Watch cancels its watch when it is destroyed (unlike a Timer): the
//    callback usually captures the object that owns both the descriptor
//    and the Watch, which must not be called once it has gone. When the
//    loop ends, every watch ends and its callback is destroyed unrun.

#include <memory>

namespace lirn {

namespace io {
class FdWatch;
class LoopInbox;
}  // namespace io

// What a watch waits for. none: nothing but errors and hang-ups.
enum class Interest : unsigned char { none = 0, read = 1, write = 2, read_write = 3 };

constexpr Interest operator|(Interest a, Interest b) {
  return static_cast<Interest>(static_cast<unsigned char>(a) | static_cast<unsigned char>(b));
}

// What a watch's callback is told: any of them may be set at once.
struct Ready {
  bool readable = false;
  bool writable = false;
  // An error, or the other end hung up: a read or write tells which (a
  // read may still find bytes sent before the end). Reported until the
  // watch is cancelled. A socket whose peer has closed may be reported
  // readable alone instead (the poll(2) backend does when a read can still
  // tell how the stream ended): a read that finds the end (0) is the
  // hang-up then.
  bool failed = false;
};

// A watch started by Loop::watch(). Move-only.
class Watch {
 public:
  Watch();
  ~Watch();  // cancels it
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&& other) noexcept;  // cancels the watch this held

  // The loop's thread only (std::logic_error from another): waits for
  // `interest` from now on. False when the watch is not active, or its
  // descriptor can no longer be watched (closed without cancel()).
  bool want(Interest interest);
  // Stops it; the descriptor stays open. Any thread: from another, the
  // loop stops it soon after, so its callback may run once more meanwhile
  // (destroy what the callback uses only on the loop's thread, or after
  // the loop has ended). Nothing for a watch cancelled before, or whose
  // loop ended.
  void cancel();
  // True until cancelled or its loop ended. Read it on the loop's thread.
  bool active() const;
  // What it waits for now (none once it is not active). The loop's thread.
  Interest interest() const;

 private:
  friend class Loop;
  std::unique_ptr<io::FdWatch> watch_;
  std::shared_ptr<io::LoopInbox> inbox_;
};

}  // namespace lirn
