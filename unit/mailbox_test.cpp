// The loop's mailbox against a real poller: work posted from several
// threads all runs, on the thread that runs the mailbox, in the order each
// thread posted it; a post wakes a wait in progress; raise() sets its flag
// and wakes. Every wait is bounded.

#include "lirn/io/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lirn/io/poller.h"

namespace lirn::io {
namespace {

using namespace std::chrono_literals;

class MailboxTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(poller_.open(error)) << error;
  }

  // What the loop does each round: wait (woken by posts), then run the mail.
  std::size_t round(std::chrono::milliseconds timeout) {
    poller_.wait(events_, static_cast<int>(timeout.count()));
    return mailbox_.run();
  }

  Poller poller_;
  Mailbox mailbox_{poller_};
  Readiness events_[Poller::kMaxEvents];
};

// One posted piece of work: which thread posted it, its number there, and
// where the running thread writes down that it ran.
struct Letter {
  int thread = 0;
  int number = 0;
  std::vector<Letter*>* ran = nullptr;
  std::thread::id* ran_on = nullptr;
};

void deliver(void* argument) {
  auto* letter = static_cast<Letter*>(argument);
  letter->ran->push_back(letter);
  *letter->ran_on = std::this_thread::get_id();
}

TEST_F(MailboxTest, WorkFromManyThreadsRunsOnceEachInOrderPerThread) {
  constexpr int kThreads = 6;
  constexpr int kLetters = 2000;
  std::vector<Letter*> ran;  // written by this thread only, inside run()
  std::thread::id ran_on;
  std::vector<std::vector<Letter>> letters(kThreads, std::vector<Letter>(kLetters));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLetters; ++i) letters[t][i] = Letter{t, i, &ran, &ran_on};
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([this, &letters, t] {
      for (Letter& letter : letters[t]) mailbox_.post(deliver, &letter);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ran.size() < static_cast<std::size_t>(kThreads * kLetters) &&
         std::chrono::steady_clock::now() < deadline) {
    round(1000ms);
  }
  for (std::thread& p : posters) p.join();
  round(0ms);  // nothing is left, and nothing runs twice

  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kLetters));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  std::vector<int> next(kThreads, 0);
  for (const Letter* letter : ran) {
    ASSERT_EQ(letter->number, next[letter->thread]) << "thread " << letter->thread;
    ++next[letter->thread];
  }
  EXPECT_EQ(mailbox_.run(), 0u);
}

TEST_F(MailboxTest, PostWakesAWaitInProgress) {
  std::vector<Letter*> ran;
  std::thread::id ran_on;
  Letter letter{0, 0, &ran, &ran_on};
  const auto begin = std::chrono::steady_clock::now();
  std::thread poster([this, &letter] {
    std::this_thread::sleep_for(50ms);
    mailbox_.post(deliver, &letter);
  });
  std::size_t count = 0;
  for (int i = 0; i < 10 && count == 0; ++i) count = round(10000ms);
  poster.join();
  EXPECT_EQ(count, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5000ms);
  ASSERT_EQ(ran.size(), 1u);
}

// Work that posted work posts while the mailbox runs waits for the next round (the
// loop gets its other work done first), and that round is not delayed.
void post_again(void* argument);

struct Relay {
  Mailbox* mailbox;
  int left;
  std::vector<int> rounds;  // the run() number each hop ran in
  int current_round = 0;
};

void post_again(void* argument) {
  auto* relay = static_cast<Relay*>(argument);
  relay->rounds.push_back(relay->current_round);
  if (--relay->left > 0) relay->mailbox->post(post_again, relay);
}

TEST_F(MailboxTest, WorkPostedWhileRunningWaitsForTheNextRound) {
  Relay relay{&mailbox_, 3, {}, 0};
  mailbox_.post(post_again, &relay);
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 1; i <= 3; ++i) {
    relay.current_round = i;
    EXPECT_EQ(round(10000ms), 1u) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5000ms);
  EXPECT_EQ(relay.rounds, (std::vector<int>{1, 2, 3}));
}

TEST_F(MailboxTest, RaiseSetsTheFlagAndWakes) {
  std::atomic<bool> flag{false};
  const auto begin = std::chrono::steady_clock::now();
  std::thread raiser([this, &flag] {
    std::this_thread::sleep_for(50ms);
    mailbox_.raise(flag);
  });
  poller_.wait(events_, 10000);
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5000ms);
  EXPECT_TRUE(flag.load());
  EXPECT_EQ(mailbox_.run(), 0u);  // a raised flag is not posted work
}

}  // namespace
}  // namespace lirn::io
