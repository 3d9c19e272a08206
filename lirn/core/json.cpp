#include "lirn/core/json.h"

#include <array>
#include <cstddef>

namespace lirn {
namespace {

// The Unicode replacement character U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum ByteClass : unsigned char { plain, escaped, multi_byte };

constexpr std::array<unsigned char, 256> make_byte_classes() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = escaped;
  table['"'] = escaped;
  table['\\'] = escaped;
  for (int c = 0x80; c < 0x100; ++c) table[c] = multi_byte;
  return table;
}
constexpr std::array<unsigned char, 256> kByteClass = make_byte_classes();

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at the start of `text` (whose
// first byte is 0x80 or above), or 0 when there is none (Unicode, table 3-7).
std::size_t utf8_sequence_length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF
  }
  if (text.size() < length || !in(at(1), second_low, second_high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!in(at(i), 0x80, 0xBF)) return 0;
  }
  return length;
}

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0f]};
  out.append(escape, sizeof escape);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of bytes that go in as they are, copied as one piece.
    std::size_t run = i;
    while (run < n && kByteClass[static_cast<unsigned char>(text[run])] == plain) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == n) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kByteClass[byte] == escaped) {
      append_escape(out, byte);
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0) {
      out.append(kReplacement);  // this byte only: the next one is looked at afresh
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace lirn
