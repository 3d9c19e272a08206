/*
 * Checks how FastRouter scores, refuses, orders and looks up route patterns. Each test fills a
 * router through add_route or the router_with helper, then asks it through match_route, which
 * hands back an optional match, or find_route, which hands back a pointer. A static route answers
 * for its exact text and leaves the cache alone. A dynamic one is turned into an anchored
 * expression, tried in order of rising complexity, and its match is kept under method and path for
 * the next lookup. The routers read their time from the shared fake clock, so cache stamps are
 * exact numbers.
 */
#include "lirn/routing/fast_router.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lirn/core/context.h"
#include "lirn/routing/regex.h"
#include "lirn/routing/route_pattern.h"
#include "router_test_support.h"

namespace lirn {
namespace {

using namespace std::string_literals;

using namespace testing_support;

// Registers each pattern for GET and fails the test if one is refused.
const auto router_with = testing_support::router_with<FastRouter>;

// The totals fit a base of 1, plus 1 for a "/", 10 for a parameter, 20 for a "*" and 5 for each of
// ?+.()[]{}^$|, while plain letters add nothing. So "/files/:name.json" is 1 + 2 + 10 + 5 = 18.
// Dynamic routes are sorted by this number, so a changed weight can change which route answers.
TEST(FastRouter, ComplexityScores) {
  const std::pair<std::string, std::int32_t> cases[] = {
      {"/api/users/:id", 14},
      {"/api/users/:user_id/posts/:post_id", 26},
      {"/api/categories/:category/items/:item", 26},
      {"/files/:name", 13},
      {"/files/:name.json", 18},
      {"/files/*", 23},
      {"/files/**", 43},
      {"/", 2},
      {"", 1},
      {"//", 3},
      {"?+.()[]{}^$|", 61},
  };
  for (const auto& [pattern, score] : cases) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(calculate_fast_route_complexity(pattern), score);
  }
}

// A parameter becomes [^/]+, which takes one or more bytes other than "/", and the expression is
// anchored at both ends. That is why "/api/users/" (nothing to bind), "/api/users/42/" and
// "/x/api/users/42" are all refused.
TEST(FastRouter, DynamicPatternsMatchWholePathsAndBindParameters) {
  // In the backslash row, [^/]+ first takes "x5" and then gives back the "5" so that \d can match,
  // which leaves "x" for id. The s suffix on the last row keeps the zero byte inside the string; a
  // plain literal would end there.
  const PatternCase cases[] = {
      {"/api/users/:id", "/api/users/42", Params{{"id", "42"}}},
      {"/api/users/:id", "/api/users/42/", std::nullopt},
      {"/api/users/:id", "/api/users/", std::nullopt},
      {"/api/users/:id", "/api/users", std::nullopt},
      {"/api/users/:id", "/api/users/42/x", std::nullopt},
      {"/api/users/:id", "/x/api/users/42", std::nullopt},
      {"/api/users/:user_id/posts/:post_id", "/api/users/7/posts/9",
       Params{{"user_id", "7"}, {"post_id", "9"}}},
      {"/v:version/items", "/v2/items", Params{{"version", "2"}}},  // not tied to segments
      {"/a/:1x", "/a/:1x", Params{}},  // a colon before a digit is literal
      {"/a/:1x", "/a/5", std::nullopt},
      {"/f/:name.json", "/f/a.json", Params{{"name", "a"}}},  // "." is literal
      {"/f/:name.json", "/f/aXjson", std::nullopt},
      {"/s/:id/?+.()[]{}^$|", "/s/7/?+.()[]{}^$|", Params{{"id", "7"}}},
      {"/s/:id/?+.()[]{}^$|", "/s/7/", std::nullopt},
      {"/b/:id\\d", "/b/x5", Params{{"id", "x"}}},  // a backslash in the pattern is not escaped
      {"/files/*", "/files", Params{}},             // "*" repeats the "/" before it
      {"/files/*", "/files//", Params{}},
      {"/files/*", "/files/a", std::nullopt},
      {"/api/users/:id", "/api/users/42\n", Params{{"id", "42\n"}}},  // bytes are bytes
      {"/api/users/:id", "/api/users/4\0"s, Params{{"id", "4\0"s}}},
  };
  expect_pattern_cases<FastRouter>(cases);
}

// Precompiling needs no router: it returns either the finished route or an error. The path and
// names come from the handler's pattern, and the names keep their order from left to right.
TEST(FastRouter, PrecompileCollectsNamesInOrder) {
  auto built = FastRouter::precompile_route("PUT", handler("/api/users/:user_id/posts/:post_id"));
  // Stops the test when an error came back, since std::get on the wrong alternative throws.
  ASSERT_TRUE(std::holds_alternative<PrecompiledRoute>(built));
  const auto& route = std::get<PrecompiledRoute>(built);
  EXPECT_EQ(route.method, "PUT");
  EXPECT_EQ(route.path, "/api/users/:user_id/posts/:post_id");
  EXPECT_EQ(route.param_names, (std::vector<std::string>{"user_id", "post_id"}));
  EXPECT_EQ(route.complexity, 26);
}

// add_route returns an empty optional on success and an error otherwise. The message quotes the
// pattern and then the expression made from it, so these texts also pin the translation: ":id"
// turns into (?P<id>[^/]+) between ^ and $.
TEST(FastRouter, RefusedPatternsSayWhyAndLeaveTheRouterUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"/files/**", "Failed to precompile route /files/**: Failed to compile regex: ^/files/**$"},
      {"/u/:id/**",
       "Failed to precompile route /u/:id/**: Failed to compile regex: ^/u/(?P<id>[^/]+)/**$"},
      {"/p/:a/:a",
       "Failed to precompile route /p/:a/:a: Failed to compile regex: "
       "^/p/(?P<a>[^/]+)/(?P<a>[^/]+)$"},  // a name may appear once
  };
  for (const auto& [pattern, message] : cases) {
    SCOPED_TRACE(pattern);
    // A new router for each case, holding one accepted route, so that the count of 1 below means
    // the refused pattern was not added.
    FastRouter router = router_with({"/api/users/:id"});
    AddRouteResult refused = router.add_route("GET", handler(pattern));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, message);
    EXPECT_EQ(router.dynamic_routes().size(), 1u);
  }
}

// The five patterns are registered with scores 26, 18, 14, 13 and 23, and must come out as 13, 14,
// 18, 23, 26 whatever the order they went in.
TEST(FastRouter, DynamicRoutesAreKeptSimplestFirst) {
  FastRouter router = router_with({"/api/users/:user_id/posts/:post_id", "/files/:name.json",
                                   "/api/users/:id", "/files/:name", "/x/*"});
  std::vector<std::string> order;
  for (const PrecompiledRoute& route : router.dynamic_routes()) order.push_back(route.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/files/:name", "/api/users/:id", "/files/:name.json",
                                             "/x/*", "/api/users/:user_id/posts/:post_id"}));
}

// "/files/a.json" fits both patterns. "/files/:name" scores 13 against 18 for "/files/:name.json",
// so it is tried first, and its name takes the whole of "a.json". Both registration orders are run
// to show that only the score counts.
TEST(FastRouter, SimplerPatternWinsWhenSeveralMatch) {
  for (bool json_first : {true, false}) {
    SCOPED_TRACE(json_first ? "/files/:name.json registered first"
                            : "/files/:name registered first");
    FastRouter router = json_first ? router_with({"/files/:name.json", "/files/:name"})
                                   : router_with({"/files/:name", "/files/:name.json"});
    std::optional<RouteMatch> match = router.match_route("GET", "/files/a.json");
    EXPECT_EQ(answered_by(match), "/files/:name");
    ASSERT_TRUE(match);
    EXPECT_EQ(params_of(*match), (Params{{"name", "a.json"}}));
  }
}

// "/api/users/me" would also fit "/api/users/:id" with id bound to "me", so the empty parameters
// show that the static entry answered.
TEST(FastRouter, StaticRouteBeatsDynamicAndBypassesTheCache) {
  for (bool static_first : {true, false}) {
    SCOPED_TRACE(static_first ? "static registered first" : "dynamic registered first");
    FastRouter router = static_first ? router_with({"/api/users/me", "/api/users/:id"})
                                     : router_with({"/api/users/:id", "/api/users/me"});
    std::optional<RouteMatch> me = router.match_route("GET", "/api/users/me");
    EXPECT_EQ(answered_by(me), "/api/users/me");
    ASSERT_TRUE(me);
    EXPECT_TRUE(me->params.empty());
    // Still empty after a successful lookup. This has to be read before the lookup of
    // "/api/users/42" below, which is a dynamic match and would be stored.
    EXPECT_EQ(router.cache().size, 0);
    EXPECT_EQ(answered_by(router.match_route("GET", "/api/users/42")), "/api/users/:id");
  }
}

// Both characters add to the complexity score, yet they do not send a pattern to the expression
// engine. Read as expressions, "/a+b" would accept "/aab" and "/what?" would accept "/wha"; as
// static text each accepts only itself.
TEST(FastRouter, PlusAndQuestionMarkAloneLeaveARouteStatic) {
  FastRouter router = router_with({"/a+b", "/what?"});
  EXPECT_TRUE(router.dynamic_routes().empty());
  const std::pair<std::string, std::string> cases[] = {
      {"/a+b", "/a+b"},     {"/aab", "(none)"},  {"/ab", "(none)"},
      {"/what?", "/what?"}, {"/what", "(none)"}, {"/wha", "(none)"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(answered_by(router.match_route("GET", path)), expected);
  }
}

// Neither the method nor the path is folded to one case, so "get" and "/Health" find nothing. The
// same pattern under GET and DELETE makes two separate routes.
TEST(FastRouter, MethodMustMatchExactly) {
  FastRouter router = router_with({"/api/users/:id", "/health"});
  router.add_route("DELETE", handler("/api/users/:id"));
  const LookupCase cases[] = {
      {"GET", "/api/users/42", true},   {"DELETE", "/api/users/42", true},
      {"POST", "/api/users/42", false}, {"get", "/api/users/42", false},
      {"GET", "/health", true},         {"POST", "/health", false},
      {"get", "/health", false},        {"GET", "/Health", false},
  };
  expect_found(router, cases);
}

TEST(FastRouter, SecondLookupIsAnsweredFromTheCache) {
  FastRouter router = router_with({"/api/users/:id"});
  std::optional<RouteMatch> first = router.match_route("GET", "/api/users/42");
  ASSERT_TRUE(first);
  // An ASSERT, because the lines below dereference head(), which needs an entry to point at.
  ASSERT_EQ(router.cache().size, 1);
  EXPECT_EQ(router.cache().head()->key, "GET:/api/users/42");
  EXPECT_EQ(router.cache().head()->value, *first);
  EXPECT_EQ(router.cache().head()->last_access, 0);

  // Moves the clock so that a renewed stamp (100) can be told from the one set when the entry was
  // stored (0).
  fake_now = 100;
  EXPECT_EQ(router.match_route("GET", "/api/users/42"), first);
  EXPECT_EQ(router.cache().size, 1);
  EXPECT_EQ(router.cache().head()->last_access, 100);  // the cache hit renewed the lease

  // What the cache holds is what a lookup answers, before any route is tried.
  RouteMatch planted;
  // A value the expression could never bind for this path, which would give "42". Getting it back
  // proves that the cache answered.
  planted.params.set("id", "planted");
  router.cache().put("GET:/api/users/42", planted);
  EXPECT_EQ(router.match_route("GET", "/api/users/42"), planted);
}

// The refused lookups are run twice: a miss stored in the first round would show as a larger size
// or a different head in either round.
TEST(FastRouter, MissesAreNotCached) {
  FastRouter router = router_with({"/api/users/:id"});
  ASSERT_TRUE(router.match_route("GET", "/api/users/1"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(router.match_route("GET", "/api/users/1/"));
    EXPECT_FALSE(router.match_route("POST", "/api/users/1"));
    EXPECT_EQ(router.cache().size, 1);
    EXPECT_EQ(router.cache().head()->key, "GET:/api/users/1");
  }
}

TEST(FastRouter, DisabledCacheIsNeitherReadNorFilled) {
  FastRouter router = router_with({"/api/users/:id"});
  router.cache_enabled = false;
  // Has no parameters, so an answer with id bound to "42" must have come from the route and not
  // from this entry.
  RouteMatch planted;
  router.cache().put("GET:/api/users/42", planted);
  std::optional<RouteMatch> match = router.match_route("GET", "/api/users/42");
  ASSERT_TRUE(match);
  EXPECT_EQ(params_of(*match), (Params{{"id", "42"}}));
  EXPECT_EQ(router.cache().size, 1);
}

TEST(FastRouter, StaticReRegistrationReplaces) {
  FastRouter router = router_with({"/x"});
  // Kept in a local so its address can be compared below. Both handlers carry the path "/x", so
  // the path alone could not tell which one answered.
  auto second = handler("/x");
  router.add_route("GET", second);
  std::optional<RouteMatch> match = router.match_route("GET", "/x");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->handler, second.get());
}

TEST(FastRouter, HostilePathsAreHandledSafely) {
  FastRouter router = router_with({"/api/users/:id", "/api/users/:user_id/posts/:post_id", "/"});
  const std::string huge(100000, 'a');
  // Length and odd bytes do not matter to a parameter, only "/" does. The 100000 letters bind as
  // one value, and "%2F..%00" matches because percent escapes are not decoded here and it holds no
  // real slash. A run of slashes leaves nothing to bind, and a leading zero byte breaks the
  // literal start.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"/", true},
      {"/api/users/" + huge, true},
      {"/api/users/" + huge + "/", false},
      {"/api/users/" + std::string(50000, '/'), false},
      {"/api/users/\xff\xfe\x80", true},
      {"/api/users/%2F..%00", true},
      {"\0/api/users/1"s, false},
  };
  for (const auto& [path, found] : cases) {
    // Shows the size and just the first 40 bytes, so a failure does not print a path of 100000.
    SCOPED_TRACE("path of " + std::to_string(path.size()) + " bytes: " + path.substr(0, 40));
    EXPECT_EQ(router.match_route("GET", path).has_value(), found);
  }
}

TEST(FastRouter, FixtureRouteTableResolves) {
  // Built directly because router_with registers for GET alone, and this table mixes methods.
  FastRouter router(fake_clock);
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/"},
      {"GET", "/health"},
      {"GET", "/api/users"},
      {"POST", "/api/users"},
      {"GET", "/api/users/:id"},
      {"PUT", "/api/users/:id"},
      {"DELETE", "/api/users/:id"},
      {"PATCH", "/api/users/:id"},
      {"GET", "/api/users/:user_id/posts/:post_id"},
      {"GET", "/api/categories/:category/items/:item"},
      {"GET", "/api/search"},
  };
  for (const auto& [method, pattern] : routes) {
    // A returned value is an error, so false means the route was accepted.
    ASSERT_FALSE(router.add_route(method, handler(pattern))) << method << " " << pattern;
  }
  struct Case {
    std::string method;
    std::string path;
    std::string pattern;
    Params params;
  };
  const Case cases[] = {
      {"GET", "/", "/", {}},
      {"POST", "/api/users", "/api/users", {}},
      {"PATCH", "/api/users/abc", "/api/users/:id", {{"id", "abc"}}},
      {"DELETE", "/api/users/7", "/api/users/:id", {{"id", "7"}}},
      {"GET",
       "/api/users/1/posts/2",
       "/api/users/:user_id/posts/:post_id",
       {{"user_id", "1"}, {"post_id", "2"}}},
      {"GET",
       "/api/categories/books/items/42",
       "/api/categories/:category/items/:item",
       {{"category", "books"}, {"item", "42"}}},
      {"GET", "/nonexistent/path/here", "(none)", {}},
      {"POST", "/api/users/1/posts/2", "(none)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::optional<RouteMatch> match = router.match_route(c.method, c.path);
    EXPECT_EQ(answered_by(match), c.pattern);
    if (match) {
      EXPECT_EQ(params_of(*match), c.params);
    }
  }
}

// A path that does not begin with a pattern's literal text is turned away
// before the expression runs; wherever the pattern's text stops standing for
// itself ("*", a backslash, a parameter) the answers stay the expression's.
TEST(FastRouter, LiteralTextBeforeTheFirstMetacharacterDecidesNothingElse) {
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  // In "/ab*c/:id" only "/a" is certain to appear: the "b" may occur zero times, so "/ac/1" must
  // get past the early check. Taking "/ab" as the required start would wrongly turn it away.
  const Case cases[] = {
      {"/ab*c/:id", "/ac/1", true},  // "*" makes the "b" before it optional
      {"/ab*c/:id", "/abbbc/1", true},
      {"/ab*c/:id", "/bc/1", false},
      {"/*x/:id", "x/1", true},  // "*" repeats the first "/": nothing is literal
      {"\\d/:id", "5/x", true},  // a backslash first: nothing is literal
      {"/x\\d/:id", "/x7/y", true},
      {"/x\\d/:id", "/xd/y", false},
      {"/a.b/:id", "/a.b/1", true},
      {"/a.b/:id", "/axb/1", false},
      {"/a(b)/:id", "/a(b)/1", true},
      {"/a(b)/:id", "/ab/1", false},
      {"/api/users/:id", "/api/user", false},
      {"/api/users/:id", "/api/users/7", true},
      {"/api/users/:id", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern " + c.pattern + " path " + c.path);
    FastRouter router = router_with({c.pattern});
    EXPECT_EQ(router.match_route("GET", c.path).has_value(), c.matches);
    // A second router with an empty cache, so that find_route has to do the matching itself and
    // does not return what match_route has just stored.
    FastRouter fresh = router_with({c.pattern});
    const RouteMatch* found = fresh.find_route("GET", c.path);
    EXPECT_EQ(found != nullptr, c.matches) << "find_route agrees with match_route";
  }
}

TEST(FastRouter, FindRouteGivesTheMatchWithoutACopy) {
  FastRouter router = router_with({"/api/health", "/api/users/:id"});
  const RouteMatch* static_hit = router.find_route("GET", "/api/health");
  ASSERT_NE(static_hit, nullptr);
  // Compares addresses, not contents: two lookups must point at the same object, which a copy made
  // for each call would not do.
  EXPECT_EQ(static_hit, router.find_route("GET", "/api/health")) << "the table's own entry";
  EXPECT_TRUE(static_hit->params.empty());

  const RouteMatch* first = router.find_route("GET", "/api/users/42");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(params_of(*first), (Params{{"id", "42"}}));
  const RouteMatch* cached = router.find_route("GET", "/api/users/42");
  ASSERT_NE(cached, nullptr);
  // The static lookups above stored nothing, so head() is the one entry, made by the first lookup
  // of this path.
  EXPECT_EQ(cached, &router.cache().head()->value) << "the second answer is the cache entry";
  EXPECT_EQ(params_of(*cached), (Params{{"id", "42"}}));
  EXPECT_EQ(router.find_route("GET", "/nothing"), nullptr);
}

// Patterns whose parameters each end at "/" or at the end are matched by
// comparing their literal pieces; the outcome and the parameters must be the
// expression's, for any path.
TEST(FastRouter, PieceMatchingAgreesWithTheExpression) {
  // Every parameter here runs up to a "/" or the end of the pattern, which is the shape that piece
  // matching covers. Some start in mid-segment ("/v:version/items") or sit beside metacharacters
  // that must be taken literally ("/a?b/:id", "/(x)/:id/[y]").
  const std::string patterns[] = {
      "/api/users/:id",
      "/api/users/:user_id/posts/:post_id",
      "/v:version/items",
      "/:a",
      "/x/:a/",
      "/a.b/:id",
      "/a/:id/x.y",
      "/:a/:b/:c",
      "/a?b/:id",
      "/a/:id/",
      ":id",
      "/(x)/:id/[y]",
  };
  // "/" fills 3 of the 26 places, so random paths are cut into segments more often. There is no
  // ":" in it.
  const char alphabet[] = {'/', '/', '/', 'a', 'b', 'x', 'y', '.', '?', '(', ')',  '[',  ']',
                           'i', 'd', 'v', 'p', 'o', 's', 't', 'e', 'm', '1', '\n', '\0', '\x80'};
  // A fixed seed gives the same paths on every run, so a failure can be repeated. The state
  // carries on from one pattern to the next, so they do not all get the same random paths.
  std::uint64_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods; the shift drops them and keeps
    // the upper 31, which makes the % below usable.
    return seed >> 33;
  };
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE("pattern " + pattern);
    std::optional<ParamExpression> built = build_param_expression(pattern);
    ASSERT_TRUE(built.has_value());
    // The reference: the same expression run directly, with no shortcuts in front of it.
    std::optional<Regex> regex = Regex::compile(built->expression);
    ASSERT_TRUE(regex.has_value());
    FastRouter router = router_with({pattern});
    // Paths can repeat, and a cached answer would skip the matching under test.
    router.cache_enabled = false;
    std::vector<std::string> paths = {
        "",          "/",      pattern,    "/api/users/42", "/api/users/7/posts/9",
        "/v2/items", "/a.b/1", "/a/1/x.y", "/1/2/3",        "/x/1/",
        "/a?b/1",    "/a/1/",  "1",        "/(x)/1/[y]",    "/api/users/42/",
        "//"};
    for (int i = 0; i < 3000; ++i) {
      std::string path;
      // From 0 to 13 bytes, so the empty path comes up too.
      const std::size_t length = next() % 14;
      for (std::size_t j = 0; j < length; ++j) path.push_back(alphabet[next() % sizeof alphabet]);
      // Also paths built from the pattern's own pieces, which come close to matching.
      if (i % 2 == 0) {
        path = pattern;
        // Replaces each ":name" with a short random value and goes on after it. In "/a/:id/" the
        // colon is at 3 and the name ends before 6; with the value "x1" the path becomes "/a/x1/"
        // and the search resumes at 5.
        for (std::size_t at = 0; (at = path.find(':', at)) != std::string::npos;) {
          std::size_t end = at + 1;
          while (end < path.size() &&
                 (std::isalnum(static_cast<unsigned char>(path[end])) || path[end] == '_'))
            ++end;
          std::string value;
          // From 0 to 3 bytes. An empty value gives a path such as "/a//", which must be refused,
          // and a value holding a "/" adds a segment.
          const std::size_t value_length = next() % 4;
          for (std::size_t j = 0; j < value_length; ++j)
            value.push_back(alphabet[next() % sizeof alphabet]);
          path.replace(at, end - at, value);
          at += value.size();
        }
      }
      paths.push_back(path);
    }
    for (const std::string& path : paths) {
      // Must come before the group() calls below, which read the captures of this match.
      const bool expected = regex->match(path);
      const RouteMatch* found = router.find_route("GET", path);
      // Ends the test on a disagreement, so found is not null once the expected match is compared
      // below.
      ASSERT_EQ(found != nullptr, expected) << "path " << path;
      if (!expected) continue;
      Params want;
      for (const std::string& name : built->param_names)
        want.emplace_back(name, std::string(regex->group(name)));
      EXPECT_EQ(params_of(*found), want) << "path " << path;
    }
  }
}

}  // namespace
}  // namespace lirn
