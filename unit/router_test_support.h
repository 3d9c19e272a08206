#pragma once
// Shared by the router tests: a clock the test sets, handlers whose only job
// is to be found, routers built from a list of patterns, what a match is
// read back as, and the checks that run a table of lookups.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lirn/core/context.h"
#include "lirn/core/handler.h"
#include "lirn/routing/route_match.h"

namespace lirn::testing_support {

// The routers and caches read this instead of the wall clock, so tests set
// time directly.
inline std::int64_t fake_now = 0;
inline std::int64_t fake_clock() { return fake_now; }

inline std::shared_ptr<const IHandler> handler(std::string pattern) {
  return std::make_shared<const ContextHandler>(std::move(pattern),
                                                [](Context& c) { return c.text("x"); });
}

// A router on the fake clock (set back to 0) with each pattern registered for
// GET; where the router says whether it took a route, a refusal fails the test.
template <typename Router>
Router router_with(std::initializer_list<std::string> patterns) {
  fake_now = 0;
  Router router(fake_clock);
  for (const std::string& pattern : patterns) {
    if constexpr (std::is_void_v<decltype(router.add_route("GET", handler(pattern)))>) {
      router.add_route("GET", handler(pattern));
    } else {
      const auto refused = router.add_route("GET", handler(pattern));
      EXPECT_FALSE(refused.has_value()) << pattern << ": " << refused->message;
    }
  }
  return router;
}

using Params = std::vector<std::pair<std::string, std::string>>;

inline Params params_of(const RouteMatch& match) {
  return Params(match.params.begin(), match.params.end());
}

// The pattern of the route that answered, or "(none)".
inline std::string answered_by(const std::optional<RouteMatch>& match) {
  return match ? match->handler->path : "(none)";
}

// One path looked up with GET in a router that holds one pattern.
struct PatternCase {
  std::string pattern;
  std::string path;
  std::optional<Params> params;  // nothing: no match
};

// Each case in a router of its own: a match must come from the pattern and
// bind these parameters. The first case found or missed wrongly ends the check.
template <typename Router>
void expect_pattern_cases(std::span<const PatternCase> cases) {
  for (const PatternCase& c : cases) {
    SCOPED_TRACE("pattern " + c.pattern + " path " + c.path);
    Router router = router_with<Router>({c.pattern});
    std::optional<RouteMatch> match = router.match_route("GET", c.path);
    ASSERT_EQ(match.has_value(), c.params.has_value());
    if (match) {
      EXPECT_EQ(match->handler->path, c.pattern);
      EXPECT_EQ(params_of(*match), *c.params);
    }
  }
}

// A method, a path, and whether a route is found for the two.
using LookupCase = std::tuple<std::string, std::string, bool>;

template <typename Router>
void expect_found(Router& router, std::span<const LookupCase> cases) {
  for (const auto& [method, path, found] : cases) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(router.match_route(method, path).has_value(), found);
  }
}

}  // namespace lirn::testing_support
