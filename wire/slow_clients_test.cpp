// Slow clients against the fixture application with a short whole-request
// deadline (two seconds) and a small body budget (16 MiB): hundreds of
// connections trickling heads, or sending large bodies slowly or never
// finishing them. Each is ended by the deadline or refused by the budget,
// memory stays bounded, and an ordinary client is answered throughout.

#include <string>
#include <vector>

#include "wire_support.h"

namespace {

using namespace std::chrono_literals;
using wire::Clock;
using wire::Conn;
using wire::Server;

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHealthAnswer = wire::routed("200 OK", "", wire::kText, "OK");
constexpr auto kDeadline = 2s;
// A deadline is looked at once a second: it may be met up to that late.
constexpr auto kDeadlineSlack = 1500ms;

class SlowClients : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (const std::optional<std::string> error =
            server_.start(std::string("slow_") + info->name(), 4096)) {
      GTEST_FAIL() << *error;
    }
    base_rss_kib_ = server_.rss_kib();
  }

  // An ordinary client, answered within kPrompt.
  void expect_served(const std::string& when) {
    Conn c = Conn::open();
    ASSERT_TRUE(c.ok()) << when;
    const auto begin = Clock::now();
    EXPECT_EQ(c.exchange(kHealthRequest), kHealthAnswer) << when;
    EXPECT_LT(Clock::now() - begin, wire::kPrompt) << "an ordinary client waited too long " << when;
  }

  Server server_;
  long base_rss_kib_ = 0;
};

// Reads what the server sent on `c` until it closes or `deadline`; true
// when it answered 408 and closed.
bool timed_out(Conn& c, Clock::time_point deadline) {
  bool ended = false;
  const std::string got = c.read_to_end(deadline, ended);
  return ended && got.starts_with("HTTP/1.1 408 Request Timeout\r\n");
}

// The slow-header attack: every connection sends a byte of its head now
// and then, so an idle timer re-armed by every byte would never fire. The
// deadline ends each of them, and ordinary clients are answered meanwhile.
TEST_F(SlowClients, HundredsOfTricklingHeadsMeetTheDeadline) {
  constexpr int kSlow = 400;
  std::vector<Conn> slow;
  for (int i = 0; i < kSlow; ++i) {
    Conn c = Conn::open();
    ASSERT_TRUE(c.ok()) << "slow connection " << i;
    slow.push_back(std::move(c));
  }
  const std::string head =
      "GET /api/users/1 HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's');
  const auto begin = Clock::now();
  // A byte on every connection every 250 ms, for longer than the deadline.
  std::size_t at = 0;
  int rounds = 0;
  while (Clock::now() - begin < kDeadline + kDeadlineSlack && at < head.size()) {
    for (Conn& c : slow) c.send_some(std::string_view(head).substr(at, 1));
    ++at;
    ++rounds;
    expect_served("during the slow-header attack, round " + std::to_string(rounds));
    std::this_thread::sleep_for(250ms);
  }
  int ended = 0;
  for (Conn& c : slow) {
    if (timed_out(c, begin + kDeadline + kDeadlineSlack + 1s)) ++ended;
  }
  std::printf(
      "[ slow     ] %d connections trickling heads: %d answered 408 and closed within %lld ms of "
      "their first byte; an ordinary client answered in each of %d rounds\n",
      kSlow, ended,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline + kDeadlineSlack + 1s)
              .count()),
      rounds);
  EXPECT_EQ(ended, kSlow);
  expect_served("after the attack");
  EXPECT_TRUE(server_.alive()) << server_.ended_how();
}

// Large bodies sent slowly, or never finished: the body budget refuses what
// it cannot hold of the bytes that arrive (503), the deadline ends the rest
// (408), and resident memory stays far below what every announced body
// would take.
TEST_F(SlowClients, SlowAndUnfinishedLargeBodiesStayBounded) {
  constexpr int kSlow = 200;
  constexpr std::size_t kLength = 900 * 1024;  // larger than the region, under the 1 MiB limit
  const std::string head =
      "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLength) +
      "\r\n\r\n";
  std::vector<Conn> slow;
  for (int i = 0; i < kSlow; ++i) {
    Conn c = Conn::open();
    ASSERT_TRUE(c.ok()) << "slow connection " << i;
    ASSERT_TRUE(c.send_all(head)) << "slow connection " << i;
    slow.push_back(std::move(c));
  }
  const auto begin = Clock::now();
  // Before the deadline, more bytes in all than the budget holds.
  const std::string chunk(16384, 'b');
  while (Clock::now() - begin < kDeadline + kDeadlineSlack) {
    for (Conn& c : slow) c.send_some(chunk);
    expect_served("while large bodies arrive slowly");
    std::this_thread::sleep_for(200ms);
  }
  const long peak_kib = server_.peak_rss_kib();
  int refused = 0;
  int timed = 0;
  for (Conn& c : slow) {
    bool ended = false;
    const std::string got = c.read_to_end(Clock::now() + wire::kIoTimeout, ended);
    if (ended && got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) ++refused;
    if (ended && got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) ++timed;
  }
  std::printf(
      "[ slow     ] %d slow bodies of %zu KiB announced (%zu MiB in all): %d refused by the 16 MiB "
      "budget, %d ended by the deadline; peak resident memory %ld KiB (at start %ld KiB)\n",
      kSlow, kLength / 1024, kSlow * kLength >> 20, refused, timed, peak_kib, base_rss_kib_);
  EXPECT_EQ(refused + timed, kSlow);
  EXPECT_GT(refused, 0) << "the budget holds fewer bodies than were announced";
  EXPECT_GT(timed, 0);
  // The budget bounds body memory: 16 MiB, and far less is touched.
  const long bound_kib = (wire::kSanitized ? 3 : 1) * 40 * 1024;
  EXPECT_LT(peak_kib - base_rss_kib_, bound_kib);
  expect_served("after the slow bodies");
}

}  // namespace

int main(int argc, char** argv) {
  if (!wire::init(argc, argv)) return 2;
  // The cases hold hundreds of client sockets at once.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return wire::finish(RUN_ALL_TESTS());
}
