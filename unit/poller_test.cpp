// The readiness interface against the backend this build chose (epoll or
// poll): what each interest reports, add, modify and remove, descriptors
// closed while watched, wake-ups, and more ready descriptors than one wait
// reports. Every wait is bounded.

#include "lirn/io/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lirn::io {
namespace {

using namespace std::chrono_literals;

// The identity the tests report a descriptor as: its number, generation 0.
Identity id(int fd) { return Identity{.slot = static_cast<std::uint32_t>(fd), .generation = 0}; }

// A connected pair of stream sockets, closed at the end.
struct Pair {
  Pair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fds[0] = fds[1] = -1;
  }
  ~Pair() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  int watched() const { return fds[0]; }
  bool send_to_watched(const char* text = "x") const { return ::write(fds[1], text, 1) == 1; }
  int fds[2];
};

class PollerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(poller_.open(error)) << error;
  }

  // The reports of one wait of at most `timeout`.
  std::vector<Readiness> wait(std::chrono::milliseconds timeout) {
    const int n = poller_.wait(events_, static_cast<int>(timeout.count()));
    EXPECT_GE(n, 0);
    EXPECT_LE(n, Poller::kMaxEvents);
    return std::vector<Readiness>(events_, events_ + std::max(n, 0));
  }

  // The report for `fd` in one wait, if there is one.
  std::optional<Readiness> report_for(int fd, std::chrono::milliseconds timeout) {
    for (const Readiness& r : wait(timeout)) {
      if (r.id == id(fd)) return r;
    }
    return std::nullopt;
  }

  Poller poller_;
  Readiness events_[Poller::kMaxEvents];
};

struct InterestCase {
  const char* name;
  Interest interest;
  bool bytes_waiting;
  bool reported;
  bool readable;
  bool writable;
};

TEST_F(PollerTest, ReportsWhatTheInterestAsksFor) {
  const InterestCase cases[] = {
      {"read, nothing to read", Interest::read, false, false, false, false},
      {"read, bytes waiting", Interest::read, true, true, true, false},
      {"read edges, bytes arrived", Interest::read_edges, true, true, true, false},
      {"write", Interest::write, false, true, false, true},
      {"write, bytes waiting", Interest::write, true, true, false, true},
      {"none, bytes waiting", Interest::none, true, false, false, false},
  };
  for (const InterestCase& c : cases) {
    Pair pair;
    ASSERT_GE(pair.watched(), 0);
    ASSERT_TRUE(poller_.add(pair.watched(), id(pair.watched()), c.interest)) << c.name;
    if (c.bytes_waiting) {
      ASSERT_TRUE(pair.send_to_watched()) << c.name;
    }
    const std::optional<Readiness> r = report_for(pair.watched(), c.reported ? 2000ms : 50ms);
    ASSERT_EQ(r.has_value(), c.reported) << c.name;
    if (r) {
      EXPECT_EQ(r->readable, c.readable) << c.name;
      EXPECT_EQ(r->writable, c.writable) << c.name;
      EXPECT_FALSE(r->failed) << c.name;
    }
    poller_.remove(pair.watched());
  }
}

TEST_F(PollerTest, ModifyChangesWhatIsReported) {
  Pair pair;
  const int fd = pair.watched();
  ASSERT_TRUE(poller_.add(fd, id(fd), Interest::read));
  ASSERT_TRUE(pair.send_to_watched());
  const std::optional<Readiness> readable = report_for(fd, 2000ms);
  ASSERT_TRUE(readable);
  EXPECT_TRUE(readable->readable);
  // Level-triggered: the unread byte is reported again.
  EXPECT_TRUE(report_for(fd, 2000ms));

  ASSERT_TRUE(poller_.modify(fd, id(fd), Interest::write));
  const std::optional<Readiness> writable = report_for(fd, 2000ms);
  ASSERT_TRUE(writable);
  EXPECT_TRUE(writable->writable);
  EXPECT_FALSE(writable->readable);

  ASSERT_TRUE(poller_.modify(fd, id(fd), Interest::none));
  EXPECT_FALSE(report_for(fd, 50ms));
  ASSERT_TRUE(poller_.modify(fd, id(fd), Interest::read));
  EXPECT_TRUE(report_for(fd, 2000ms));
}

TEST_F(PollerTest, AddTwiceOrChangeWhatIsNotWatchedFails) {
  Pair pair;
  ASSERT_TRUE(poller_.add(pair.fds[0], id(pair.fds[0]), Interest::read));
  EXPECT_FALSE(poller_.add(pair.fds[0], id(pair.fds[0]), Interest::read));
  EXPECT_FALSE(poller_.modify(pair.fds[1], id(pair.fds[1]), Interest::read));
  EXPECT_FALSE(poller_.add(-1, id(-1), Interest::read));
  poller_.remove(pair.fds[1]);  // not watched: nothing happens
  EXPECT_TRUE(poller_.modify(pair.fds[0], id(pair.fds[0]), Interest::write));
}

// A descriptor removed and closed is never reported, nor is the next
// descriptor given its number until that one is added.
TEST_F(PollerTest, RemovedAndClosedDescriptorIsForgotten) {
  Pair first;
  Pair second;
  const int number = first.fds[0];
  ASSERT_TRUE(poller_.add(number, id(number), Interest::read));
  ASSERT_TRUE(first.send_to_watched());
  poller_.remove(number);
  ::close(number);
  first.fds[0] = -1;
  EXPECT_FALSE(report_for(number, 50ms));
  // The same number, now for the other pair's socket, with a byte waiting.
  ASSERT_EQ(::dup2(second.fds[0], number), number);
  first.fds[0] = number;
  ASSERT_TRUE(second.send_to_watched());
  EXPECT_FALSE(report_for(number, 50ms));
  EXPECT_FALSE(poller_.modify(number, id(number), Interest::read));
  ASSERT_TRUE(poller_.add(number, id(number), Interest::read));
  EXPECT_TRUE(report_for(number, 2000ms));
}

// Many descriptors watched and then forgotten in a scattered order: each
// one still watched is found (modify() reaches it, it is reported as its
// owner named it), none removed is. Slots are not descriptor numbers here,
// as in the loop's table.
TEST_F(PollerTest, ManyDescriptorsAddedAndRemovedInAScatteredOrder) {
  constexpr std::uint32_t kPairs = 200;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (std::uint32_t i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_GE(pairs.back()->watched(), 0);
    ASSERT_TRUE(
        poller_.add(pairs.back()->watched(), Identity{.slot = i, .generation = 7}, Interest::none));
  }
  std::set<std::uint32_t> kept;
  for (std::uint32_t k = 0; k < kPairs; ++k) {
    const std::uint32_t i = (k * 77) % kPairs;  // 77 and 200 share no factor: each once
    if (k % 3 == 0) {
      poller_.remove(pairs[i]->watched());
      ::close(pairs[i]->fds[0]);
      pairs[i]->fds[0] = -1;
    } else {
      kept.insert(i);
    }
  }
  for (const std::uint32_t i : kept) {
    ASSERT_TRUE(
        poller_.modify(pairs[i]->watched(), Identity{.slot = i, .generation = 8}, Interest::read))
        << i;
    ASSERT_TRUE(pairs[i]->send_to_watched());
  }
  std::set<std::uint32_t> reported;
  for (int round = 0; round < 20 && reported.size() < kept.size(); ++round) {
    for (const Readiness& r : wait(1000ms)) {
      EXPECT_EQ(r.id.generation, 8u);
      reported.insert(r.id.slot);
    }
  }
  EXPECT_EQ(reported, kept);
}

// A descriptor closed while watched, without remove(), is never reported
// either, and its number, given to a new descriptor, can be watched anew.
TEST_F(PollerTest, DescriptorClosedWithoutRemoveIsForgotten) {
  Pair first;
  Pair second;
  const int number = first.fds[0];
  ASSERT_TRUE(poller_.add(number, id(number), Interest::read));
  ASSERT_TRUE(first.send_to_watched());
  ::close(first.fds[0]);
  first.fds[0] = -1;
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(report_for(number, 50ms)) << round;
  }
  // The same number, now for the other pair's socket.
  ASSERT_EQ(::dup2(second.fds[0], number), number);
  first.fds[0] = number;
  ASSERT_TRUE(poller_.add(number, id(number), Interest::read));
  EXPECT_FALSE(report_for(number, 50ms));
  ASSERT_TRUE(second.send_to_watched());
  EXPECT_TRUE(report_for(number, 2000ms));
}

// Reports carry the identity their owner gave, not the number alone: the
// same number watched again for a newcomer (another generation) is
// reported as the newcomer only, and modify() names the identity anew.
TEST_F(PollerTest, ReportsCarryTheOwnersIdentity) {
  Pair first;
  Pair second;
  const int number = first.watched();
  const Identity old_id{.slot = 7, .generation = 1};
  ASSERT_TRUE(poller_.add(number, old_id, Interest::read));
  ASSERT_TRUE(first.send_to_watched());
  std::vector<Readiness> reports = wait(2000ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, old_id);

  poller_.remove(number);
  ::close(number);
  ASSERT_EQ(::dup2(second.fds[0], number), number);
  const Identity new_id{.slot = 7, .generation = 2};
  ASSERT_TRUE(poller_.add(number, new_id, Interest::read));
  ASSERT_TRUE(second.send_to_watched());
  reports = wait(2000ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, new_id);

  const Identity renamed{.slot = 9, .generation = 3};
  ASSERT_TRUE(poller_.modify(number, renamed, Interest::read));
  reports = wait(2000ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, renamed);
}

TEST_F(PollerTest, WakeEndsAWait) {
  // From another thread, while the wait is in progress.
  const auto begin = std::chrono::steady_clock::now();
  std::thread waker([this] {
    std::this_thread::sleep_for(50ms);
    poller_.wake();
  });
  EXPECT_TRUE(wait(10000ms).empty());
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5000ms);

  // Before the wait, and far more often than a pipe holds bytes: wake()
  // never blocks, one wait takes every wake-up, the next one sleeps.
  for (int i = 0; i < 100000; ++i) poller_.wake();
  EXPECT_TRUE(wait(10000ms).empty());
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait(100ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 50ms);
}

// With more descriptors ready than one wait reports, the ones left out
// come first in the next report, so each is reported within a few waits.
TEST_F(PollerTest, EveryReadyDescriptorIsReportedOverRounds) {
  constexpr int kPairs = Poller::kMaxEvents + Poller::kMaxEvents / 2;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::set<int> waiting;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_GE(pairs.back()->watched(), 0) << i;
    ASSERT_TRUE(poller_.add(pairs.back()->watched(), id(pairs.back()->watched()), Interest::read));
    ASSERT_TRUE(pairs.back()->send_to_watched());
    waiting.insert(pairs.back()->watched());
  }
  for (int round = 0; round < 4 && !waiting.empty(); ++round) {
    const std::vector<Readiness> reports = wait(2000ms);
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(Poller::kMaxEvents)) << round;
    for (const Readiness& r : reports) waiting.erase(static_cast<int>(r.id.slot));
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " descriptors never reported";
}

}  // namespace
}  // namespace lirn::io
