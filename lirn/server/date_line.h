#pragma once
// The Date line of a loop's answers (RFC 9110, section 6.6.1): an origin
// server with a clock sends the time the answer was made, in IMF-fixdate,
// with a resolution of one second. Making that text for every answer
// would read the wall clock for every request; each loop keeps the text of
// the current second instead and makes it anew only once the loop's own
// clock (read once after every wait) has passed into the next second. One
// per loop, used only on the loop's thread: nothing is shared or locked.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lirn {

// "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes.
inline constexpr std::size_t kImfFixdateSize = 29;

// Writes the IMF-fixdate of `unix_seconds` (seconds since 1970-01-01
// 00:00:00 UTC) into `out`, kImfFixdateSize bytes. The format holds years
// 0000 to 9999 only: a time before or after them is written as their first
// or last second.
void format_imf_fixdate(std::int64_t unix_seconds, char* out);

// The wall clock, in milliseconds since the Unix epoch.
std::int64_t wall_clock_ms();

class DateLine {
 public:
  using WallClockMs = std::int64_t (*)();

  // `wall` is read for every new second; tests substitute their own.
  explicit DateLine(WallClockMs wall = wall_clock_ms) : wall_(wall) {}
  DateLine(const DateLine&) = delete;
  DateLine& operator=(const DateLine&) = delete;

  // The loop's reading of its monotonic clock, in milliseconds, which the
  // line is refreshed by from now on; it must outlive this line. Without
  // one, line() reads the wall clock every time.
  void follow(const std::int64_t* loop_clock_ms) {
    loop_clock_ms_ = loop_clock_ms;
    refresh_at_ms_ = 0;
  }

  // "Date: <IMF-fixdate>\r\n" of now, as far as the loop's clock tells.
  std::string_view line() {
    if (loop_clock_ms_ == nullptr || *loop_clock_ms_ >= refresh_at_ms_) refresh();
    return {text_, kSize};
  }

 private:
  static constexpr std::string_view kName = "Date: ";
  static constexpr std::size_t kSize = kName.size() + kImfFixdateSize + 2;

  void refresh();

  WallClockMs wall_;
  const std::int64_t* loop_clock_ms_ = nullptr;
  // The loop's clock reading from which the text may be a second behind.
  std::int64_t refresh_at_ms_ = 0;
  // The second the text shows; none yet.
  std::int64_t shown_second_ = INT64_MIN;
  char text_[kSize] = {};
};

}  // namespace lirn
