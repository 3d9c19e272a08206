// The cookies of a request's Cookie lines, read on demand: ctx.cookie() and
// ctx.cookies() over the lines as clients and proxies send them.

#include "lirn/core/request_cookies.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/app.h"
#include "lirn/core/context.h"
#include "lirn/test_client.h"

namespace lirn {
namespace {

using namespace std::string_literals;

// Builds Contexts by hand and reads their cookies back, one by name or all as a list, so the
// reading rules are checked without a server. The helper here adds header lines in the order
// given, names repeated or not, and the tests rely on that order. One test hands a line straight
// to the line parser, and the last sends requests through an app, which shows that a client's
// lines reach a handler.
Context context_with(const std::vector<std::pair<std::string, std::string>>& lines) {
  Context ctx;
  for (const auto& [name, value] : lines) ctx.request.header.add_custom(name, value);
  return ctx;
}

TEST(RequestCookies, WhatCookieGivesForEachLine) {
  // An expected empty string and an expected nullopt are different outcomes: "id=; b=2" has the
  // cookie with an empty value, while "a=1; b=2" does not have it.
  struct Case {
    const char* label;
    std::string line;
    const char* name;
    std::optional<std::string> expected;
  };
  // The rows together fix the order of the steps. In "\t id = 42 \t" the name and the value are
  // each trimmed after the split, giving "id" and "42"; "token=ab==" is split at its first =, so
  // the value keeps the other two.
  const Case cases[] = {
      {"one pair", "id=42", "id", "42"},
      {"the second of two, as browsers send them", "a=1; id=42", "id", "42"},
      {"no space after ;", "a=1;id=42;b=2", "id", "42"},
      {"spaces and tabs around pairs", " a=1 ;\t id = 42 \t; b=2", "id", "42"},
      {"value holding =", "token=ab==; x=1", "token", "ab=="},
      {"quotes around the value are taken off", "id=\"42\"", "id", "42"},
      {"a lone quote stays", "id=\"42", "id", "\"42"},
      {"quotes inside stay", "id=4\"2", "id", "4\"2"},
      {"an empty pair of quotes", "id=\"\"", "id", ""},
      {"empty value", "id=; b=2", "id", ""},
      {"no decoding", "id=a%20b+c", "id", "a%20b+c"},
      {"first of a repeated name wins", "id=first; id=second", "id", "first"},
      {"names are case-sensitive", "ID=upper; id=lower", "id", "lower"},
      {"no such name", "a=1; b=2", "id", std::nullopt},
      {"a name that is a prefix of another", "idx=1", "id", std::nullopt},
      {"a pair without = is skipped", "id; id=42", "id", "42"},
      {"a pair without = named like the cookie is no cookie", "id", "id", std::nullopt},
      {"an empty name is skipped", "=x; id=42", "id", "42"},
      {"an empty name is never found", "=x", "", std::nullopt},
      {"empty pairs between ;", ";; id=42 ;;", "id", "42"},
      {"empty line", "", "id", std::nullopt},
      {"only separators and spaces", " ; ;  ", "id", std::nullopt},
      {"trailing ;", "id=42;", "id", "42"},
      {"bytes above 0x7E kept as they are", "id=caf\xC3\xA9", "id", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const Context ctx = context_with({{"Host", "x"}, {"Cookie", c.line}});
    // The result is a view, so the Context stays in a local that outlives its use.
    const std::optional<std::string_view> got = ctx.cookie(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected)
        << c.label << ": " << c.line;
  }
}

TEST(RequestCookies, SeveralCookieLinesReadAsOneInArrivalOrder) {
  // The name is spelt three ways to show that case does not matter, and X-Cookie shows that a name
  // merely ending in it does not count.
  const Context ctx = context_with({{"Cookie", "a=1; id=first"},
                                    {"Accept", "*/*"},
                                    {"cookie", "id=second; b=2"},
                                    {"COOKIE", "c=3"},
                                    {"X-Cookie", "d=4"}});
  EXPECT_EQ(ctx.cookie("id"), "first");
  EXPECT_EQ(ctx.cookie("b"), "2");
  EXPECT_EQ(ctx.cookie("c"), "3");
  EXPECT_EQ(ctx.cookie("d"), std::nullopt) << "only Cookie lines hold cookies";

  // Unlike a lookup by name, the list keeps both id pairs. They are copied into owned strings so
  // that the whole vectors can be compared.
  std::vector<std::pair<std::string, std::string>> all;
  for (const RequestCookie& pair : ctx.cookies()) all.emplace_back(pair.name, pair.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"id", "first"}, {"id", "second"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(all, expected);
}

TEST(RequestCookies, NoCookieLineGivesNothing) {
  const Context ctx = context_with({{"Host", "x"}});
  EXPECT_EQ(ctx.cookie("id"), std::nullopt);
  EXPECT_TRUE(ctx.cookies().empty());
}

TEST(RequestCookies, ParseCookieLineKeepsEveryWellFormedPair) {
  std::vector<std::pair<std::string, std::string>> got;
  // "b" has no = and " =c" has no name, so both are dropped. The quotes around "x y" go but its
  // space stays, "e==" leaves "=" after the first =, and both f pairs are kept.
  for (const RequestCookie& pair : parse_cookie_line("a=1;b; =c; d=\"x y\" ;e==;f=1;f=2"))
    got.emplace_back(pair.name, pair.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"d", "x y"}, {"e", "="}, {"f", "1"}, {"f", "2"}};
  EXPECT_EQ(got, expected);
}

// Through a served request: the Cookie lines the client sent reach the
// handler's Context.
TEST(RequestCookies, AHandlerReadsTheCookiesOfItsRequest) {
  Lirn app;
  app.get("/who", [](Context& ctx) {
    const auto session = ctx.cookie("session");
    // The view is copied into the response text, and the s suffix gives both branches the type
    // std::string.
    return ctx.text(session ? "session " + std::string(*session) : "no session"s);
  });
  TestClient client(app);
  EXPECT_EQ(client.get("/who", {"Cookie: theme=dark; session=\"s-1\""}).body, "session s-1");
  // The cookie asked for is on the second line, so a lookup that stopped at the first Cookie line
  // would answer "no session".
  EXPECT_EQ(client.get("/who", {"Cookie: theme=dark", "Cookie: session=s-2"}).body, "session s-2");
  EXPECT_EQ(client.get("/who").body, "no session") << "nothing is kept from the request before";
}

}  // namespace
}  // namespace lirn
