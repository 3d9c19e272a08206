// The application's timers on a clock the tests move by hand: each fires
// at its millisecond (never early, never a step late), in due order with
// ties in start order; cancelling and restarting, also from a callback;
// repeating timers; and the wait the loop is given.

#include "lirn/io/timer_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace lirn::io {
namespace {

using Timer = TimerHeap::Timer;

struct Log {
  std::int64_t* now = nullptr;
  std::vector<std::int64_t> fired;
};

void note(void* argument, Timer&) {
  auto* log = static_cast<Log*>(argument);
  log->fired.push_back(*log->now);
}

// Moves the clock to `until` in steps of `step`, advancing each time.
void run_until(TimerHeap& heap, std::int64_t& now, std::int64_t until, std::int64_t step = 1) {
  while (now < until) {
    now = std::min(now + step, until);
    heap.advance(now);
  }
}

TEST(TimerHeap, OneShotFiresAtItsMillisecond) {
  // A 200 ms timer on a wheel of 100 ms slots could fire at 299 ms.
  const std::int64_t delays[] = {0, 1, 99, 100, 101, 199, 200, 201, 5000};
  for (const std::int64_t delay : delays) {
    std::int64_t now = 1037;  // a clock that starts anywhere
    TimerHeap heap;
    Log log{&now, {}};
    Timer timer(note, &log);
    heap.start(timer, now + delay);
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(heap.next_wait(now), delay);
    run_until(heap, now, 1037 + delay + 500);
    ASSERT_EQ(log.fired, std::vector<std::int64_t>{1037 + std::max<std::int64_t>(delay, 1)})
        << delay;  // a timer due now fires at the next advance, one step on
    EXPECT_FALSE(timer.armed());
    EXPECT_EQ(heap.armed(), 0u);
    EXPECT_EQ(heap.next_wait(now), -1);
  }
}

TEST(TimerHeap, TheWaitIsUntilTheEarliestTimer) {
  TimerHeap heap;
  Log log;
  Timer a(note, &log), b(note, &log);
  EXPECT_EQ(heap.next_wait(0), -1);  // nothing armed: the loop may sleep long
  heap.start(a, 500);
  heap.start(b, 200);
  EXPECT_EQ(heap.next_wait(0), 200);
  EXPECT_EQ(heap.next_wait(150), 50);
  EXPECT_EQ(heap.next_wait(300), 0);  // overdue: no sleep at all
  heap.cancel(b);
  EXPECT_EQ(heap.next_wait(0), 500);
  heap.cancel(a);
  EXPECT_EQ(heap.next_wait(0), -1);
}

// Fired order: by due time, ties in start order, on any step.
struct Order {
  std::vector<int>* seen;
  int id;
};
void record_order(void* argument, Timer&) {
  auto* o = static_cast<Order*>(argument);
  o->seen->push_back(o->id);
}

TEST(TimerHeap, ManyTimersFireOnceInDueOrderAndTiesInStartOrder) {
  constexpr int kTimers = 5000;
  for (const std::int64_t step : {std::int64_t{1}, std::int64_t{7}, std::int64_t{1000}}) {
    std::int64_t now = 0;
    TimerHeap heap;
    std::mt19937 random(99);
    std::vector<int> seen;
    std::vector<Order> orders(kTimers);
    auto timers = std::make_unique<Timer[]>(kTimers);
    std::vector<std::int64_t> dues(kTimers);
    for (int i = 0; i < kTimers; ++i) {
      orders[i] = Order{&seen, i};
      timers[i].callback = record_order;
      timers[i].argument = &orders[i];
      dues[i] = static_cast<std::int64_t>(random() % 3000);  // many ties
      heap.start(timers[i], dues[i]);
    }
    // Every fourth cancelled, every fifth moved later: removal from the
    // middle of the heap keeps it ordered.
    for (int i = 0; i < kTimers; i += 4) heap.cancel(timers[i]);
    for (int i = 1; i < kTimers; i += 5) {
      if (i % 4 == 0) continue;  // cancelled stays cancelled
      dues[i] += 1500;
      heap.start(timers[i], dues[i]);
    }
    run_until(heap, now, 5000, step);
    std::vector<int> expected;
    for (int i = 0; i < kTimers; ++i) {
      if (i % 4 != 0) expected.push_back(i);
    }
    // Moved timers were started after all others: last among their ties.
    std::vector<std::uint64_t> started(kTimers);
    for (int i = 0; i < kTimers; ++i) started[i] = static_cast<std::uint64_t>(i);
    for (int i = 1; i < kTimers; i += 5) started[i] += kTimers;  // the moved ones
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
      return dues[a] != dues[b] ? dues[a] < dues[b] : started[a] < started[b];
    });
    // With a coarse step, the timers of one advance still fire in due order.
    EXPECT_EQ(seen, expected) << "step " << step;
    EXPECT_EQ(heap.armed(), 0u);
  }
}

TEST(TimerHeap, RepeatingFiresEveryPeriodAndSkipsWhatItMissed) {
  std::int64_t now = 0;
  TimerHeap heap;
  Log log{&now, {}};
  Timer timer(note, &log);
  heap.start(timer, 50, 50);
  run_until(heap, now, 260);
  EXPECT_EQ(log.fired, (std::vector<std::int64_t>{50, 100, 150, 200, 250}));
  // A pause of a second: one run, then the period from there.
  now = 1260;
  heap.advance(now);
  EXPECT_EQ(log.fired.back(), 1260);
  EXPECT_EQ(timer.due(), 1310);
  heap.cancel(timer);
  run_until(heap, now, 2000);
  EXPECT_EQ(log.fired.size(), 6u);
  EXPECT_EQ(heap.armed(), 0u);
}

// Callbacks that cancel a timer due in the same advance, restart
// themselves at once, and start a timer already due.
struct Actions {
  TimerHeap* heap = nullptr;
  std::int64_t* now = nullptr;
  Timer* victim = nullptr;
  Timer* follower = nullptr;
  int restarts = 0;
  std::vector<std::pair<int, std::int64_t>> order;
};
void cancel_victim(void* argument, Timer&) {
  auto* a = static_cast<Actions*>(argument);
  a->order.emplace_back(1, *a->now);
  a->heap->cancel(*a->victim);
  a->heap->start(*a->follower, *a->now);  // due now: the next advance
}
void victim_fired(void* argument, Timer&) {
  auto* a = static_cast<Actions*>(argument);
  a->order.emplace_back(2, *a->now);
}
void follower_fired(void* argument, Timer&) {
  auto* a = static_cast<Actions*>(argument);
  a->order.emplace_back(3, *a->now);
}
void restart_self(void* argument, Timer& self) {
  auto* a = static_cast<Actions*>(argument);
  a->order.emplace_back(4, *a->now);
  // Due at once each time: it must not hold one advance forever.
  if (++a->restarts < 3) a->heap->start(self, *a->now);
}

TEST(TimerHeap, CallbacksMayCancelAndStartTimers) {
  std::int64_t now = 0;
  TimerHeap heap;
  Actions actions;
  actions.heap = &heap;
  actions.now = &now;
  Timer canceller(cancel_victim, &actions), victim(victim_fired, &actions),
      follower(follower_fired, &actions), self(restart_self, &actions);
  actions.victim = &victim;
  actions.follower = &follower;
  heap.start(canceller, 100);
  heap.start(victim, 100);  // due with the canceller, started after it
  heap.start(self, 300);
  now = 100;
  EXPECT_EQ(heap.advance(now), 1u);
  EXPECT_FALSE(victim.armed());
  EXPECT_TRUE(follower.armed());
  now = 101;
  EXPECT_EQ(heap.advance(now), 1u);
  now = 300;
  EXPECT_EQ(heap.advance(now), 1u);  // once per advance, though due again at once
  EXPECT_EQ(heap.advance(now), 1u);
  EXPECT_EQ(heap.advance(now), 1u);
  EXPECT_EQ(heap.advance(now), 0u);
  EXPECT_EQ(actions.order, (std::vector<std::pair<int, std::int64_t>>{
                               {1, 100}, {3, 101}, {4, 300}, {4, 300}, {4, 300}}));
  EXPECT_EQ(heap.armed(), 0u);
}

TEST(TimerHeap, ATimerOutlivingTheHeapIsDisarmed) {
  Timer timer(note, nullptr);
  {
    TimerHeap heap;
    heap.start(timer, 10);
    EXPECT_TRUE(timer.armed());
  }
  EXPECT_FALSE(timer.armed());
}

}  // namespace
}  // namespace lirn::io
