#include "lirn/io/timer_heap.h"

#include <algorithm>

namespace lirn::io {

TimerHeap::~TimerHeap() {
  for (Timer* timer : heap_) timer->at_ = Timer::kUnarmed;
  for (Timer* timer : firing_) {
    if (timer != nullptr) timer->at_ = Timer::kUnarmed;
  }
}

void TimerHeap::start(Timer& timer, std::int64_t due, std::int64_t period) {
  cancel(timer);
  timer.due_ = due;
  timer.period_ = std::max<std::int64_t>(period, 0);
  timer.order_ = next_order_++;
  push(timer);
}

void TimerHeap::cancel(Timer& timer) {
  if (!timer.armed()) return;
  if ((timer.at_ & kFiring) != 0) {
    firing_[timer.at_ & ~kFiring] = nullptr;
    --firing_armed_;
  } else {
    remove_at(timer.at_);
  }
  timer.at_ = Timer::kUnarmed;
}

void TimerHeap::push(Timer& timer) {
  heap_.push_back(&timer);
  timer.at_ = heap_.size() - 1;
  sift_up(timer.at_);
}

void TimerHeap::remove_at(std::size_t at) {
  Timer* const last = heap_.back();
  heap_.pop_back();
  if (at == heap_.size()) return;  // it was the last
  place(last, at);
  sift_up(at);
  sift_down(last->at_);
}

void TimerHeap::sift_up(std::size_t at) {
  Timer* const timer = heap_[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!before(timer, heap_[parent])) break;
    place(heap_[parent], at);
    at = parent;
  }
  place(timer, at);
}

void TimerHeap::sift_down(std::size_t at) {
  Timer* const timer = heap_[at];
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= size) break;
    if (child + 1 < size && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], timer)) break;
    place(heap_[child], at);
    at = child;
  }
  place(timer, at);
}

std::size_t TimerHeap::advance(std::int64_t now) {
  if (heap_.empty() || heap_.front()->due_ > now) return 0;
  // The due timers leave the heap before any callback runs: a callback may
  // cancel or start any of them, or start new ones, which wait for the
  // next advance().
  const bool nested = !firing_.empty();  // advance() from a callback: the outer one fires
  if (nested) return 0;
  while (!heap_.empty() && heap_.front()->due_ <= now) {
    Timer* const timer = heap_.front();
    remove_at(0);
    timer->at_ = kFiring | firing_.size();
    firing_.push_back(timer);
    ++firing_armed_;
  }
  std::size_t fired = 0;
  for (std::size_t i = 0; i < firing_.size(); ++i) {
    Timer* const timer = firing_[i];
    if (timer == nullptr) continue;  // cancelled or started again by an earlier callback
    firing_[i] = nullptr;
    --firing_armed_;
    if (timer->period_ > 0) {
      // Armed again before its callback runs, which may cancel it.
      timer->due_ += timer->period_;
      if (timer->due_ <= now) timer->due_ = now + timer->period_;
      timer->order_ = next_order_++;
      push(*timer);
    } else {
      timer->at_ = Timer::kUnarmed;
    }
    ++fired;
    if (timer->callback != nullptr) timer->callback(timer->argument, *timer);
  }
  firing_.clear();
  return fired;
}

std::int64_t TimerHeap::next_wait(std::int64_t now) const {
  if (heap_.empty()) return -1;
  return std::max<std::int64_t>(heap_.front()->due_ - now, 0);
}

}  // namespace lirn::io
