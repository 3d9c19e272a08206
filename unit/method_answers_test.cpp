// Registration for any token method, and the methods' order in Allow.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lirn/lirn.h"
#include "lirn/test_client.h"

namespace lirn {
namespace {

TEST(RouteMethods, ListsMethodsInTheOrderOfAnAllowLine) {
  struct Case {
    std::vector<std::string> registered;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {{}, {}},
      {{"GET"}, {"GET", "HEAD"}},
      {{"DELETE", "OPTIONS", "PUT", "GET"}, {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"}},
      {{"HEAD"}, {"HEAD"}},
      {{"HEAD", "GET", "GET"}, {"GET", "HEAD"}},
      // Other methods after the common ones, in the order they came, before OPTIONS.
      {{"OPTIONS", "REPORT", "PURGE", "POST", "PATCH"},
       {"POST", "PATCH", "REPORT", "PURGE", "OPTIONS"}},
      // Methods are case-sensitive: "get" is a method of its own.
      {{"get", "GET"}, {"GET", "HEAD", "get"}},
  };
  for (const Case& c : cases) {
    RouteMethods methods;
    for (const std::string& m : c.registered) methods.add(m);
    EXPECT_EQ(methods.methods(), c.listed) << testing::PrintToString(c.registered);
  }
}

TEST(RouteRegistration, AnyTokenMethodIsRegisteredAndOthersAreRefused) {
  Lirn app;
  EXPECT_TRUE(app.route("PURGE", "/cache", [](Context& ctx) { return ctx.text("purged"); }));
  EXPECT_TRUE(app.route("M-SEARCH", "/cache", [](Context& ctx) { return ctx.text("m"); }));
  testing::internal::CaptureStderr();
  for (const char* bad : {"", "GE T", "GET\r\n", "(GET)", "G\xC3\x89T", "GET/1"}) {
    EXPECT_FALSE(app.route(bad, "/cache", [](Context& ctx) { return ctx.text("never"); })) << bad;
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[lirn] Route \"GE T\" /cache refused: a method is a token"),
            std::string::npos)
      << said;
  const std::vector<std::string> listed{"PURGE", "M-SEARCH"};
  EXPECT_EQ(app.route_methods().methods(), listed);

  TestClient client(app);
  EXPECT_EQ(client.request("PURGE", "/cache").body, "purged");
  EXPECT_EQ(client.request("M-SEARCH", "/cache").body, "m");
}

}  // namespace
}  // namespace lirn
