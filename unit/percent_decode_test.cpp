#include "lirn/core/percent_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lirn/core/context.h"
#include "lirn/server/request_target.h"

namespace lirn {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, DecodesEscapesAndLeavesMalformedOnesAsTheyAre) {
  struct Case {
    std::string text;
    std::string literal_plus;  // PlusSign::literal
    std::string plus_space;    // PlusSign::space
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"%41%42c", "ABc", "ABc"},
      {"%4a%4A", "JJ", "JJ"},  // either case of hex digit
      {"a+b", "a+b", "a b"},
      {"%2B+", "++", "+ "},  // an escaped "+" is always a plus sign
      {"++", "++", "  "},
      // Malformed: the "%" stays and what follows is read again.
      {"%", "%", "%"},
      {"%4", "%4", "%4"},
      {"a%", "a%", "a%"},
      {"%zz", "%zz", "%zz"},
      {"%4z", "%4z", "%4z"},
      {"%z4", "%z4", "%z4"},
      {"%%41", "%A", "%A"},
      {"%%%", "%%%", "%%%"},
      {"%+41", "%+41", "% 41"},
      {"%-1", "%-1", "%-1"},
      {"%\x00"
       "1"s,
       "%\x00"
       "1"s,
       "%\x00"
       "1"s},
      // Decoded once only.
      {"%2541", "%41", "%41"},
      // Bytes, not characters: overlong and invalid UTF-8 come out as sent.
      {"%C0%AF", "\xC0\xAF", "\xC0\xAF"},
      {"%E0%80%AF", "\xE0\x80\xAF", "\xE0\x80\xAF"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%FF%fe", "\xFF\xFE", "\xFF\xFE"},
      // "%00" is a NUL byte inside the text, not its end.
      {"%00", "\0"s, "\0"s},
      {"a%00b%00", "a\0b\0"s, "a\0b\0"s},
      {"%2F..%2F", "/../", "/../"},
      {"%0D%0A", "\r\n", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    EXPECT_EQ(percent_decode(c.text), c.literal_plus);
    EXPECT_EQ(percent_decode(c.text, PlusSign::space), c.plus_space);
    std::string appended = "x";
    append_percent_decoded(appended, c.text, PlusSign::space);
    EXPECT_EQ(appended, "x" + c.plus_space);
  }
}

TEST(PercentDecode, LongTextsOfEscapesDecodeWhole) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    text += "%41%";  // a good escape, then a "%" that starts none
    expected += "A%";
  }
  EXPECT_EQ(percent_decode(text), expected);
}

TEST(PercentEncode, EncodesAllButUnreservedAndDecodesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c", "a%20b%2Bc"},
      {"x=1;y=\"2\",\\", "x%3D1%3By%3D%222%22%2C%5C"},
      {"\0\x7f\xff"s, "%00%7F%FF"},
      {"caf\xC3\xA9/%", "caf%C3%A9%2F%25"},
  };
  for (const auto& [text, encoded] : cases) {
    SCOPED_TRACE("text: " + text);
    EXPECT_EQ(percent_encode(text), encoded);
    EXPECT_EQ(percent_decode(encoded), text);
    EXPECT_EQ(percent_decode(encoded, PlusSign::space), text);
  }
}

Context context_for(std::string target) {
  Context ctx;
  ctx.raw_path = std::move(target);
  return ctx;
}

TEST(ContextDecodedValues, QueryValuesAreDecodedWithPlusAsSpace) {
  struct Case {
    std::string target;
    std::string name;
    std::optional<std::string> value;  // query_value
    std::vector<std::string> values;   // query_values
  };
  const Case cases[] = {
      {"/p", "a", std::nullopt, {}},
      {"/p?", "a", std::nullopt, {}},
      {"/p?a=1", "a", "1", {"1"}},
      {"/p?a=1", "A", std::nullopt, {}},  // names compare exactly
      {"/p?q=le+guin%21", "q", "le guin!", {"le guin!"}},
      // Repeated names: every value in order; query_value is the last, as in `query`.
      {"/p?a=1&b=x&a=2&a=3", "a", "3", {"1", "2", "3"}},
      {"/p?tag=a%20b&tag=&tag", "tag", "", {"a b", "", ""}},
      // Names are decoded before they compare.
      {"/p?first+name=Ada&first%20name=Grace", "first name", "Grace", {"Ada", "Grace"}},
      {"/p?%61=1&a=2", "a", "2", {"1", "2"}},
      {"/p?a%3Db=c", "a=b", "c", {"c"}},
      {"/p?a=b=c", "a", "b=c", {"b=c"}},
      {"/p?a=%3D%26", "a", "=&", {"=&"}},
      // Empty names are left out, empty pairs skipped.
      {"/p?=x&&a=1&", "", std::nullopt, {}},
      {"/p?=x&&a=1&", "a", "1", {"1"}},
      // The query is after the last "?", as routing reads it.
      {"/a?x=1?y=2", "y", "2", {"2"}},
      {"/a?x=1?y=2", "x", std::nullopt, {}},
      // Malformed escapes stay; NUL bytes arrive in the value.
      {"/p?a=%zz%4", "a", "%zz%4", {"%zz%4"}},
      {"/p?a=%00x", "a", "\0x"s, {"\0x"s}},
      {"/p?a=x%00&a%00=y", "a\0"s, "y", {"y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("target " + c.target + " name " + c.name);
    const Context ctx = context_for(c.target);
    EXPECT_EQ(ctx.query_value(c.name), c.value);
    EXPECT_EQ(ctx.query_values(c.name), c.values);
  }
}

// Where nothing is encoded, the decoded view and the raw map agree on every
// name: same split, same pairs left out, same last value.
TEST(ContextDecodedValues, AgreeWithTheRawQueryMapWhereNothingIsEncoded) {
  const std::string targets[] = {
      "/p?a=1&a=2",   "/p?b=1&a=2&b=3", "/p?flag", "/p?=x&b=", "/p?a=b=c",
      "/p?a=1&&b=2&", "/a?x=1?y=2",     "?x=1",    "/p?&&=&a",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE("target " + target);
    const Context ctx = context_for(target);
    const OrderedMap raw = parse_path_and_query(target).query;
    for (const auto& [name, value] : raw) EXPECT_EQ(ctx.query_value(name), value) << name;
  }
}

TEST(ContextDecodedValues, RawMapsStayAsTheyAre) {
  Context ctx = context_for("/p?q=a%20b+c");
  ctx.query.set("q", "a%20b+c");
  ctx.params.set("name", "a%2Fb+c");
  EXPECT_EQ(ctx.query_value("q"), "a b c");
  EXPECT_EQ(ctx.query.get("q"), "a%20b+c");
  EXPECT_EQ(ctx.param_value("name"), "a/b+c");
  EXPECT_EQ(ctx.params.get("name"), "a%2Fb+c");
}

TEST(ContextDecodedValues, ParamValuesKeepPlusAndDecodeEscapes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"42", "42"}, {"a+b", "a+b"}, {"a%20b", "a b"}, {"%2e%2E", ".."},
      {"%", "%"},   {"%%41", "%A"}, {"%00", "\0"s},   {"%C0%AF", "\xC0\xAF"},
  };
  for (const auto& [raw, decoded] : cases) {
    SCOPED_TRACE("raw: " + raw);
    Context ctx;
    ctx.params.set("id", raw);
    EXPECT_EQ(ctx.param_value("id"), decoded);
    EXPECT_EQ(ctx.param_value("other"), std::nullopt);
  }
}

}  // namespace
}  // namespace lirn
