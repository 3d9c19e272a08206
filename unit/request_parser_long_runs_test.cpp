// Targets and header values are scanned in whole words where possible,
// methods and field names four bytes a step; a byte that ends or breaks the
// run must be found at every position, as a byte-at-a-time scan would.

#include <gtest/gtest.h>

#include <string>

#include "lirn/http1/request_parser.h"

namespace lirn::http1 {
namespace {

// The views `out` holds point into `raw`, which the caller keeps.
ParseResult parse(const std::string& raw, ParsedRequest& out) { return parse_request(raw, out); }

TEST(RequestParserLongRuns, RefusedByteInATargetAtEveryPosition) {
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 1; at < length; ++at) {
      for (const char bad : {'\x01', '\x7f', '\t', '\0'}) {
        std::string target(length, 't');
        target[0] = '/';
        target[at] = bad;
        ParsedRequest out;
        EXPECT_EQ(parse("GET " + target + " HTTP/1.1\r\n\r\n", out).status, ParseStatus::malformed)
            << length << " " << at << " " << static_cast<int>(bad);
      }
    }
    std::string target(length, '\x80');  // bytes of 0x80 and above are let through
    target[0] = '/';
    ParsedRequest out;
    const std::string raw = "GET " + target + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(parse(raw, out).status, ParseStatus::complete);
    EXPECT_EQ(out.target, target);
  }
}

TEST(RequestParserLongRuns, SpaceEndsATargetAtEveryPosition) {
  for (std::size_t length = 1; length <= 24; ++length) {
    const std::string target = "/" + std::string(length, 'a');
    ParsedRequest out;
    const std::string raw = "GET " + target + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(parse(raw, out).status, ParseStatus::complete);
    EXPECT_EQ(out.target, target);
    // A second space where the version should start is refused.
    EXPECT_EQ(parse("GET " + target + "  HTTP/1.1\r\n\r\n", out).status, ParseStatus::malformed);
  }
}

TEST(RequestParserLongRuns, HeaderValuesKeepInnerWhitespaceAndLoseTheOuter) {
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string value(length, 'v');
      value[at] = at % 2 ? ' ' : '\t';
      const std::size_t first = value.find_first_not_of(" \t");
      const std::string trimmed =
          first == std::string::npos
              ? ""
              : value.substr(first, value.find_last_not_of(" \t") - first + 1);
      ParsedRequest out;
      const std::string raw = "GET / HTTP/1.1\r\nX: \t" + value + " \t\r\n\r\n";
      ASSERT_EQ(parse(raw, out).status, ParseStatus::complete) << length << " " << at;
      ASSERT_EQ(out.num_headers, 1u);
      EXPECT_EQ(out.headers[0].value, trimmed) << length << " " << at;
    }
  }
}

TEST(RequestParserLongRuns, RefusedByteInAHeaderValueAtEveryPosition) {
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char bad : {'\x01', '\x1f', '\x7f', '\0'}) {
        std::string value(length, 'v');
        value[at] = bad;
        ParsedRequest out;
        EXPECT_EQ(parse("GET / HTTP/1.1\r\nX: " + value + "\r\n\r\n", out).status,
                  ParseStatus::malformed)
            << length << " " << at << " " << static_cast<int>(bad);
      }
      // A bare CR inside a value is refused; an LF ends the line there.
      std::string cr(length, 'v');
      cr[at] = '\r';
      ParsedRequest out;
      EXPECT_EQ(parse("GET / HTTP/1.1\r\nX: " + cr + "\r\n\r\n", out).status,
                ParseStatus::malformed);
    }
    const std::string value(length, 'v');
    ParsedRequest out;
    // Cut anywhere inside the value: more is needed.
    for (std::size_t cut = 0; cut < length; ++cut) {
      EXPECT_EQ(parse("GET / HTTP/1.1\r\nX: " + value.substr(0, cut), out).status,
                ParseStatus::incomplete);
    }
  }
}

TEST(RequestParserLongRuns, ByteThatIsNoTokenInAMethodOrAFieldNameAtEveryPosition) {
  // Methods cut from "GETGET...", so that "GET" itself and its neighbours
  // are among them.
  const std::string letters = "GETGETGETGETGETGET";
  for (std::size_t length = 1; length <= 16; ++length) {
    const std::string method = letters.substr(0, length);
    const std::string name(length, 'n');
    ParsedRequest out;
    const std::string raw = method + " / HTTP/1.1\r\n" + name + ": v\r\n\r\n";
    ASSERT_EQ(parse(raw, out).status, ParseStatus::complete) << length;
    EXPECT_EQ(out.method, method);
    EXPECT_EQ(out.headers[0].name, name);
    for (std::size_t at = 0; at < length; ++at) {
      for (const char bad : {'\t', '"', '(', '/', '\x7f', '\x80', '\0'}) {
        std::string bad_method = method;
        bad_method[at] = bad;
        EXPECT_EQ(parse(bad_method + " / HTTP/1.1\r\n\r\n", out).status, ParseStatus::malformed)
            << length << " " << at << " " << static_cast<int>(bad);
        // A tab first on a line is a fold, not a name.
        if (at == 0 && bad == '\t') continue;
        std::string bad_name = name;
        bad_name[at] = bad;
        EXPECT_EQ(parse("GET / HTTP/1.1\r\n" + bad_name + ": v\r\n\r\n", out).status,
                  ParseStatus::malformed)
            << length << " " << at << " " << static_cast<int>(bad);
      }
    }
    // Cut anywhere inside the method or the name: more is needed.
    for (std::size_t cut = 0; cut <= length; ++cut) {
      EXPECT_EQ(parse(method.substr(0, cut), out).status, ParseStatus::incomplete);
      EXPECT_EQ(parse("GET / HTTP/1.1\r\n" + name.substr(0, cut), out).status,
                ParseStatus::incomplete);
    }
  }
}

}  // namespace
}  // namespace lirn::http1
