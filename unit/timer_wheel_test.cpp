// The loop's timer wheel on a clock the tests move by hand: one-shot and
// repeating timers, cancelling (also from a callback), many timers at
// once, and a long pause between advances.

#include "lirn/io/timer_wheel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace lirn::io {
namespace {

using Timer = TimerWheel::Timer;
constexpr std::int64_t kSlot = TimerWheel::kSlotMs;

// What a timer saw: the times it fired at.
struct Log {
  std::int64_t* now = nullptr;
  std::vector<std::int64_t> fired;
};

void note(void* argument, Timer&) {
  auto* log = static_cast<Log*>(argument);
  log->fired.push_back(*log->now);
}

// Moves the clock from `now` to `until` in steps of `step`, advancing each time.
void run_until(TimerWheel& wheel, std::int64_t& now, std::int64_t until, std::int64_t step = 1) {
  while (now < until) {
    now = std::min(now + step, until);
    wheel.advance(now);
  }
}

TEST(TimerWheel, OneShotFiresOnceNeverEarlyAtMostASlotLate) {
  const std::int64_t dues[] = {0, 1, kSlot - 1, kSlot, 250, 999, 5000, 150000, 400000};
  for (const std::int64_t due : dues) {
    std::int64_t now = 1000;  // a clock that does not start at 0
    TimerWheel wheel(now);
    Log log{&now, {}};
    Timer timer(note, &log);
    wheel.start(timer, now + due);
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(wheel.armed(), 1u);
    run_until(wheel, now, 1000 + due + 3 * kSlot);
    ASSERT_EQ(log.fired.size(), 1u) << due;
    EXPECT_GE(log.fired[0], 1000 + due) << due;
    EXPECT_LE(log.fired[0], 1000 + due + kSlot) << due;
    EXPECT_FALSE(timer.armed()) << due;
    EXPECT_EQ(wheel.armed(), 0u);
  }
}

TEST(TimerWheel, RepeatingFiresEveryPeriodUntilCancelled) {
  std::int64_t now = 0;
  TimerWheel wheel(now);
  Log log{&now, {}};
  Timer timer(note, &log);
  wheel.start(timer, 1000, 1000);
  run_until(wheel, now, 10000 + kSlot, 10);
  ASSERT_EQ(log.fired.size(), 10u);
  for (std::size_t i = 0; i < log.fired.size(); ++i) {
    const auto due = static_cast<std::int64_t>(i + 1) * 1000;
    EXPECT_GE(log.fired[i], due) << i;
    EXPECT_LE(log.fired[i], due + kSlot) << i;
  }
  EXPECT_TRUE(timer.armed());
  wheel.cancel(timer);
  EXPECT_FALSE(timer.armed());
  run_until(wheel, now, 20000, 10);
  EXPECT_EQ(log.fired.size(), 10u);
  EXPECT_EQ(wheel.armed(), 0u);
}

TEST(TimerWheel, CancelledOrMovedTimersFireOnlyWhenStillDue) {
  std::int64_t now = 0;
  TimerWheel wheel(now);
  Log cancelled{&now, {}}, moved_later{&now, {}}, moved_earlier{&now, {}};
  Timer a(note, &cancelled), b(note, &moved_later), c(note, &moved_earlier);
  wheel.start(a, 500);
  wheel.start(b, 500);
  wheel.start(c, 5000);
  wheel.cancel(a);
  wheel.cancel(a);  // twice: nothing happens
  wheel.start(b, 3000);
  wheel.start(c, 200);
  EXPECT_EQ(wheel.armed(), 2u);
  run_until(wheel, now, 10000);
  EXPECT_TRUE(cancelled.fired.empty());
  ASSERT_EQ(moved_later.fired.size(), 1u);
  EXPECT_GE(moved_later.fired[0], 3000);
  ASSERT_EQ(moved_earlier.fired.size(), 1u);
  EXPECT_LE(moved_earlier.fired[0], 200 + kSlot);
}

// Callbacks that cancel a timer due in the same slot, cancel themselves
// while repeating, and arm a timer whose time has passed already.
struct Actions {
  TimerWheel* wheel = nullptr;
  std::int64_t* now = nullptr;
  Timer* victim = nullptr;
  Timer* follower = nullptr;
  int self_cancel_after = 0;
  std::vector<int> order;
};

void cancel_victim(void* argument, Timer&) {
  auto* a = static_cast<Actions*>(argument);
  a->order.push_back(1);
  a->wheel->cancel(*a->victim);
  a->wheel->start(*a->follower, *a->now - 50);  // already past: next slot
}
void victim_fired(void* argument, Timer&) { static_cast<Actions*>(argument)->order.push_back(2); }
void follower_fired(void* argument, Timer&) { static_cast<Actions*>(argument)->order.push_back(3); }
void repeat_then_stop(void* argument, Timer& self) {
  auto* a = static_cast<Actions*>(argument);
  a->order.push_back(4);
  if (--a->self_cancel_after == 0) a->wheel->cancel(self);
}

TEST(TimerWheel, CallbacksMayCancelAndStartTimers) {
  std::int64_t now = 0;
  TimerWheel wheel(now);
  Actions actions;
  actions.wheel = &wheel;
  actions.now = &now;
  Timer canceller(cancel_victim, &actions), victim(victim_fired, &actions),
      follower(follower_fired, &actions), repeating(repeat_then_stop, &actions);
  actions.victim = &victim;
  actions.follower = &follower;
  actions.self_cancel_after = 3;
  // Both in one slot, the canceller first.
  wheel.start(canceller, 1010);
  wheel.start(victim, 1020);
  wheel.start(repeating, 2000, 500);
  run_until(wheel, now, 1200, 100);  // one advance per slot
  EXPECT_EQ(actions.order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(victim.armed());
  run_until(wheel, now, 6000, 100);
  EXPECT_EQ(actions.order, (std::vector<int>{1, 3, 4, 4, 4}));
  EXPECT_FALSE(repeating.armed());
  EXPECT_EQ(wheel.armed(), 0u);
}

// Thousands of timers, due anywhere up to several revolutions ahead, some
// cancelled: each one left fires exactly once, in time, whatever the steps.
TEST(TimerWheel, ManyTimersEachFireOnceInTime) {
  constexpr int kTimers = 20000;
  const std::int64_t span = 3 * static_cast<std::int64_t>(TimerWheel::kSlots) * kSlot;
  for (const std::int64_t step : {std::int64_t{1}, std::int64_t{37}, std::int64_t{450}}) {
    std::int64_t now = 77;
    TimerWheel wheel(now);
    std::vector<Log> logs(kTimers);
    auto timers = std::make_unique<Timer[]>(kTimers);
    std::mt19937 random(12345);
    std::vector<std::int64_t> dues(kTimers);
    for (int i = 0; i < kTimers; ++i) {
      logs[i].now = &now;
      timers[i].callback = note;
      timers[i].argument = &logs[i];
      dues[i] = now + static_cast<std::int64_t>(random() % span);
      wheel.start(timers[i], dues[i]);
    }
    for (int i = 0; i < kTimers; i += 3) wheel.cancel(timers[i]);
    run_until(wheel, now, 77 + span + 2 * kSlot + step, step);
    for (int i = 0; i < kTimers; ++i) {
      if (i % 3 == 0) {
        ASSERT_TRUE(logs[i].fired.empty()) << i;
        continue;
      }
      ASSERT_EQ(logs[i].fired.size(), 1u) << i << " step " << step;
      ASSERT_GE(logs[i].fired[0], dues[i]) << i;
      ASSERT_LE(logs[i].fired[0], dues[i] + kSlot + step) << i << " step " << step;
    }
    EXPECT_EQ(wheel.armed(), 0u);
  }
}

// After a pause of many revolutions, everything due fires once, a
// repeating timer once (the missed periods are skipped), and what is not
// due yet still waits.
TEST(TimerWheel, LongPauseFiresWhatIsDueOnce) {
  std::int64_t now = 0;
  TimerWheel wheel(now);
  Log early{&now, {}}, repeating{&now, {}}, later{&now, {}};
  Timer a(note, &early), b(note, &repeating), c(note, &later);
  wheel.start(a, 300);
  wheel.start(b, 1000, 1000);
  const std::int64_t pause = 10 * static_cast<std::int64_t>(TimerWheel::kSlots) * kSlot;
  wheel.start(c, pause + 5000);
  now = pause;
  wheel.advance(now);
  EXPECT_EQ(early.fired.size(), 1u);
  EXPECT_EQ(repeating.fired.size(), 1u);
  EXPECT_TRUE(later.fired.empty());
  EXPECT_GE(b.due_ms(), now);
  run_until(wheel, now, pause + 5000 + 2 * kSlot, 50);
  EXPECT_EQ(later.fired.size(), 1u);
  EXPECT_EQ(repeating.fired.size(), 6u);
}

TEST(TimerWheel, NextWaitIsTheEndOfTheNextSlotHoldingATimer) {
  std::int64_t now = 1030;
  TimerWheel wheel(now);
  EXPECT_EQ(wheel.next_wait(now), -1);  // nothing armed: nothing to wait for
  Log log{&now, {}};
  Timer far(note, &log), near(note, &log);
  wheel.start(far, 50000);
  // Nothing within the look-ahead: its last slot's end.
  EXPECT_EQ(wheel.next_wait(now), (10 + TimerWheel::kLookAhead) * kSlot - now);
  wheel.start(near, 1500);
  EXPECT_EQ(wheel.next_wait(now), 1600 - now);
  now = 1600;
  EXPECT_EQ(wheel.advance(now), 1u);
  EXPECT_EQ(log.fired, (std::vector<std::int64_t>{1600}));
  wheel.start(near, 1650);  // in the slot not yet ended
  EXPECT_EQ(wheel.next_wait(now), 100);
  wheel.start(near, 1000);  // already past: the slot not yet ended
  EXPECT_EQ(wheel.next_wait(now), 100);
}

}  // namespace
}  // namespace lirn::io
