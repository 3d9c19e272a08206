// The static-route table: exact method and path, replacement, growth.

#include "lirn/routing/static_route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lirn/core/handler.h"
#include "router_test_support.h"

namespace lirn {
namespace {

using testing_support::handler;

TEST(StaticRouteTable, EmptyTableFindsNothing) {
  const StaticRouteTable table;
  EXPECT_EQ(table.find("GET", "/"), nullptr);
  EXPECT_EQ(table.find("", ""), nullptr);
}

TEST(StaticRouteTable, MethodAndPathAreComparedExactly) {
  auto a = handler("/api/health");
  StaticRouteTable table;
  table.insert_or_assign("GET", "/api/health", RouteMatch{a.get(), {}});
  ASSERT_NE(table.find("GET", "/api/health"), nullptr);
  EXPECT_EQ(table.find("GET", "/api/health")->handler, a.get());
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"get", "/api/health"},
                                                        {"GET", "/API/health"},
                                                        {"GET", "/api/health/"},
                                                        {"GET", "/api/healt"},
                                                        {"POST", "/api/health"},
                                                        {"GETX", "/api/health"},
                                                        {"GOT", "/api/health"},
                                                        {"GE", "T/api/health"},
                                                        {"", "GET/api/health"}}) {
    EXPECT_EQ(table.find(method, path), nullptr) << method << " " << path;
  }
}

// The hash sees a method's length and first byte only: methods that share
// both are still told apart.
TEST(StaticRouteTable, MethodsOfOneLengthAndFirstByteAreApart) {
  auto get = handler("/r");
  auto got = handler("/r");
  StaticRouteTable table;
  table.insert_or_assign("GET", "/r", RouteMatch{get.get(), {}});
  table.insert_or_assign("GOT", "/r", RouteMatch{got.get(), {}});
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(table.find("GET", "/r"), nullptr);
  ASSERT_NE(table.find("GOT", "/r"), nullptr);
  EXPECT_EQ(table.find("GET", "/r")->handler, get.get());
  EXPECT_EQ(table.find("GOT", "/r")->handler, got.get());
  EXPECT_EQ(table.find("GXT", "/r"), nullptr);
}

// Lookups are ruled out early by a filter over the stored paths' lengths
// and last bytes; paths of every length, and ones that share a stored
// path's length and last byte, must still find exactly what is stored.
TEST(StaticRouteTable, PathsOfEveryLengthAreFoundAndOnlyThey) {
  auto h = handler("/");
  StaticRouteTable table;
  const std::vector<std::size_t> stored = {1, 2, 7, 62, 63, 64, 200};
  const auto path_of = [](std::size_t length, char fill) {
    return "/" + std::string(length - 1, fill);
  };
  for (const std::size_t length : stored) {
    table.insert_or_assign("GET", path_of(length, 'a'), RouteMatch{h.get(), {}});
  }
  for (std::size_t length = 1; length <= 210; ++length) {
    const bool is_stored = std::find(stored.begin(), stored.end(), length) != stored.end();
    EXPECT_EQ(table.find("GET", path_of(length, 'a')) != nullptr, is_stored) << length;
    // The same length and last byte with another byte before it.
    if (length > 2) {
      std::string near = path_of(length, 'a');
      near[1] = 'b';
      EXPECT_EQ(table.find("GET", near), nullptr) << length;
    }
    if (length > 1) {
      EXPECT_EQ(table.find("GET", path_of(length, 'b')), nullptr) << length;
    }
  }
  EXPECT_EQ(table.find("GET", ""), nullptr);
}

TEST(StaticRouteTable, SecondInsertReplacesTheMatch) {
  auto first = handler("/r");
  auto second = handler("/r");
  StaticRouteTable table;
  table.insert_or_assign("GET", "/r", RouteMatch{first.get(), {}});
  table.insert_or_assign("GET", "/r", RouteMatch{second.get(), {}});
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find("GET", "/r")->handler, second.get());
}

TEST(StaticRouteTable, EveryEntryIsFoundAfterTheTableGrows) {
  std::vector<std::shared_ptr<const IHandler>> handlers;
  StaticRouteTable table;
  const char* methods[] = {"GET", "POST", "PUT"};
  for (int i = 0; i < 300; ++i) {
    // Paths of every length around the hash's word size, and the empty one.
    const std::string path =
        i == 0 ? "" : "/" + std::string(static_cast<std::size_t>(i % 23), 'p') + std::to_string(i);
    handlers.push_back(handler(path));
    table.insert_or_assign(methods[i % 3], path, RouteMatch{handlers.back().get(), {}});
  }
  EXPECT_EQ(table.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    const std::string path = handlers[static_cast<std::size_t>(i)]->path;
    const RouteMatch* found = table.find(methods[i % 3], path);
    ASSERT_NE(found, nullptr) << path;
    EXPECT_EQ(found->handler, handlers[static_cast<std::size_t>(i)].get());
    EXPECT_EQ(table.find(methods[(i + 1) % 3], path), nullptr) << path;
  }
}

// find_again() compares the last hit before it hashes: over a run of
// lookups that repeat, alternate, differ only in the method or in one byte,
// miss, replace a match and make the table grow under the remembered slot,
// every answer is the one find() gives.
TEST(StaticRouteTable, FindAgainAnswersAsFindDoes) {
  std::vector<std::shared_ptr<const IHandler>> handlers;
  StaticRouteTable table;
  const auto add = [&](const std::string& method, const std::string& path) {
    handlers.push_back(handler(path));
    table.insert_or_assign(method, path, RouteMatch{handlers.back().get(), {}});
  };
  add("GET", "/api/health");
  add("POST", "/api/health");
  add("GET", "/api/healti");
  add("GET", "/");
  const std::vector<std::pair<std::string, std::string>> lookups = {
      {"GET", "/api/health"},
      {"GET", "/api/health"},
      {"POST", "/api/health"},
      {"GET", "/api/health"},
      {"PUT", "/api/health"},
      {"GET", "/api/healti"},
      {"GET", "/api/healtj"},
      {"GET", "/api/health"},
      {"GET", "/api/health/"},
      {"GET", "/"},
      {"GET", ""},
      {"", "/"},
      {"GET", "/"},
      {"GOT", "/api/health"},
      {"GET", "/API/HEALTH"},
      {"GET", "/api/health"},
      {"POST", "/api/health"},
      {"POST", "/api/health"},
  };
  const auto check_all = [&](const std::string& when) {
    for (const auto& [method, path] : lookups) {
      EXPECT_EQ(table.find_again(method, path), table.find(method, path))
          << when << ": " << method << " " << path;
    }
  };
  check_all("first run");
  // The remembered entry's match replaced: the new one is found.
  auto replacement = handler("/api/health");
  table.insert_or_assign("POST", "/api/health", RouteMatch{replacement.get(), {}});
  ASSERT_NE(table.find_again("POST", "/api/health"), nullptr);
  EXPECT_EQ(table.find_again("POST", "/api/health")->handler, replacement.get());
  // Growing moves every entry out of the remembered slot.
  for (int i = 0; i < 40; ++i) add("GET", "/grown/" + std::to_string(i));
  check_all("after growing");
  for (int i = 0; i < 40; ++i) {
    const std::string path = "/grown/" + std::to_string(i);
    ASSERT_NE(table.find_again("GET", path), nullptr) << path;
    EXPECT_EQ(table.find_again("GET", path), table.find("GET", path)) << path;
  }
  EXPECT_EQ(table.find_again("GET", "/grown/40"), nullptr);
}

}  // namespace
}  // namespace lirn
