// Body limits of routes of their own (RouteOptions::max_body), served by
// listen(ServerSettings): larger and smaller than the server's, for
// Content-Length and chunked bodies, decided on the head.

#include "lirn/server/route_body_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lirn/lirn.h"
#include "lirn/test_client.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace served_support;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kServerLimit = 1000;
constexpr std::int64_t kUploadLimit = 100000;
constexpr std::int64_t kFormLimit = 10;
constexpr std::int64_t kAvatarLimit = 50000;

// Sends `request` (as far as the server takes it) and reads until a final
// answer framed by its Content-Length has come, the connection ends or 5 s
// pass. A server that answers early and closes may not take all of it.
std::string round_trip(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  char buffer[4096];
  for (;;) {
    std::size_t at = 0;
    // An interim 100 Continue comes before the final answer.
    if (got.starts_with("HTTP/1.1 100 ")) at = got.find("\r\n\r\n") + 4;
    const std::size_t head_end = got.find("\r\n\r\n", at);
    const std::size_t length_at = got.find("Content-Length: ", at);
    if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end &&
        got.size() >= head_end + 4 + std::stoul(got.substr(length_at + 16)))
      break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string post(const std::string& target, std::size_t length, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'b');
}

// The head alone, announcing a body that is never sent.
std::string head_of(const std::string& target, std::size_t length, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string chunked(const std::string& target, std::size_t length) {
  std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < length; sent += 4000) {
    const std::size_t n = std::min<std::size_t>(4000, length - sent);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    request += size + std::string(n, 'c') + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// An application whose handlers answer with the size of the body they got.
void add_routes(Lirn& app) {
  const auto size = [](Context& ctx) { return ctx.text(std::to_string(ctx.body.size())); };
  app.post("/upload", size, RouteOptions{.max_body = kUploadLimit});
  app.post("/form", size, RouteOptions{.max_body = kFormLimit});
  app.post("/users/:id/avatar", size, RouteOptions{.max_body = kAvatarLimit});
  app.put("/upload", size);  // the same path, another method: the server's limit
  app.post("/echo", size);
}

class ServedWithRouteLimits : public testing::Test {
 protected:
  void SetUp() override { add_routes(app_); }

  void serve(ServerSettings settings) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.max_body = kServerLimit;
    server_ = std::thread(
        [this, settings] { app_.listen(lirn::served_support::on_build_backend(settings)); });
    const auto deadline = Clock::now() + 5s;
    while (app_.bound_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    port_ = app_.bound_port();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    app_.stop();
    if (server_.joinable()) server_.join();
  }

  Lirn app_;
  std::thread server_;
  int port_ = 0;
};

std::string ok(std::size_t size) { return "\r\n\r\n" + std::to_string(size); }

TEST_F(ServedWithRouteLimits, EachRouteGetsItsOwnLimitOnEveryLoop) {
  ServerSettings settings;
  settings.threads = 2;  // every loop looks routes up in routers of its own
  serve(settings);
  constexpr auto kServer = static_cast<std::size_t>(kServerLimit);
  constexpr auto kUpload = static_cast<std::size_t>(kUploadLimit);
  constexpr auto kForm = static_cast<std::size_t>(kFormLimit);
  struct Case {
    const char* label;
    std::string request;
    std::string ends;  // the last bytes of what came back
    bool too_large;    // a 413, alone
  };
  const Case cases[] = {
      {"larger route, 50 times the server's limit", post("/upload", 50 * kServer), ok(50 * kServer),
       false},
      {"larger route, at its limit", post("/upload", kUpload), ok(kUpload), false},
      {"larger route, over its limit: refused on the head", head_of("/upload", kUpload + 1), "",
       true},
      {"larger route with a query", post("/upload?name=a.bin", 5 * kServer), ok(5 * kServer),
       false},
      {"larger route, 100-continue", post("/upload", 5 * kServer, "Expect: 100-continue\r\n"),
       ok(5 * kServer), false},
      {"pattern with a parameter", post("/users/7/avatar", 20 * kServer), ok(20 * kServer), false},
      {"smaller route, at its limit", post("/form", kForm), ok(kForm), false},
      {"smaller route, under the server's limit but over its own", post("/form", kForm + 1), "",
       true},
      {"smaller route, 100-continue: 413 and no 100 Continue",
       head_of("/form", kForm + 1, "Expect: 100-continue\r\n"), "", true},
      {"other route keeps the server's limit", head_of("/echo", kServer + 1), "", true},
      {"other route at the server's limit", post("/echo", kServer), ok(kServer), false},
      {"no route: the server's limit", head_of("/nowhere", kServer + 1), "", true},
      {"chunked, larger route, over the server's limit", chunked("/upload", 30 * kServer),
       ok(30 * kServer), false},
      {"chunked, larger route, over its limit", chunked("/upload", kUpload + 1), "", true},
      {"chunked, smaller route, over its limit", chunked("/form", kForm + 1), "", true},
      {"chunked, other route, over the server's limit", chunked("/echo", kServer + 1), "", true},
  };
  for (const Case& c : cases) {
    const std::string got = round_trip(port_, c.request);
    if (c.too_large) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << c.label << ": " << got.substr(0, 200);
    } else {
      EXPECT_TRUE(got.ends_with(c.ends)) << c.label << ": " << got.substr(0, 200);
    }
    if (c.too_large) {
      EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.label;
    }
  }
}

// PUT /upload, registered without options, keeps the server's limit
// beside the POST of the same path with its own.
TEST_F(ServedWithRouteLimits, AnotherMethodOnTheSamePathKeepsTheServersLimit) {
  serve(ServerSettings{});
  const std::string put_over =
      "PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kServerLimit + 1) +
      "\r\n\r\n";
  EXPECT_TRUE(round_trip(port_, put_over).starts_with("HTTP/1.1 413 "));
}

// A client that waits for 100 Continue before sending a body over the
// server's limit gets it from a route that takes the body.
TEST_F(ServedWithRouteLimits, ALargerRouteAsksForItsBodyWith100Continue) {
  serve(ServerSettings{});
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  const std::size_t length = 20 * static_cast<std::size_t>(kServerLimit);
  const std::string head = head_of("/upload", length, "Expect: 100-continue\r\n");
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string interim(64, '\0');
  const ssize_t n = ::recv(fd, interim.data(), interim.size(), 0);
  interim.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  const std::string body(length, 'b');
  ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  std::string got;
  char buffer[4096];
  while (!got.ends_with(ok(length))) {
    const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<std::size_t>(r));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with(ok(length))) << got;
}

// A route that allows more than all bodies together may take is told of
// when serving starts: such a body gets 503.
TEST(RouteBodyLimits, ALimitBeyondTheBodiesTotalIsToldOf) {
  Lirn app;
  add_routes(app);
  ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  settings.max_bodies_total = kUploadLimit / 2;
  testing::internal::CaptureStderr();
  std::thread server([&] { app.listen(lirn::served_support::on_build_backend(settings)); });
  const auto deadline = Clock::now() + 5s;
  while (app.bound_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const int port = app.bound_port();
  const std::string got = port > 0 ? round_trip(port, post("/upload", kUploadLimit)) : "";
  app.stop();
  server.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lirn] Route /upload takes bodies of up to 100000 bytes, more than max_bodies_total "
            "(50000): larger ones get 503; raise max_bodies_total\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got.substr(0, 200);
}

// listen_picoev_with_config() (and so listen(":port")) serves every route
// with the one limit of its config, and says so.
TEST(RouteBodyLimits, TheFixedListenKeepsOneLimitAndSaysSo) {
  Lirn app;
  add_routes(app);
  PicoevConfig config;
  config.host = "127.0.0.1";
  config.family = AddressFamily::ipv4;
  config.port = 0;
  config.max_body = kServerLimit;
  testing::internal::CaptureStderr();
  std::thread server([&] { app.listen_picoev_with_config(config); });
  const auto deadline = Clock::now() + 5s;
  while (app.bound_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const int port = app.bound_port();
  const std::string upload = port > 0 ? round_trip(port, head_of("/upload", kServerLimit + 1)) : "";
  const std::string form = port > 0 ? round_trip(port, post("/form", kFormLimit + 1)) : "";
  app.stop();
  server.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lirn] Routes with a body limit of their own (RouteOptions::max_body) keep the one "
            "limit of listen(\":port\"); serve with listen(ServerSettings) for theirs\n");
  EXPECT_TRUE(upload.starts_with("HTTP/1.1 413 ")) << upload.substr(0, 200);
  EXPECT_TRUE(form.ends_with(ok(static_cast<std::size_t>(kFormLimit + 1)))) << form.substr(0, 200);
}

// A limit that is not positive refuses the route, saying what to give.
TEST(RouteBodyLimits, ALimitThatIsNotPositiveRefusesTheRoute) {
  Lirn app;
  testing::internal::CaptureStderr();
  app.post(
      "/zero", [](Context& ctx) { return ctx.text("zero"); }, RouteOptions{.max_body = 0});
  app.put(
      "/negative", [](Context& ctx) { return ctx.text("negative"); }, RouteOptions{.max_body = -5});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lirn] Route POST /zero: RouteOptions::max_body 0 is not positive: refused; give at "
            "least 1 byte, or no max_body for the server's limit\n"
            "[lirn] Route PUT /negative: RouteOptions::max_body -5 is not positive: refused; give "
            "at least 1 byte, or no max_body for the server's limit\n");
  EXPECT_FALSE(app.has_route_body_limits());
  TestClient client(app);
  EXPECT_EQ(client.request("POST", "/zero").status, 404);
  EXPECT_EQ(client.request("PUT", "/negative").status, 404);
}

// The lookup the connection makes: the limit of the route the request is
// routed to, the given one for every other request.
TEST(RouteBodyLimits, TheLookupFindsTheRouteTheIntakeWould) {
  Lirn app;
  add_routes(app);
  PicoevUserData data{&app, PicoevConfig{}, nullptr};
  struct Case {
    const char* method;
    const char* target;
    std::size_t expected;
  };
  const Case cases[] = {
      {"POST", "/upload", kUploadLimit},
      {"POST", "/upload?x=1", kUploadLimit},
      {"POST", "http://t/upload", kUploadLimit},  // absolute form: routed by its path
      {"POST", "/form", kFormLimit},
      {"POST", "/users/42/avatar", kAvatarLimit},
      {"PUT", "/upload", 777},
      {"post", "/upload", 777},  // methods are exact
      {"POST", "/echo", 777},
      {"POST", "/nowhere", 777},
      {"OPTIONS", "*", 777},
      {"POST", "/upload/more", 777},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_body_limit(&data, c.method, c.target, 777), c.expected)
        << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace lirn
