#pragma once
// UTF-8 (RFC 3629) checked as it arrives, a piece at a time, so a text
// message split over frames, or a frame over reads, fails at its first
// byte that cannot begin or continue a well-formed sequence, as RFC 6455
// §8.1 wants of an endpoint that reads text. Refused: overlong forms,
// surrogates (U+D800..U+DFFF), anything above U+10FFFF, and bytes that
// never occur (C0, C1, F5..FF).

#include <cstdint>
#include <string_view>

namespace lirn::websocket {

class Utf8Validator {
 public:
  // Checks the next bytes of the text. False at the first byte that makes
  // it ill-formed; the validator stays failed until reset().
  bool feed(std::string_view bytes);
  // True when the text so far ends on a whole character (a message may end here).
  bool at_boundary() const { return needed_ == 0 && !failed_; }
  bool failed() const { return failed_; }
  void reset() { *this = Utf8Validator{}; }

 private:
  std::uint8_t needed_ = 0;  // continuation bytes still to come
  // The range the next continuation byte must lie in: the second byte of
  // E0, ED, F0 and F4 is narrower than 80..BF (RFC 3629 §4).
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
  bool failed_ = false;
};

// The whole of `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace lirn::websocket
