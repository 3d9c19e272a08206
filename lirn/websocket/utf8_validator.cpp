#include "lirn/websocket/utf8_validator.h"

#include <cstring>

namespace lirn::websocket {

bool Utf8Validator::feed(std::string_view bytes) {
  if (failed_) return false;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (needed_ > 0) {
      if (b < low_ || b > high_) {
        failed_ = true;
        return false;
      }
      --needed_;
      low_ = 0x80;
      high_ = 0xBF;
      ++i;
      continue;
    }
    if (b < 0x80) {
      // Runs of ASCII, the common text, go eight bytes at a time.
      // One load a word: the high bits are tested together, in any byte order.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      while (i < n && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      needed_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed_ = 2;
      if (b == 0xE0) low_ = 0xA0;   // below: overlong
      if (b == 0xED) high_ = 0x9F;  // above: surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed_ = 3;
      if (b == 0xF0) low_ = 0x90;   // below: overlong
      if (b == 0xF4) high_ = 0x8F;  // above: beyond U+10FFFF
    } else {
      failed_ = true;  // a stray continuation, C0/C1 (always overlong), or F5..FF
      return false;
    }
    ++i;
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  Utf8Validator v;
  return v.feed(text) && v.at_boundary();
}

}  // namespace lirn::websocket
