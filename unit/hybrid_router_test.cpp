/*
 * Exercises the router that splits patterns into static paths, compared as text, and dynamic ones,
 * matched as regular expressions and tried from the lowest complexity score up. Most tests
 * register patterns for GET through router_with, ask match_route for a method and path, and read
 * back the handler, the parameters or the wildcard text. A dynamic match is kept in the router's
 * cache under method and path, and a pattern is compiled only when a lookup first tries it, so the
 * order of lookups inside a test decides the compiled counts and cache sizes it expects. The clock
 * is shared state, set through fake_now.
 */
#include "lirn/routing/hybrid_router.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lirn/core/context.h"
#include "lirn/routing/regex.h"
#include "router_test_support.h"

namespace lirn {
namespace {

using namespace std::string_literals;

using namespace testing_support;

// Registers each pattern for GET.
const auto router_with = testing_support::router_with<ContextHybridRouter>;

TEST(HybridRouter, StaticPathsHaveNoneOfColonStarQuestionPlus) {
  // Brackets, dots, anchors and bars leave a path static, so it is compared literally although the
  // same characters would have a meaning in an expression. The empty path counts as static too.
  const std::pair<std::string, bool> cases[] = {
      {"/", true},       {"/api/users", true}, {"/a.b(c)[d]{e}^$|", true}, {"", true},
      {"/u/:id", false}, {"/s/*", false},      {"/what?", false},          {"/a+b", false},
  };
  for (const auto& [path, is_static] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_static_path(path), is_static);
  }
}

TEST(HybridRouter, ComplexityMatchesTheFastRouterScore) {
  const std::pair<std::string, std::int32_t> cases[] = {
      {"/api/users/:id", 14}, {"/static/*", 23}, {"/files/**", 43}, {"/a+b", 7}, {"/", 2},
  };
  for (const auto& [pattern, score] : cases) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(calculate_route_complexity(pattern), score);
  }
}

TEST(HybridRouter, PatternsMatchByTheirRule) {
  // An empty Params means a match that yields no parameters, while nullopt means no match at all;
  // the two must not be swapped when adding a case.
  const PatternCase cases[] = {
      // "*": any run without "/", matched against the beginning of the path.
      {"/static/*", "/static/app.js", Params{}},
      {"/static/*", "/static/js/app.js", Params{}},
      {"/static/*", "/static/", Params{}},
      {"/static/*", "/static", std::nullopt},
      {"/static/*", "/staticx", std::nullopt},
      {"/static/*", "/x/static/a", std::nullopt},
      // "**": any run at all.
      {"/files/**", "/files/a/b/c", Params{}},
      {"/files/**", "/files/", Params{}},
      {"/files/**", "/files", std::nullopt},
      // Other special characters keep their expression meaning in wildcard patterns.
      {"/a.c/*", "/aXc/", Params{}},
      // With "**", a lone "*" repeats what comes before it: "/a/.*/*".
      {"/a/**/*", "/a/", Params{}},
      {"/a/**/*", "/a", std::nullopt},
      // With ":" and "*", the parameter is literal text.
      {"/users/:id/*", "/users/:id/x", Params{}},
      {"/users/:id/*", "/users/:id/", Params{}},
      {"/users/:id/*", "/users/42/x", std::nullopt},
      // Parameters alone: anchored at both ends, as in the fast router.
      {"/api/users/:id", "/api/users/42", Params{{"id", "42"}}},
      {"/api/users/:id", "/api/users/42/", std::nullopt},
      {"/api/users/:id", "/api/users/", std::nullopt},
      {"/p/:a/:b.txt", "/p/x/y.txt", Params{{"a", "x"}, {"b", "y"}}},
      // Dynamic only through "?" or "+": never matches.
      {"/a+b", "/a+b", std::nullopt},
      {"/a+b", "/aab", std::nullopt},
      {"/what?", "/what?", std::nullopt},
      {"/what?", "/what", std::nullopt},
  };
  expect_pattern_cases<ContextHybridRouter>(cases);
}

TEST(HybridRouter, WildcardRoutesKeepWhatTheLastWildcardMatched) {
  struct Case {
    std::string pattern;
    std::string path;
    // An empty string is still a match: the wildcard took nothing, its branch was not the one that
    // matched, or the pattern keeps no wildcard text.
    std::optional<std::string> wildcard;  // nothing: no match
  };
  const Case cases[] = {
      {"/files/**", "/files/a/b.txt", "a/b.txt"},
      {"/files/**", "/files/", ""},
      {"/files/**", "/files", std::nullopt},
      {"/files/**", "/files/%2F..%2Fx", "%2F..%2Fx"},  // as sent: no decoding
      // "*" stops at "/"; the rest of the path is past the match.
      {"/static/*", "/static/app.js", "app.js"},
      {"/static/*", "/static/js/app.js", "js"},
      {"/static/*", "/static/", ""},
      // The last wildcard of several.
      {"/u/*/files/**", "/u/ada/files/a/b", std::nullopt},  // with "**", "/*" repeats "/"
      {"/u/*/files/**", "/u//files/a/b", "a/b"},
      {"/u/*/p/*", "/u/ada/p/7", "7"},
      {"/a/**/*", "/a/b/c", "b/c"},  // with "**", a lone "*" is a repetition, not a wildcard
      {"/a****", "/a/b", ""},        // "**" twice: the first takes all
      // Other special characters keep their meaning; the wildcard text is kept.
      {"/a.c/**", "/aXc/d", "d"},
      {"/x/**|/y/**", "/y/z", "z"},
      {"/x/**|/y/**", "/x/z", ""},  // the other branch matched
      {"/**.json", "/a/b.json", "a/b"},
      // Patterns whose expression syntax a group could change match as
      // before, without wildcard text.
      {"/**+", "/abc", ""},
      {"/a/*+", "/a/bc", ""},
      {"/a/*?x", "/a/bx", ""},
      {"/[ab]/**", "/a/c", ""},
      {"/(a|b)/**", "/b/c", ""},
      {"/a/\\.b/**", "/a/.b/c", ""},
      // Parameter patterns have none.
      {"/users/:id", "/users/42", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern " + c.pattern + " path " + c.path);
    // A new router for each case leaves its cache empty, so round 0 has to go through the
    // expression and only round 1 can be answered from the cache.
    ContextHybridRouter router = router_with({c.pattern});
    for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
      const std::optional<RouteMatch> match = router.match_route("GET", c.path);
      // Has to be an ASSERT: if a path matched where none was expected, going on would dereference
      // an empty c.wildcard below.
      ASSERT_EQ(match.has_value(), c.wildcard.has_value());
      if (match) {
        EXPECT_EQ(match->wildcard, *c.wildcard);
        // Holds only while no pattern in this table has both ":" and "*". In such a pattern the
        // parameter is literal text, so the match would have no parameters despite the colon.
        EXPECT_EQ(match->params.empty(), c.pattern.find(':') == std::string::npos);
      }
    }
  }
}

// The expression a wildcard pattern stands for, without any group: "**" as
// ".*", else "*" as "[^/]*".
std::string plain_wildcard_expression(const std::string& pattern) {
  const bool double_star = pattern.find("**") != std::string::npos;
  const std::string from = double_star ? "**" : "*";
  const std::string to = double_star ? ".*" : "[^/]*";
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t hit = pattern.find(from, pos);
    // Without a further hit the count is huge and substr cuts it to the rest of the pattern. If
    // the pattern ends in a wildcard, pos equals its size, which substr still accepts, giving an
    // empty piece.
    out += pattern.substr(pos, hit - pos);
    if (hit == std::string::npos) break;
    out += to;
    pos = hit + from.size();
  }
  return out;
}

// Keeping the wildcard's text must not change what a pattern matches: each
// pattern matches exactly the paths its plain expression matches.
TEST(HybridRouter, WildcardTextChangesNoMatch) {
  const std::string patterns[] = {
      "/files/**", "/static/*", "/a/**/*",     "/a****",   "/***",       "/a/*+",
      "/a/*?",     "/a/*?x",    "/x/**|/y/**", "/**.json", "/[**]",      "/[*]x",
      "/a{2}/**",  "/a/**{2}",  "/(a)/**\\1",  "/a.c/*",   "/u/*/p/*",   "/**$",
      "/a/**+",    "/a*/**",    "/*/**",       "/a/*+x",   "/**/(a)\\1",
  };
  const std::string paths[] = {
      "/",        "/a",          "/a/",  "/a/b", "/a/b/c",  "/aa/b", "/aXc/d", "/a/bx",
      "/files/x", "/static/a/b", "/x/z", "/y/z", "/b.json", "/*",    "/.",     "/*x",
      "/a/a",     "/u/1/p/2",    "/a//", "//",   "/w",      "/x/aa",
  };
  for (const std::string& pattern : patterns) {
    std::optional<Regex> plain = Regex::compile(plain_wildcard_expression(pattern));
    ContextHybridRouter router(fake_clock);
    // add_route returns a value only when it refuses the pattern. Refusal must agree with the
    // plain expression as well, so a pattern that does not compile plainly may not become
    // acceptable through an added group.
    const bool accepted = !router.add_route("GET", handler(pattern)).has_value();
    EXPECT_EQ(accepted, plain.has_value()) << pattern;
    // Without a plain expression there is nothing to compare the paths with; the agreement on
    // refusal has already been checked.
    if (!plain) continue;
    for (const std::string& path : paths) {
      EXPECT_EQ(router.match_route("GET", path).has_value(), plain->match(path))
          << "pattern " << pattern << " path " << path;
    }
  }
}

TEST(HybridRouter, MethodMustMatchExactly) {
  ContextHybridRouter router = router_with({"/files/**", "/health"});
  // One wildcard route and one static route, so that both kinds of lookup are held to the exact
  // method, including its letter case.
  const LookupCase cases[] = {
      {"GET", "/files/a", true}, {"POST", "/files/a", false}, {"get", "/files/a", false},
      {"GET", "/health", true},  {"POST", "/health", false},
  };
  expect_found(router, cases);
}

TEST(HybridRouter, DynamicRoutesAreTriedSimplestFirst) {
  // Registered out of order on purpose: the scores are 43, 23 and 13, so the expected order cannot
  // come from registration alone.
  ContextHybridRouter router = router_with({"/files/**", "/static/*", "/files/:name"});
  std::vector<std::string> order;
  for (const HybridRoute& route : router.dynamic_routes()) order.push_back(route.handler->path);
  EXPECT_EQ(order, (std::vector<std::string>{"/files/:name", "/static/*", "/files/**"}));

  std::optional<RouteMatch> one = router.match_route("GET", "/files/a");
  EXPECT_EQ(answered_by(one), "/files/:name");
  ASSERT_TRUE(one);
  EXPECT_EQ(params_of(*one), (Params{{"name", "a"}}));
  EXPECT_EQ(answered_by(router.match_route("GET", "/files/a/b")), "/files/**");
}

TEST(HybridRouter, PatternsCompileOnFirstUseOnly) {
  ContextHybridRouter router = router_with({"/api/users/:id", "/static/*", "/files/**"});
  router.add_route("PUT", handler("/files/**"));  // same pattern text, one compiled entry
  EXPECT_EQ(router.compiled_pattern_count(), 0u);

  const std::pair<std::string, std::size_t> steps[] = {
      {"/api/users/1", 1},  // the first route answers; the others stay uncompiled
      {"/api/users/2", 1},  // another path, same compiled pattern
      {"/static/a", 2},     // tried past /api/users/:id
      {"/nope", 3},         // every pattern tried
      {"/nope", 3},
  };
  for (const auto& [path, count] : steps) {
    SCOPED_TRACE(path);
    router.match_route("GET", path);
    EXPECT_EQ(router.compiled_pattern_count(), count);
  }
  // A second route with the same pattern text reuses the compiled entry, so four dynamic routes
  // still end at a count of 3.
  EXPECT_EQ(answered_by(router.match_route("PUT", "/files/x")), "/files/**");
  EXPECT_EQ(router.compiled_pattern_count(), 3u);
}

TEST(HybridRouter, UncompilablePatternsNeverMatchAndAreNeverStored) {
  ContextHybridRouter router = router_with({"/a+b", "/b/*"});
  // Refused at registration with the reason, and the router is unchanged.
  const AddRouteResult refused = router.add_route("GET", handler("/a(*"));
  ASSERT_TRUE(refused.has_value());
  // The message quotes the expression after the wildcard was replaced, not the pattern as
  // registered: "*" has become "[^/]*" and the group is left unclosed.
  EXPECT_EQ(refused->message, "Failed to compile regex: /a([^/]*");
  // "/a+b" is accepted and listed as a dynamic route even though it can never match; only "/a(*"
  // is turned away.
  EXPECT_EQ(router.dynamic_routes().size(), 2u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(answered_by(router.match_route("GET", "/a(x")), "(none)");
    EXPECT_EQ(answered_by(router.match_route("GET", "/a+b")), "(none)");
    EXPECT_EQ(router.compiled_pattern_count(), 1u);  // only /b/*
    EXPECT_EQ(answered_by(router.match_route("GET", "/b/x")), "/b/*");
  }
  // Calling the matcher directly goes past the check at registration, so it has to report a broken
  // pattern itself, with no match and a null expression.
  const PatternMatch broken = router.match_path_with_regex("/a(x", "/a(*");
  EXPECT_FALSE(broken.matched);
  EXPECT_EQ(broken.regex, nullptr);
  const PatternMatch plus_only = router.match_path_with_regex("/a+b", "/a+b");
  EXPECT_FALSE(plus_only.matched);
  EXPECT_EQ(plus_only.regex, nullptr);
}

TEST(HybridRouter, MatchPathWithRegexReturnsTheExpressionAndNames) {
  // No route is registered: match_path_with_regex takes the pattern as an argument, yet fills the
  // same store of compiled patterns, hence the count of 2 at the end.
  ContextHybridRouter router(fake_clock);
  const PatternMatch param = router.match_path_with_regex("/u/7/p/8", "/u/:user/p/:post");
  ASSERT_TRUE(param.matched);
  ASSERT_NE(param.regex, nullptr);
  ASSERT_NE(param.param_names, nullptr);
  EXPECT_EQ(*param.param_names, (std::vector<std::string>{"user", "post"}));
  EXPECT_EQ(param.regex->group("post"), "8");

  const PatternMatch wildcard = router.match_path_with_regex("/nope", "/static/*");
  EXPECT_FALSE(wildcard.matched);
  ASSERT_NE(wildcard.regex, nullptr);  // compiled and kept although this path missed
  ASSERT_NE(wildcard.param_names, nullptr);
  EXPECT_TRUE(wildcard.param_names->empty());
  EXPECT_EQ(router.compiled_pattern_count(), 2u);
}

TEST(HybridRouter, SecondLookupIsAnsweredFromTheCache) {
  ContextHybridRouter router = router_with({"/static/*"});
  std::optional<RouteMatch> first = router.match_route("GET", "/static/app.js");
  ASSERT_TRUE(first);
  // The size is asserted first because the next line dereferences the head entry.
  ASSERT_EQ(router.cache().size, 1);
  EXPECT_EQ(router.cache().head()->key, "GET:/static/app.js");

  fake_now = 50;
  // A hit returns an equal match and refreshes the entry's access time to 50 instead of adding a
  // second entry.
  EXPECT_EQ(router.match_route("GET", "/static/app.js"), first);
  EXPECT_EQ(router.cache().size, 1);
  EXPECT_EQ(router.cache().head()->last_access, 50);

  // A result the registered route could not produce. Getting it back shows that the cache is asked
  // before the patterns, and that put replaces the entry under an existing key.
  RouteMatch planted;
  planted.params.set("from", "cache");
  router.cache().put("GET:/static/app.js", planted);
  EXPECT_EQ(router.match_route("GET", "/static/app.js"), planted);
}

TEST(HybridRouter, WithoutRoutesOnlyACachedMatchIsFound) {
  ContextHybridRouter router(fake_clock);
  // A miss must leave no entry behind, or the size checked next would not be 0.
  EXPECT_FALSE(router.match_route("GET", "/anything"));
  EXPECT_EQ(router.cache().size, 0);

  RouteMatch planted;
  planted.params.set("from", "cache");
  router.cache().put("GET:/anything", planted);
  EXPECT_EQ(router.match_route("GET", "/anything"), planted);
  EXPECT_FALSE(router.match_route("GET", "/other"));
}

TEST(HybridRouter, MissesAndStaticRoutesAreNotCached) {
  ContextHybridRouter router = router_with({"/static/*", "/health"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(router.match_route("GET", "/static"));
    EXPECT_TRUE(router.match_route("GET", "/health"));
    EXPECT_EQ(router.cache().size, 0);
  }
}

TEST(HybridRouter, StaticRouteRegisteredAgainAnswersWithTheLatest) {
  ContextHybridRouter router = router_with({"/x", "/u/:id"});
  auto latest = handler("/x");
  router.add_route("GET", latest);
  std::optional<RouteMatch> match = router.match_route("GET", "/x");
  ASSERT_TRUE(match);
  // Both handlers carry the path "/x", so only the address tells them apart; the local variable
  // keeps the later one alive for the comparison.
  EXPECT_EQ(match->handler, latest.get());
  EXPECT_TRUE(match->params.empty());
}

TEST(HybridRouter, HostilePathsAreHandledSafely) {
  ContextHybridRouter router = router_with({"/api/users/:id", "/static/*", "/files/**"});
  const std::string huge(100000, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "(none)"},
      {"/files/" + huge, "/files/**"},
      {"/static/" + huge, "/static/*"},
      {"/api/users/" + huge, "/api/users/:id"},
      {"/api/users/" + std::string(50000, '/'), "(none)"},
      {"/static/\0\xff\n"s, "/static/*"},
      {"\0/files/x"s, "(none)"},
  };
  for (const auto& [path, pattern] : cases) {
    // Only the first 40 bytes go into the trace, since some of these paths are over 100000 bytes
    // long.
    SCOPED_TRACE("path of " + std::to_string(path.size()) + " bytes: " + path.substr(0, 40));
    EXPECT_EQ(answered_by(router.match_route("GET", path)), pattern);
  }
}

}  // namespace
}  // namespace lirn
