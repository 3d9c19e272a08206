#pragma once
// The application's timers (Loop::after(), Loop::every()): one-shot and
// repeating, cancellable, kept in a binary min-heap by due time, exactly
// (in whatever unit its owner counts: the loop's inbox counts
// microseconds). The wheel (timer_wheel.h) is right for the connections'
// deadlines, of which there are many and which may be a slot late; a
// handler's after(200ms) is expected at 200 ms, not up to 100 ms after
// it, and there are few of them. Starting and cancelling cost O(log n);
// the loop asks next_wait() for its wait and calls advance() after it.
//
// A timer fires at the first advance() whose time has reached its due
// time: never early, late only by the time until the owner advances.
// Timers due at the same time fire in the order they were started.
//
// Timers are intrusive, as the wheel's are: each lives in its owner's
// memory and must be cancelled before that memory goes, or outlive the
// heap (whose destructor disarms every timer still armed).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lirn::io {

class TimerHeap {
 public:
  class Timer;
  // Runs on the loop's thread when `timer` fires. It may start or cancel
  // any timer, this one too (a repeating timer cancelled here stops).
  using Callback = void (*)(void* argument, Timer& timer);

  class Timer {
   public:
    Timer() = default;
    Timer(Callback callback, void* argument) : callback(callback), argument(argument) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() = default;

    bool armed() const { return at_ != kUnarmed; }
    std::int64_t due() const { return due_; }

    Callback callback = nullptr;
    void* argument = nullptr;

   private:
    friend class TimerHeap;
    static constexpr std::size_t kUnarmed = static_cast<std::size_t>(-1);
    // Where it is: an index into the heap, or (kFiring set) into the list
    // of timers advance() is firing now.
    std::size_t at_ = kUnarmed;
    std::int64_t due_ = 0;
    std::int64_t period_ = 0;  // 0: one-shot
    std::uint64_t order_ = 0;  // start order, for timers due at once
  };

  TimerHeap() = default;
  TimerHeap(const TimerHeap&) = delete;
  TimerHeap& operator=(const TimerHeap&) = delete;
  ~TimerHeap();  // disarms every timer still armed

  // Arms `timer` (again, if armed) to fire at `due`, and then every
  // `period` after that if it is positive.
  void start(Timer& timer, std::int64_t due, std::int64_t period = 0);
  // Disarms `timer`; nothing happens if it is not armed.
  void cancel(Timer& timer);

  // Fires every timer due by `now`, the earliest first; returns how
  // many fired. Timers a callback starts due by `now` fire at the next
  // advance(), so a callback that starts itself again cannot hold the loop.
  // A repeating timer that fell behind fires once and skips the periods it
  // missed.
  std::size_t advance(std::int64_t now);
  // Time until the earliest timer is due (0 when it is), or -1 when none
  // is armed.
  std::int64_t next_wait(std::int64_t now) const;
  std::size_t armed() const { return heap_.size() + firing_armed_; }

 private:
  static constexpr std::size_t kFiring = std::size_t{1} << (sizeof(std::size_t) * 8 - 2);
  static bool before(const Timer* a, const Timer* b) {
    return a->due_ < b->due_ || (a->due_ == b->due_ && a->order_ < b->order_);
  }
  void push(Timer& timer);
  // Takes the timer at heap index `at` out of the heap.
  void remove_at(std::size_t at);
  void place(Timer* timer, std::size_t at) {
    heap_[at] = timer;
    timer->at_ = at;
  }
  void sift_up(std::size_t at);
  void sift_down(std::size_t at);

  std::vector<Timer*> heap_;
  // The timers the current advance() fires: null once cancelled or
  // started again meanwhile.
  std::vector<Timer*> firing_;
  std::size_t firing_armed_ = 0;
  std::uint64_t next_order_ = 0;
};

}  // namespace lirn::io
