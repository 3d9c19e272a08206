/*
 * Pins down how Regex compiles expressions, matches them against text, scans text for repeated
 * matches and rewrites what it finds. Most tests build their Regex through one helper, then
 * compare results with fixed tables or literals. match() answers yes or no and leaves its named
 * groups in the object for group() to read, so the order of calls matters there; find_all() and
 * replace() hand back their results directly. The last tests hold the matching effort between two
 * limits: runaway patterns must give up quickly, while long ordinary paths must still match.
 */
#include "lirn/routing/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirn {
namespace {

using namespace std::string_literals;

// An ASSERT macro returns without a value, so it can't be used in a function that returns a Regex.
// EXPECT records the failure and the fallback gives the caller an object to go on with.
Regex compiled(std::string_view expression) {
  std::optional<Regex> regex = Regex::compile(expression);
  EXPECT_TRUE(regex.has_value()) << "does not compile: " << expression;
  if (!regex) return *Regex::compile("(?!)");  // never matches; the test has failed already
  return std::move(*regex);
}

TEST(Regex, MatchIsStartAnchoredAndDollarMeansTheVeryEnd) {
  struct Case {
    std::string expression;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"abc", "abcdef", true},  // without "$" a matching prefix is enough
      {"abc", "xabc", false},   // never searched for further in
      {"b", "ab", false},
      {"^abc$", "abc", true},
      {"^abc$", "abcd", false},
      {"^abc$", "abc\n", false},  // a trailing line end is not the end
      {"abc$", "abc\n", false},
      {"a.c", "a\nc", true},  // "." is any byte
      {"^/a/[^/]+$", "/a/x\0y"s, true},
      {"^/a/[^/]+$", "/a/x/y", false},
      {"^/a/[^/]+$", "/a/", false},
      {"^/a/\xff$", "/a/\xff", true},  // bytes, not UTF-8
      {"[^/]*", "", true},
      {"", "anything", true},
      {"/static/[^/]*", "/static/js/app.js", true},
      {"/static/[^/]*", "/static", false},
      {"/files/.*", "/files/", true},
      {"^/files/*$", "/files//", true},
      {"^/files/*$", "/files/a", false},
      {"^/a\\+b$", "/a+b", true},
      {"^/a\\+b$", "/aab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("expression " + c.expression + " text " + c.text);
    Regex regex = compiled(c.expression);
    EXPECT_EQ(regex.match(c.text), c.matches);
  }
}

TEST(Regex, CompileRejectsBrokenExpressions) {
  for (std::string_view expression : {"**", "/files/**", "a**", "(", "[a", "(?P<id>x", "a{2,1}"}) {
    SCOPED_TRACE(expression);
    EXPECT_FALSE(Regex::compile(expression).has_value());
  }
}

TEST(Regex, NamedGroupsComeFromTheLatestSuccessfulMatch) {
  Regex regex = compiled("^/u/(?P<id>[^/]+)/p/(?P<post_id>[^/]+)$");
  EXPECT_EQ(regex.group("id"), "");  // no match yet

  ASSERT_TRUE(regex.match("/u/42/p/7"));
  EXPECT_EQ(regex.group("id"), "42");
  EXPECT_EQ(regex.group("post_id"), "7");
  EXPECT_EQ(regex.group("missing"), "");
  // "i" is only the start of "id": a group is found by its full name.
  EXPECT_EQ(regex.group("i"), "");

  ASSERT_TRUE(regex.match("/u/abc/p/def"));
  EXPECT_EQ(regex.group("id"), "abc");

  // A failed attempt leaves the groups of the last success in place.
  ASSERT_FALSE(regex.match("/u/x/p/"));
  // The failed text had already matched "x" for id before the empty last segment stopped it, so a
  // partial capture must not replace "abc".
  EXPECT_EQ(regex.group("id"), "abc");
  EXPECT_EQ(regex.group("post_id"), "def");
}

TEST(Regex, GroupThatCapturedNothingIsEmpty) {
  Regex regex = compiled("a(?P<tail>b)?");
  ASSERT_TRUE(regex.match("a"));
  EXPECT_EQ(regex.group("tail"), "");
  ASSERT_TRUE(regex.match("ab"));
  EXPECT_EQ(regex.group("tail"), "b");
}

TEST(Regex, FindAllScansLeftToRightWithoutOverlap) {
  struct Case {
    std::string expression;
    std::string text;
    std::vector<std::string> found;
  };
  // In "/a/:1/:_x:y" a digit can't begin a name, so ":1" is passed over, and ":_x" ends at the
  // next colon, where ":y" starts. "aaaaa" gives pairs at 0 and 2 and leaves one "a" over. "x*" on
  // "axb" matches empty at 0, "x" at 1, then empty at 2 and at the end, 3.
  const Case cases[] = {
      {":[a-zA-Z_][a-zA-Z0-9_]*", "/api/users/:user_id/posts/:post_id", {":user_id", ":post_id"}},
      {":[a-zA-Z_][a-zA-Z0-9_]*", "/v:version/items", {":version"}},
      {":[a-zA-Z_][a-zA-Z0-9_]*", "/a/:1/:_x:y", {":_x", ":y"}},
      {":[a-zA-Z_][a-zA-Z0-9_]*", "/plain", {}},
      {":[a-zA-Z_][a-zA-Z0-9_]*", "", {}},
      {"aa", "aaaaa", {"aa", "aa"}},
      {"^a", "aaa", {"a"}},              // "^" is the start of the whole text only
      {"x*", "axb", {"", "x", "", ""}},  // an empty match moves the scan on by one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("expression " + c.expression + " text " + c.text);
    EXPECT_EQ(compiled(c.expression).find_all(c.text), c.found);
  }
}

TEST(Regex, ReplaceCallsBackWithWholeTextAndOffsets) {
  const Regex regex = compiled(":[a-zA-Z_][a-zA-Z0-9_]*");
  const std::string text = "/u/:id/p/:post";
  std::vector<std::string> calls;
  // The callback gets the entire text, not just the match. For ":id" at 3-6, start + 1 skips the
  // colon and 6 - 3 - 1 = 2 bytes remain. Offsets refer to the original text, so the second call
  // sees 9-14 although the output has already grown by one byte.
  const std::string out = regex.replace(text, [&](std::string_view whole, std::size_t start,
                                                  std::size_t end) {
    calls.push_back(std::string(whole) + "@" + std::to_string(start) + "-" + std::to_string(end));
    std::string name = "<";
    name.append(whole.substr(start + 1, end - start - 1));
    name.push_back('>');
    return name;
  });
  EXPECT_EQ(out, "/u/<id>/p/<post>");
  EXPECT_EQ(calls, (std::vector<std::string>{text + "@3-6", text + "@9-14"}));

  // Any call would put a "!" in the output, so unchanged text shows the callback was not used.
  const auto never = [](std::string_view, std::size_t, std::size_t) { return std::string("!"); };
  EXPECT_EQ(regex.replace("/no/params", never), "/no/params");
  EXPECT_EQ(regex.replace("", never), "");
}

TEST(Regex, WorkBoundTurnsRunawayBacktrackingIntoNoMatch) {
  Regex regex = compiled("(a+)+$");
  EXPECT_TRUE(regex.match("aaaa"));  // the bound leaves ordinary matches alone

  // The final "b" makes "$" fail for each way of splitting the run of "a", and those ways double
  // with each added letter.
  const std::string hostile = std::string(5000, 'a') + "b";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(regex.match(hostile));
  EXPECT_FALSE(compiled("^(a|aa)+$").match(hostile));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(Regex, HittingTheWorkBoundIsNoMatchEvenWhenALaterBranchWouldMatch) {
  // The first branch backtracks about 2^n times before the second is tried.
  Regex regex = compiled("(?:(a+)+b|a+c)");
  // Ten letters must stay within the bound and twenty must exceed it, roughly a thousand against a
  // million tries. A changed bound has to stay between them.
  EXPECT_TRUE(regex.match(std::string(10, 'a') + "c"));
  EXPECT_FALSE(regex.match(std::string(20, 'a') + "c"));
}

TEST(Regex, LongOrdinaryTextsStillMatch) {
  const std::string name(8000, 'x');
  const std::string path = "/f/" + name;  // group() views point into it
  Regex param = compiled("^/f/(?P<name>[^/]+)$");
  ASSERT_TRUE(param.match(path));
  EXPECT_EQ(param.group("name"), name);
  EXPECT_TRUE(compiled("/files/.*").match("/files/" + name));
  // The trailing slash makes "$" fail after the group has taken all 8000 bytes.
  EXPECT_FALSE(compiled("^/f/(?P<name>[^/]+)$").match("/f/" + name + "/"));
}

}  // namespace
}  // namespace lirn
