// The loop's inbox: work posted from other threads runs on the loop in
// order, timers started on the loop fire and can be cancelled, and an
// inbox whose loop has ended takes nothing.

#include "lirn/io/loop_inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lirn/io/event_loop.h"
#include "served_support.h"

namespace lirn::io {
namespace {

using namespace std::chrono_literals;

class EventLoopInbox : public testing::Test {
 protected:
  // A loop with no connections, served on a thread of the test.
  void SetUp() override {
    EventLoopSettings settings;
    // The build's backend, or the one LIRN_TEST_POLLER names (served_support.h).
    settings.poller = lirn::served_support::on_build_mechanism();
    settings.host = "127.0.0.1";
    settings.family = AddressFamily::ipv4;
    settings.sessions = &factory_;
    EventLoopOrError made = EventLoop::create(settings);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<EventLoop>>(made));
    loop_ = std::move(std::get<std::unique_ptr<EventLoop>>(made));
    inbox_ = loop_->inbox();
    thread_ = std::thread([this] { loop_->run(); });
  }
  void TearDown() override {
    if (loop_ != nullptr) loop_->stop();
    thread_.join();
    loop_.reset();
  }

  // Runs `work` on the loop and waits for it (5 s at most).
  template <typename Work>
  bool on_loop(Work work) {
    std::atomic<bool> done{false};
    if (!inbox_->post([&] {
          work();
          done = true;
        })) {
      return false;
    }
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(1ms);
    return done;
  }

  struct NoSessions final : SessionFactory {
    std::size_t session_size() const override { return 1; }
    std::size_t session_align() const override { return 1; }
    Session* open(void*, const SessionStart&) override { return nullptr; }
  } factory_;
  std::unique_ptr<EventLoop> loop_;
  std::shared_ptr<LoopInbox> inbox_;
  std::thread thread_;
};

TEST_F(EventLoopInbox, WorkPostedFromThreadsRunsOnTheLoopInOrder) {
  std::thread::id loop_thread;
  ASSERT_TRUE(on_loop([&] { loop_thread = std::this_thread::get_id(); }));
  std::vector<int> seen;  // the loop's thread only
  std::atomic<int> wrong_thread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        inbox_->post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) wrong_thread.fetch_add(1);
          seen.push_back(t * 1000 + i);
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  std::vector<int> copy;
  ASSERT_TRUE(on_loop([&] { copy = seen; }));
  EXPECT_EQ(wrong_thread.load(), 0);
  ASSERT_EQ(copy.size(), 400u);
  // Each poster's work in the order it posted it.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (const int value : copy) {
      if (value / 1000 != t) continue;
      EXPECT_GT(value % 1000, last);
      last = value % 1000;
    }
  }
}

TEST_F(EventLoopInbox, TimersFireAndStopWhenCancelled) {
  std::atomic<int> once{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> repeated{0};
  LoopTimer repeating;
  ASSERT_TRUE(on_loop([&] {
    inbox_->after(100ms, [&] { once.fetch_add(1); });
    LoopTimer never = inbox_->after(100ms, [&] { cancelled.fetch_add(1); });
    never.cancel();
    EXPECT_FALSE(never.active());
    repeating = inbox_->every(100ms, [&] {
      if (repeated.fetch_add(1) + 1 == 3) repeating.cancel();  // stops itself
    });
  }));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_EQ(repeated.load(), 3);
  bool active = true;
  ASSERT_TRUE(on_loop([&] { active = repeating.active(); }));
  EXPECT_FALSE(active);
}

// after() is kept to the millisecond, not to a wheel slot: ten timers due
// 10 ms apart across 100 ms would, on 100 ms slots, fire at one or two slot
// ends, most of them tens of milliseconds late. Each must not fire early;
// the median may be late by scheduling only (the bound is far above what
// a busy machine adds, and far below what a slot would).
TEST_F(EventLoopInbox, AfterFiresOnItsMillisecondNotASlotLate) {
  using Clock = std::chrono::steady_clock;
  constexpr int kTimers = 10;
  std::vector<Clock::duration> late(kTimers);
  std::vector<Clock::duration> waited(kTimers);
  std::atomic<int> fired{0};
  ASSERT_TRUE(on_loop([&] {
    for (int i = 0; i < kTimers; ++i) {
      const auto delay = std::chrono::milliseconds(200 + 10 * i);
      const Clock::time_point begin = Clock::now();
      inbox_->after(delay, [&, i, delay, begin] {
        waited[i] = Clock::now() - begin;
        late[i] = waited[i] - delay;
        fired.fetch_add(1);
      });
    }
  }));
  for (int i = 0; i < 5000 && fired.load() < kTimers; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fired.load(), kTimers);
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_GE(waited[i], std::chrono::milliseconds(200 + 10 * i)) << i;  // never early
  }
  std::sort(late.begin(), late.end());
  EXPECT_LT(late[kTimers / 2], 25ms) << "median lateness";
}

// Work posted on the loop's own thread wakes nothing (the loop is awake):
// the loop must run it before it next sleeps, not a housekeeping tick
// (a second) later. Also work posted by such work, and by a timer.
TEST_F(EventLoopInbox, WorkPostedOnTheLoopsThreadRunsBeforeTheLoopSleeps) {
  using Clock = std::chrono::steady_clock;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ran{0};
    const Clock::time_point begin = Clock::now();
    ASSERT_TRUE(on_loop([&] {
      inbox_->post([&] {
        ran.fetch_add(1);
        inbox_->post([&] { ran.fetch_add(1); });
      });
      inbox_->after(0ms, [&] { inbox_->post([&] { ran.fetch_add(1); }); });
    }));
    for (int i = 0; i < 5000 && ran.load() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), 3);
    EXPECT_LT(Clock::now() - begin, 500ms) << round;
  }
}

TEST_F(EventLoopInbox, AFunctionThatThrowsIsReportedAndTheLoopGoesOn) {
  testing::internal::CaptureStderr();
  inbox_->post([] { throw std::runtime_error("posted"); });
  ASSERT_TRUE(on_loop([&] { inbox_->after(1ms, [] { throw std::runtime_error("timer"); }); }));
  std::this_thread::sleep_for(300ms);
  bool ran = false;
  EXPECT_TRUE(on_loop([&] { ran = true; }));
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_NE(lines.find("A function posted to the loop threw"), std::string::npos) << lines;
  EXPECT_NE(lines.find("A loop timer's function threw"), std::string::npos) << lines;
}

TEST_F(EventLoopInbox, AnInboxWhoseLoopEndedTakesNothing) {
  std::atomic<int> ran{0};
  LoopTimer pending;
  ASSERT_TRUE(on_loop([&] { pending = inbox_->after(60s, [&] { ran.fetch_add(1); }); }));
  loop_->stop();
  thread_.join();
  loop_.reset();  // the loop ends; the test still holds its inbox
  EXPECT_FALSE(inbox_->post([&] { ran.fetch_add(1); }));
  EXPECT_FALSE(pending.active());
  pending.cancel();  // nothing to cancel, and no harm
  EXPECT_FALSE(inbox_->after(1ms, [&] { ran.fetch_add(1); }).active());
  EXPECT_EQ(ran.load(), 0);
  thread_ = std::thread([] {});
  loop_ = nullptr;
}

}  // namespace
}  // namespace lirn::io
