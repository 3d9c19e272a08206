// The Date line's text (IMF-fixdate, RFC 9110, section 5.6.7) and how
// often it is made: once per second of the loop's clock, not per answer.

#include "lirn/server/date_line.h"

#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace lirn {
namespace {

std::string fixdate(std::int64_t seconds) {
  char out[kImfFixdateSize];
  format_imf_fixdate(seconds, out);
  return std::string(out, kImfFixdateSize);
}

TEST(ImfFixdate, KnownTimes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // RFC 9110's own example
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap day of a year divisible by 400
      {1797842825, "Mon, 21 Dec 2026 08:47:05 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no 29 February
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      // Beyond the four digits of a year: the nearest time the format holds.
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {INT64_MIN, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(fixdate(seconds), text) << seconds;
}

// Against the C library's own calendar, over four centuries and more.
TEST(ImfFixdate, AgreesWithGmtimeEverywhere) {
  std::mt19937_64 random(20261221);
  std::uniform_int_distribution<std::int64_t> seconds(-2208988800, 11000000000);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t t = seconds(random);
    const time_t as_time = static_cast<time_t>(t);
    tm parts{};
    ASSERT_NE(::gmtime_r(&as_time, &parts), nullptr);
    char expected[64];
    ASSERT_EQ(::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &parts),
              kImfFixdateSize);
    ASSERT_EQ(fixdate(t), expected) << t;
  }
}

// A wall clock the test sets, counting how often it is read.
std::int64_t g_wall_ms = 0;
int g_wall_reads = 0;
std::int64_t test_wall() {
  ++g_wall_reads;
  return g_wall_ms;
}

class DateLineClock : public testing::Test {
 protected:
  void SetUp() override {
    g_wall_ms = 1797842825'400;  // Mon, 21 Dec 2026 08:47:05.400
    g_wall_reads = 0;
    date.follow(&loop_ms);
  }
  // Both clocks move on by `ms`.
  void pass(std::int64_t ms) {
    loop_ms += ms;
    g_wall_ms += ms;
  }
  std::int64_t loop_ms = 5000;
  DateLine date{test_wall};
};

TEST_F(DateLineClock, TheWallClockIsReadOncePerSecondNotPerAnswer) {
  EXPECT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:05 GMT\r\n");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:05 GMT\r\n");
  EXPECT_EQ(g_wall_reads, 1);
  pass(599);  // 08:47:05.999: the same second
  EXPECT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:05 GMT\r\n");
  EXPECT_EQ(g_wall_reads, 1);
  pass(1);  // 08:47:06.000
  EXPECT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:06 GMT\r\n");
  EXPECT_EQ(g_wall_reads, 2);
  pass(3000);  // an idle loop: one read for the three seconds
  for (int i = 0; i < 10; ++i) ASSERT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:09 GMT\r\n");
  EXPECT_EQ(g_wall_reads, 3);
}

TEST_F(DateLineClock, AWallClockSetBackOrForwardIsFollowedWithinASecond) {
  EXPECT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:05 GMT\r\n");
  pass(600);
  g_wall_ms -= 3600'000;  // the system's clock set back an hour; the loop's knows nothing of it
  EXPECT_EQ(date.line(), "Date: Mon, 21 Dec 2026 07:47:06 GMT\r\n");
  g_wall_ms += 86400'000;
  loop_ms += 1000;
  EXPECT_EQ(date.line(), "Date: Tue, 22 Dec 2026 07:47:06 GMT\r\n");
}

TEST_F(DateLineClock, ARefreshWhileTheLoopIsBusyFindsTheSameSecondAndLooksAgainSoon) {
  EXPECT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:05 GMT\r\n");  // due at loop 5600
  // The loop read its clock at 5600, but the wall clock is at .950 when the
  // answer is written (the loop was busy 350 ms before the read).
  loop_ms += 600;
  g_wall_ms += 550;
  EXPECT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:05 GMT\r\n");
  loop_ms += 50;
  g_wall_ms += 50;  // 08:47:06.000
  EXPECT_EQ(date.line(), "Date: Mon, 21 Dec 2026 08:47:06 GMT\r\n");
}

TEST(DateLine, WithoutALoopClockTheWallClockIsReadEveryTime) {
  g_wall_ms = 0;
  g_wall_reads = 0;
  DateLine date(test_wall);
  EXPECT_EQ(date.line(), "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
  g_wall_ms = 61'000;
  EXPECT_EQ(date.line(), "Date: Thu, 01 Jan 1970 00:01:01 GMT\r\n");
  EXPECT_EQ(g_wall_reads, 2);
}

TEST(DateLine, TheRealWallClockGivesNow) {
  DateLine date;
  const std::string line(date.line());
  tm parts{};
  ASSERT_TRUE(line.starts_with("Date: ")) << line;
  ASSERT_NE(::strptime(line.c_str() + 6, "%a, %d %b %Y %H:%M:%S GMT", &parts), nullptr) << line;
  const std::int64_t shown = ::timegm(&parts);
  const std::int64_t now = ::time(nullptr);
  EXPECT_LE(std::llabs(now - shown), 2) << line;
}

}  // namespace
}  // namespace lirn
