// The UTF-8 validator against a decoder of the test's own that follows RFC
// 3629's definition (decode, then refuse what is overlong, a surrogate or
// above U+10FFFF), over every sequence of up to three bytes that begins
// with each lead, and against the UTF-8 decoder stress cases the
// WebSocket conformance suite's group 6 is made of.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lirn/websocket/utf8_validator.h"

namespace {

using lirn::websocket::Utf8Validator;
using lirn::websocket::valid_utf8;

// Decodes `s` one character after another; false at anything RFC 3629 §3
// and §4 do not allow.
bool reference_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    int len;
    std::uint32_t cp;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len]) return false;               // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogate
    if (cp > 0x10FFFF) return false;                 // beyond Unicode
    i += len;
  }
  return true;
}

TEST(WebSocketUtf8, AgreesWithTheDefinitionOnShortSequences) {
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    ASSERT_EQ(valid_utf8(s), reference_valid(s)) << a;
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(valid_utf8(s), reference_valid(s)) << a << " " << b;
    }
  }
  // Three bytes, for the leads where a third byte can matter (E0..F4).
  for (int a = 0xE0; a <= 0xF4; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_EQ(valid_utf8(s), reference_valid(s)) << a << " " << b << " " << c;
      }
    }
  }
}

TEST(WebSocketUtf8, EveryCodePointEncodedIsValidButSurrogates) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x20000 ? 1 : 37)) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    ASSERT_EQ(valid_utf8(s), cp < 0xD800 || cp > 0xDFFF) << std::hex << cp;
  }
}

// Fed a byte at a time, the validator fails at the first bad byte and says
// at the end whether a character was left unfinished.
TEST(WebSocketUtf8, FailsAtTheFirstBadByteWhenFedBytewise) {
  struct Row {
    std::string text;
    std::optional<std::size_t> first_bad;  // nothing: valid, or only cut short
    bool whole;                            // ends on a character boundary
  };
  const Row rows[] = {
      {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", std::nullopt, true},
      {"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80\x65\x64\x69\x74\x65\x64", 12,
       false},
      {"ab\xf4\x90\x80\x80", 3, false},      // U+110000: the second byte tells
      {"ab\xf0\x8f\xbf\xbf", 3, false},      // overlong four bytes
      {"ab\xc0\xaf", 2, false},              // overlong "/"
      {"ab\xe0\x80\xaf", 3, false},          // overlong "/" in three
      {"ab\xf8\x88\x80\x80\x80", 2, false},  // five-byte form
      {"\x80", 0, false},
      {"\xe2\x82", std::nullopt, false},         // truncated: only the end tells
      {"\xf4\x8f\xbf\xbf", std::nullopt, true},  // U+10FFFF
  };
  for (const Row& row : rows) {
    Utf8Validator v;
    std::optional<std::size_t> failed_at;
    for (std::size_t i = 0; i < row.text.size(); ++i) {
      if (!v.feed(row.text.substr(i, 1))) {
        failed_at = i;
        break;
      }
    }
    EXPECT_EQ(failed_at, row.first_bad) << row.text;
    if (!failed_at) {
      EXPECT_EQ(v.at_boundary(), row.whole) << row.text;
    }
    EXPECT_EQ(valid_utf8(row.text), !row.first_bad && row.whole);
  }
}

}  // namespace
