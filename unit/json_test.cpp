#include "lirn/core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lirn {
namespace {

using namespace std::string_literals;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonString, EscapesAndReplacesByItsRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0"s, R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f /<>&'", "\"\x7f /<>&'\""},  // nothing else needs an escape
      {"x\",\"admin\":true,\"y\":\"", R"("x\",\"admin\":true,\"y\":\"")"},
      // Well-formed UTF-8 stays as it is: 2, 3 and 4 bytes, the edges of each.
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x80\xDF\xBF", "\"\xC2\x80\xDF\xBF\""},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
       "\"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\""},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\""},
      // Each byte outside a well-formed sequence becomes one U+FFFD.
      {"\x80", "\"" + kFFFD + "\""},
      {"a\xBF"
       "b",
       "\"a" + kFFFD + "b\""},
      {"\xC0\xAF", "\"" + kFFFD + kFFFD + "\""},              // overlong "/"
      {"\xE0\x80\xAF", "\"" + kFFFD + kFFFD + kFFFD + "\""},  // overlong "/"
      {"\xF0\x80\x80\xAF", "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\""},
      {"\xED\xA0\x80", "\"" + kFFFD + kFFFD + kFFFD + "\""},              // a surrogate
      {"\xF4\x90\x80\x80", "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\""},  // above U+10FFFF
      {"\xF5\xFF", "\"" + kFFFD + kFFFD + "\""},
      {"\xC3", "\"" + kFFFD + "\""},  // cut off at the end
      {"\xE2\x82"
       "A",
       "\"" + kFFFD + kFFFD + "A\""},                         // cut off by a letter
      {"\xC3\"", "\"" + kFFFD + "\\\"\""},                    // cut off by a quote
      {"\xE2\x82\xAC\x80", "\"\xE2\x82\xAC" + kFFFD + "\""},  // one too many
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("text: " + text);
    EXPECT_EQ(json_string(text), expected);
    std::string appended = "{\"k\":";
    append_json_string(appended, text);
    EXPECT_EQ(appended, "{\"k\":" + expected);
  }
}

// Code points of strict UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF), or nothing when `text` is not that. Written apart from the
// library's own check, by arithmetic rather than by byte ranges.
std::optional<std::vector<std::uint32_t>> utf8_code_points(std::string_view text) {
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    std::uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 2) return std::nullopt;
      point = (point << 6) | (next & 0x3f);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return std::nullopt;
    points.push_back(point);
    i += length;
  }
  return points;
}

// The text a JSON string stands for, or nothing when `json` is not exactly
// one JSON string (RFC 8259: no raw control bytes, only the defined escapes).
std::optional<std::string> parse_json_string(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    const char c = json[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i + 1 >= json.size()) return std::nullopt;
    switch (json[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        if (i + 5 >= json.size()) return std::nullopt;
        const std::string hex(json.substr(i + 1, 4));
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return std::nullopt;
        const unsigned long point = std::stoul(hex, nullptr, 16);
        if (point >= 0x80) return std::nullopt;  // json_string escapes control bytes only
        out.push_back(static_cast<char>(point));
        i += 4;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Every text of up to four bytes drawn from the bytes where the rules have
// edges: the result is one valid JSON string in valid UTF-8, and a text that
// was valid UTF-8 comes back exactly.
TEST(JsonString, EveryShortTextGivesValidJsonAndValidUtf8) {
  const unsigned char edges[] = {0x00, 0x09, 0x1f, 0x20, '"',  '\\', 'A',  0x7f, 0x80,
                                 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                 0xe0, 0xed, 0xee, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  constexpr std::size_t kEdges = sizeof edges;
  for (std::size_t length = 0; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t k = 0; k < length; ++k) combinations *= kEdges;
    for (std::size_t n = 0; n < combinations; ++n) {
      std::string text;
      for (std::size_t k = 0, rest = n; k < length; ++k, rest /= kEdges) {
        text.push_back(static_cast<char>(edges[rest % kEdges]));
      }
      const std::string json = json_string(text);
      const std::optional<std::string> parsed = parse_json_string(json);
      ASSERT_TRUE(parsed) << "not one JSON string for input of " << length << " bytes, case " << n;
      ASSERT_TRUE(utf8_code_points(*parsed)) << "not UTF-8, case " << n;
      if (utf8_code_points(text)) {
        ASSERT_EQ(*parsed, text) << "case " << n;
      }
    }
  }
}

}  // namespace
}  // namespace lirn
