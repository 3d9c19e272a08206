/*
 * Turns percent-encoded text into bytes and back. A single loop does all decoding, appending to
 * the caller's string; the by-value form runs it on an empty one, and encoding goes byte by byte
 * on its own.
 */
#include "lirn/core/percent_decode.h"

#include <cstddef>

#include "lirn/base/hex_digit.h"

namespace lirn {
namespace {

// Bytes from 0x80 up fail every range, whether char is signed or not, so percent_encode escapes
// them.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void append_percent_decoded(std::string& out, std::string_view text, PlusSign plus) {
  out.reserve(out.size() + text.size());  // decoding never makes a text longer
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of plain bytes go in as one piece.
    std::size_t run = i;
    while (run < n && text[run] != '%' && (text[run] != '+' || plus == PlusSign::literal)) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == n) break;
    if (text[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    // For "%4" at the end, i + 2 equals n: low becomes -1 and nothing past the text is read.
    const int high = i + 1 < n ? base::hex_value(text[i + 1]) : -1;
    const int low = i + 2 < n ? base::hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      out.push_back('%');  // not an escape: the "%" stays, what follows is read again
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 3;
  }
}

std::string percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  append_percent_decoded(out, text, plus);
  return out;
}

std::string percent_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c)) {
      out.push_back(c);
      continue;
    }
    // Where char is signed, C3 would be negative, and shifting it would index before kHex.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

}  // namespace lirn
