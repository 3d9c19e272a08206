#pragma once
// The loop's timers: one-shot and repeating, cancellable, on a hashed wheel
// of kSlots slots of kSlotMs each. Starting, moving and cancelling a timer
// cost O(1); advancing looks only at the slots whose time has passed, and
// in each only at the timers hashed there, so nothing scans every
// connection. A timer fires at the first advance() after the end of the
// slot its due time falls in: never early, at most kSlotMs late (plus the
// time until the owner calls advance()).
//
// Timers are intrusive: each lives in its owner's memory (a connection's
// slot, say), so arming one allocates nothing. An armed timer must be
// cancelled before its memory goes, or outlive the wheel (whose
// destructor disarms every timer still armed).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lirn::io {

class TimerWheel {
 public:
  static constexpr std::int64_t kSlotMs = 100;
  // 1024 slots of 100 ms: a revolution is about 100 s; a timer due later
  // is looked at once a revolution until it is due.
  static constexpr std::size_t kSlots = 1024;

  class Timer;
  // Runs on the loop's thread when `timer` fires. It may start or cancel
  // any timer, this one too (a repeating timer cancelled here stops).
  using Callback = void (*)(void* argument, Timer& timer);

  class Timer {
   public:
    Timer() = default;
    Timer(Callback callback, void* argument, std::uint32_t tag = 0)
        : callback(callback), argument(argument), tag(tag) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() = default;

    bool armed() const { return next_ != nullptr; }
    std::int64_t due_ms() const { return due_ms_; }

    Callback callback = nullptr;
    void* argument = nullptr;
    std::uint32_t tag = 0;  // the owner's, for example which connection

   private:
    friend class TimerWheel;
    Timer* prev_ = nullptr;
    Timer* next_ = nullptr;
    std::int64_t due_ms_ = 0;
    std::int64_t period_ms_ = 0;  // 0: one-shot
  };

  // Time starts at `now_ms` (any clock that does not go back).
  explicit TimerWheel(std::int64_t now_ms = 0);
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;
  ~TimerWheel();  // disarms every timer still armed

  // Arms `timer` (again, if armed) to fire at `due_ms`, and then every
  // `period_ms` after that if it is positive. A due time already past
  // fires at the next slot's end.
  void start(Timer& timer, std::int64_t due_ms, std::int64_t period_ms = 0);
  // Disarms `timer`; nothing happens if it is not armed.
  void cancel(Timer& timer);

  // Fires every timer due by `now_ms`, slot by slot; returns how many fired.
  // A repeating timer that fell behind fires once and skips the periods it
  // missed.
  std::size_t advance(std::int64_t now_ms);
  // Milliseconds until advance() has something to look at (the end of the
  // next slot that holds a timer, looking kLookAhead slots ahead at most),
  // or -1 when no timer is armed.
  std::int64_t next_wait(std::int64_t now_ms) const;
  static constexpr std::int64_t kLookAhead = 10;
  // Timers armed.
  std::size_t armed() const { return armed_; }

 private:
  static std::int64_t slot_of(std::int64_t ms) { return ms >= 0 ? ms / kSlotMs : -1; }
  // The list of slot number `slot` (counted from time 0, not wrapped).
  Timer& head(std::int64_t slot) { return heads_[static_cast<std::size_t>(slot) % kSlots]; }
  const Timer& head(std::int64_t slot) const {
    return heads_[static_cast<std::size_t>(slot) % kSlots];
  }
  void link(Timer& timer);
  static void unlink(Timer& timer);
  // Fires or moves on every timer hashed into slot number `slot`.
  std::size_t fire_slot(std::int64_t slot, std::int64_t now_ms);

  // One sentinel per slot: a circular list, empty when it points at itself.
  std::unique_ptr<Timer[]> heads_;
  // The next slot number advance() looks at; every slot before it is done.
  std::int64_t cursor_ = 0;
  std::size_t armed_ = 0;
};

}  // namespace lirn::io
