#include "lirn/io/timer_wheel.h"

#include <algorithm>

namespace lirn::io {

TimerWheel::TimerWheel(std::int64_t now_ms)
    : heads_(std::make_unique<Timer[]>(kSlots)),
      cursor_(std::max<std::int64_t>(slot_of(now_ms), 0)) {
  for (std::size_t i = 0; i < kSlots; ++i) heads_[i].prev_ = heads_[i].next_ = &heads_[i];
}

TimerWheel::~TimerWheel() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    Timer& h = heads_[i];
    while (h.next_ != &h) {
      Timer* t = h.next_;
      unlink(*t);
    }
  }
}

void TimerWheel::link(Timer& timer) {
  // Into the slot its due time falls in, but never one already done.
  Timer& h = head(std::max(slot_of(timer.due_ms_), cursor_));
  timer.next_ = &h;
  timer.prev_ = h.prev_;
  h.prev_->next_ = &timer;
  h.prev_ = &timer;
}

void TimerWheel::unlink(Timer& timer) {
  timer.prev_->next_ = timer.next_;
  timer.next_->prev_ = timer.prev_;
  timer.prev_ = timer.next_ = nullptr;
}

void TimerWheel::start(Timer& timer, std::int64_t due_ms, std::int64_t period_ms) {
  if (timer.armed()) {
    unlink(timer);
  } else {
    ++armed_;
  }
  timer.due_ms_ = due_ms;
  timer.period_ms_ = std::max<std::int64_t>(period_ms, 0);
  link(timer);
}

void TimerWheel::cancel(Timer& timer) {
  if (!timer.armed()) return;
  unlink(timer);
  --armed_;
}

std::size_t TimerWheel::advance(std::int64_t now_ms) {
  const std::int64_t now_slot = slot_of(now_ms);
  // Only slots that have ended are done: a slot's timers may be due up to its end.
  const std::int64_t last_done = now_slot - 1;
  if (last_done < cursor_) return 0;
  // After a long pause every slot is due at most once: a revolution sees
  // every timer.
  if (last_done - cursor_ >= static_cast<std::int64_t>(kSlots)) {
    cursor_ = last_done - static_cast<std::int64_t>(kSlots) + 1;
  }
  std::size_t fired = 0;
  while (cursor_ <= last_done) {
    const std::int64_t slot = cursor_++;
    fired += fire_slot(slot, now_ms);
  }
  return fired;
}

std::size_t TimerWheel::fire_slot(std::int64_t slot, std::int64_t now_ms) {
  // The slot's timers move to a list of their own first: a callback may
  // cancel any of them, or arm timers into the wheel, while this one runs.
  Timer pending;
  pending.prev_ = pending.next_ = &pending;
  Timer& h = head(slot);
  if (h.next_ == &h) return 0;
  pending.next_ = h.next_;
  pending.prev_ = h.prev_;
  pending.next_->prev_ = &pending;
  pending.prev_->next_ = &pending;
  h.prev_ = h.next_ = &h;

  std::size_t fired = 0;
  while (pending.next_ != &pending) {
    Timer& t = *pending.next_;
    unlink(t);
    if (t.due_ms_ > now_ms) {
      link(t);  // due in a later revolution
      continue;
    }
    if (t.period_ms_ > 0) {
      // Armed again before its callback runs, which may cancel it.
      t.due_ms_ += t.period_ms_;
      if (t.due_ms_ <= now_ms) t.due_ms_ = now_ms + t.period_ms_;
      link(t);
    } else {
      --armed_;
    }
    ++fired;
    if (t.callback != nullptr) t.callback(t.argument, t);
  }
  pending.prev_ = pending.next_ = nullptr;
  return fired;
}

std::int64_t TimerWheel::next_wait(std::int64_t now_ms) const {
  if (armed_ == 0) return -1;
  // A slot is looked at once it has ended: the first one holding a timer.
  std::int64_t slot = cursor_;
  while (slot < cursor_ + kLookAhead - 1 && head(slot).next_ == &head(slot)) ++slot;
  return std::max<std::int64_t>((slot + 1) * kSlotMs - now_ms, 0);
}

}  // namespace lirn::io
