#include "lirn/server/date_line.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace lirn {
namespace {

constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

char* put_two(char* p, int value) {
  *p++ = static_cast<char>('0' + value / 10);
  *p++ = static_cast<char>('0' + value % 10);
  return p;
}

// Division rounding down, for times before 1970 as well.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

}  // namespace

void format_imf_fixdate(std::int64_t unix_seconds, char* out) {
  const std::int64_t t = std::clamp(unix_seconds, kFirstSecond, kLastSecond);
  const std::int64_t days = floor_div(t, 86400);
  const auto second_of_day = static_cast<int>(t - days * 86400);
  // 1970-01-01 was a Thursday.
  const auto weekday = static_cast<int>(days + 4 - floor_div(days + 4, 7) * 7);

  // The civil date of a day count: years of 400 (146,097 days) that begin
  // on 1 March, so that the leap day ends each year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto day_of_era = static_cast<int>(z - era * 146097);  // 0-146096
  const int year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;  // 0-399
  const int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const int day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const int month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;  // 1-12
  const auto year = static_cast<int>(era * 400 + year_of_era + (month <= 2 ? 1 : 0));

  char* p = out;
  std::memcpy(p, kDays[weekday], 3);
  p += 3;
  *p++ = ',';
  *p++ = ' ';
  p = put_two(p, day);
  *p++ = ' ';
  std::memcpy(p, kMonths[month - 1], 3);
  p += 3;
  *p++ = ' ';
  p = put_two(p, year / 100);
  p = put_two(p, year % 100);
  *p++ = ' ';
  p = put_two(p, second_of_day / 3600);
  *p++ = ':';
  p = put_two(p, second_of_day / 60 % 60);
  *p++ = ':';
  p = put_two(p, second_of_day % 60);
  std::memcpy(p, " GMT", 4);
}

std::int64_t wall_clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void DateLine::refresh() {
  const std::int64_t now_ms = wall_();
  const std::int64_t second = floor_div(now_ms, 1000);
  if (second != shown_second_) {
    shown_second_ = second;
    std::memcpy(text_, kName.data(), kName.size());
    format_imf_fixdate(second, text_ + kName.size());
    std::memcpy(text_ + kName.size() + kImfFixdateSize, "\r\n", 2);
  }
  // The text holds until the wall clock's next second, 1000 - (the
  // milliseconds into this one) from now, counted on the loop's clock. Its
  // reading may be older than now (the loop has been busy since its wait):
  // the mark then comes early by as much, and that refresh finds the same
  // second and sets the mark again.
  if (loop_clock_ms_ != nullptr)
    refresh_at_ms_ = *loop_clock_ms_ + (1000 - (now_ms - second * 1000));
}

}  // namespace lirn
