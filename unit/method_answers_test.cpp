// HEAD, OPTIONS and 405 as listen(settings) answers them: HEAD by the GET
// route, OPTIONS with 204 and Allow, 405 with Allow for a method a known
// path has no route for; the methods' order in Allow; registration for any
// token method; and listen(":port") answering all of these as before.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "lirn/test_client.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace served_support;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RouteMethods, ListsMethodsInTheOrderOfAnAllowLine) {
  struct Case {
    std::vector<std::string> registered;
    std::vector<std::string> listed;
    bool head_routed = false;
  };
  const Case cases[] = {
      {{}, {}},
      {{"GET"}, {"GET", "HEAD"}},
      {{"DELETE", "OPTIONS", "PUT", "GET"}, {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"}},
      {{"HEAD"}, {"HEAD"}, true},
      {{"HEAD", "GET", "GET"}, {"GET", "HEAD"}, true},
      {{"GET", "HEAD"}, {"GET", "HEAD"}, true},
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
    EXPECT_EQ(methods.head_routed(), c.head_routed) << testing::PrintToString(c.registered);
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

// The head of an answer, through its blank line.
std::string head_of(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

// The value of the first line `name` of a head, or "(none)".
std::string line_of(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(none)";
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// An application with routes of several kinds, served by listen(settings)
// on a free port, on two loops (each with routers of its own).
class ServedMethodAnswers : public testing::Test {
 protected:
  void register_routes() {
    app_.use("/api", [](Context& ctx, Next next) {
      // A CORS middleware: it answers a preflight itself, and marks every
      // other answer under /api.
      if (ctx.request.method_name == "OPTIONS" &&
          ctx.request.header.get("Access-Control-Request-Method")) {
        ctx.headers.set("Access-Control-Allow-Methods", "GET, PUT");
        return ctx.no_content();
      }
      Response resp = next(ctx);
      ctx.headers.set("Access-Control-Allow-Origin", "*");
      return resp;
    });
    app_.get("/health", [](Context& ctx) {
      ctx.headers.set("X-Served-By", "health");
      return ctx.json("{\"status\":\"ok\"}");
    });
    app_.get("/method", [](Context& ctx) { return ctx.text(ctx.request.method_name); });
    app_.get("/users/:id", [](Context& ctx) {
      return ctx.text("user " + std::string(ctx.params.value_or("id", "")));
    });
    app_.put("/users/:id", [](Context& ctx) { return ctx.text("put"); });
    app_.delete_("/users/:id", [](Context& ctx) { return ctx.text("deleted"); });
    app_.post("/items", [](Context& ctx) { return ctx.text("posted"); });
    app_.get("/both", [](Context& ctx) { return ctx.text("get body"); });
    app_.head("/both", [](Context& ctx) {
      ctx.headers.set("X-Head", "own");
      return ctx.text("twelve bytes");
    });
    app_.get("/custom", [](Context& ctx) { return ctx.text("custom"); });
    app_.options("/custom", [](Context& ctx) {
      ctx.status(200);
      ctx.headers.set("X-Options", "own");
      return ctx.text("options");
    });
    app_.route("PURGE", "/cache/:key", [](Context& ctx) { return ctx.text("purged"); });
    app_.head("/only-head", [](Context& ctx) { return ctx.text("h"); });
    app_.get("/api/things", [](Context& ctx) { return ctx.text("things"); });
    app_.put("/api/things", [](Context& ctx) { return ctx.text("put things"); });
    app_.not_found([](Context& ctx) {
      ctx.status(404);
      return ctx.text("no such page");
    });
  }

  void serve(bool method_answers = true) {
    ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.threads = 2;
    settings.method_answers = method_answers;
    server_ = std::thread(
        [this, settings] { app_.listen(lirn::served_support::on_build_backend(settings)); });
    const auto deadline = Clock::now() + 5s;
    while (app_.bound_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    port_ = app_.bound_port();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    if (server_.joinable()) {
      app_.stop();
      server_.join();
    }
  }

  // Sends `bytes` on a new connection and reads until the server closes it
  // (the last request says "Connection: close"), 5 s at most.
  std::string exchange(const std::string& bytes) {
    const int fd = connect_to(port_);
    if (fd < 0) return "(no connection)";
    std::string got;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(bytes.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  }

  static std::string request(const std::string& method, const std::string& target,
                             const std::string& extra = "", bool close = true) {
    return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  }

  Lirn app_;
  std::thread server_;
  int port_ = 0;
};

TEST_F(ServedMethodAnswers, AnswersByMethodAndPath) {
  register_routes();
  serve();
  struct Case {
    std::string method;
    std::string target;
    std::string extra;  // header lines of the request
    std::string status_line;
    std::string allow;                    // the Allow line, or "(none)"
    std::string body;                     // what follows the head
    std::vector<std::string> lines = {};  // further "Name: value" lines of the head
  };
  const std::string methods_of_users = "GET, HEAD, PUT, DELETE, OPTIONS";
  const Case cases[] = {
      // A HEAD route wins over the GET route.
      {"HEAD", "/both", "", "HTTP/1.1 200 OK", "(none)", "", {"X-Head: own", "Content-Length: 12"}},
      // An OPTIONS route wins over the automatic answer.
      {"OPTIONS", "/custom", "", "HTTP/1.1 200 OK", "(none)", "options", {"X-Options: own"}},
      {"OPTIONS", "/health", "", "HTTP/1.1 204 No Content", "GET, HEAD, OPTIONS", ""},
      {"OPTIONS", "/users/7", "", "HTTP/1.1 204 No Content", methods_of_users, ""},
      {"OPTIONS", "/both", "", "HTTP/1.1 204 No Content", "GET, HEAD, OPTIONS", ""},
      {"OPTIONS", "/cache/a", "", "HTTP/1.1 204 No Content", "PURGE, OPTIONS", ""},
      // A path with an OPTIONS route only still has its Allow.
      {"GET", "/only-head", "", "HTTP/1.1 405 Method Not Allowed", "HEAD, OPTIONS",
       "Method Not Allowed"},
      {"POST", "/users/7", "", "HTTP/1.1 405 Method Not Allowed", methods_of_users,
       "Method Not Allowed"},
      {"PATCH", "/health", "", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD, OPTIONS",
       "Method Not Allowed"},
      {"GET", "/items", "", "HTTP/1.1 405 Method Not Allowed", "POST, OPTIONS",
       "Method Not Allowed"},
      {"HEAD",
       "/items",
       "",
       "HTTP/1.1 405 Method Not Allowed",
       "POST, OPTIONS",
       "",
       {"Content-Length: 18"}},
      {"GET", "/custom", "", "HTTP/1.1 200 OK", "(none)", "custom"},
      {"DELETE", "/custom", "", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD, OPTIONS",
       "Method Not Allowed"},
      {"GET", "/cache/a", "", "HTTP/1.1 405 Method Not Allowed", "PURGE, OPTIONS",
       "Method Not Allowed"},
      // Methods are case-sensitive: "get" is not GET.
      {"get", "/health", "", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD, OPTIONS",
       "Method Not Allowed"},
      // A path no route matches, whatever the method, is the not-found handler's.
      {"GET", "/nowhere", "", "HTTP/1.1 404 Not Found", "(none)", "no such page"},
      {"OPTIONS", "/nowhere", "", "HTTP/1.1 404 Not Found", "(none)", "no such page"},
      {"DELETE", "/users", "", "HTTP/1.1 404 Not Found", "(none)", "no such page"},
      {"DELETE", "/users/7/x", "", "HTTP/1.1 404 Not Found", "(none)", "no such page"},
      // The automatic answers run through the middleware of their path.
      {"OPTIONS",
       "/api/things",
       "",
       "HTTP/1.1 204 No Content",
       "GET, HEAD, PUT, OPTIONS",
       "",
       {"Access-Control-Allow-Origin: *"}},
      {"DELETE",
       "/api/things",
       "",
       "HTTP/1.1 405 Method Not Allowed",
       "GET, HEAD, PUT, OPTIONS",
       "Method Not Allowed",
       {"Access-Control-Allow-Origin: *"}},
      {"HEAD",
       "/api/things",
       "",
       "HTTP/1.1 200 OK",
       "(none)",
       "",
       {"Access-Control-Allow-Origin: *", "Content-Length: 6"}},
      // ... which may answer themselves: a preflight.
      {"OPTIONS",
       "/api/things",
       "Access-Control-Request-Method: PUT\r\n",
       "HTTP/1.1 204 No Content",
       "(none)",
       "",
       {"Access-Control-Allow-Methods: GET, PUT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string got = exchange(request(c.method, c.target, c.extra));
    const std::string head = head_of(got);
    EXPECT_TRUE(head.starts_with(c.status_line + "\r\n")) << got;
    EXPECT_EQ(line_of(head, "Allow"), c.allow) << got;
    EXPECT_EQ(got.substr(head.size()), c.body) << got;
    for (const std::string& line : c.lines)
      EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << got;
    // A 204 announces no length (RFC 9110, section 8.6).
    if (c.status_line.find(" 204 ") != std::string::npos) {
      EXPECT_EQ(line_of(head, "Content-Length"), "(none)") << got;
    }
  }
}

TEST_F(ServedMethodAnswers, HeadGetsTheHeadOfGetWithoutTheBody) {
  register_routes();
  serve();
  for (const std::string target : {"/health", "/users/42", "/api/things"}) {
    SCOPED_TRACE(target);
    const std::string get = exchange(request("GET", target));
    const std::string head = exchange(request("HEAD", target));
    // Byte for byte the head GET gets, Content-Length included, and nothing after it.
    EXPECT_EQ(head, head_of(get));
    EXPECT_GT(get.size(), head_of(get).size());
  }
  // The GET handler runs, and sees the method the client sent.
  const std::string head = exchange(request("HEAD", "/method"));
  EXPECT_EQ(line_of(head, "Content-Length"), "4") << head;
  EXPECT_EQ(head, head_of(head));
}

TEST_F(ServedMethodAnswers, AnswersWithoutBodiesKeepAPipelinedConnectionInStep) {
  register_routes();
  serve();
  const std::string got =
      exchange(request("HEAD", "/users/1", "", false) + request("OPTIONS", "/users/1", "", false) +
               request("HEAD", "/items", "", false) + request("GET", "/users/2"));
  const std::size_t options_at = got.find("HTTP/1.1 204 No Content\r\n");
  const std::size_t refusal_at = got.find("HTTP/1.1 405 Method Not Allowed\r\n");
  const std::size_t user_at = got.find("HTTP/1.1 200 OK\r\n", refusal_at);
  ASSERT_NE(options_at, std::string::npos) << got;
  ASSERT_NE(refusal_at, std::string::npos) << got;
  ASSERT_NE(user_at, std::string::npos) << got;
  // Each answer begins where the head before it ends: no body bytes between.
  EXPECT_EQ(head_of(got), got.substr(0, options_at));
  EXPECT_EQ(options_at + head_of(got.substr(options_at)).size(), refusal_at);
  EXPECT_EQ(refusal_at + head_of(got.substr(refusal_at)).size(), user_at);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nuser 2")) << got;
}

TEST_F(ServedMethodAnswers, AllowIsRightForWildcardAndExpressionRoutesOfTheHybridRouter) {
  register_routes();
  // The routes registered from here on go to the hybrid router.
  app_.use_fast_router = false;
  app_.get("/files/**", [](Context& ctx) { return ctx.text(ctx.wildcard); });
  app_.route("PURGE", "/files/*/cache", [](Context& ctx) { return ctx.text("purged"); });
  app_.post("/v:version/items", [](Context& ctx) { return ctx.text("v"); });
  serve();
  struct Case {
    std::string method;
    std::string target;
    std::string status_line;
    std::string allow;
  };
  const Case cases[] = {
      {"DELETE", "/files/a/b.txt", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD, OPTIONS"},
      {"OPTIONS", "/files/a/cache", "HTTP/1.1 204 No Content", "GET, HEAD, PURGE, OPTIONS"},
      {"HEAD", "/files/a/b.txt", "HTTP/1.1 200 OK", "(none)"},
      {"GET", "/v2/items", "HTTP/1.1 405 Method Not Allowed", "POST, OPTIONS"},
      {"GET", "/v2/things", "HTTP/1.1 404 Not Found", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string got = exchange(request(c.method, c.target));
    EXPECT_TRUE(got.starts_with(c.status_line + "\r\n")) << got;
    EXPECT_EQ(line_of(head_of(got), "Allow"), c.allow) << got;
  }
}

TEST_F(ServedMethodAnswers, TheAllowAnswerFailingInMiddlewareIsThe500) {
  register_routes();
  app_.use("/users", [](Context& ctx, Next next) -> Response {
    if (ctx.request.method_name == "PATCH") throw std::runtime_error("no patching");
    return next(ctx);
  });
  serve();
  testing::internal::CaptureStderr();
  const std::string got = exchange(request("PATCH", "/users/3"));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500 ")) << got;
  EXPECT_NE(said.find("PATCH /users/3"), std::string::npos) << said;
}

TEST_F(ServedMethodAnswers, WithoutHeadRoutesHeadIsAnsweredAndNamedForGet) {
  app_.get("/a", [](Context& ctx) { return ctx.text("a"); });
  app_.post("/a", [](Context& ctx) { return ctx.text("posted"); });
  app_.route("REPORT", "/r/:id", [](Context& ctx) { return ctx.text("report"); });
  serve();
  EXPECT_EQ(line_of(head_of(exchange(request("OPTIONS", "/a"))), "Allow"),
            "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(line_of(head_of(exchange(request("DELETE", "/a"))), "Allow"),
            "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(line_of(head_of(exchange(request("GET", "/r/1"))), "Allow"), "REPORT, OPTIONS");
  const std::string head = exchange(request("HEAD", "/a"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(line_of(head, "Content-Length"), "1") << head;
  EXPECT_EQ(head, head_of(head));
  // Without a not-found handler a path no route knows gets the fixed 404.
  EXPECT_TRUE(exchange(request("DELETE", "/b")).starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(ServedMethodAnswers, TurnedOffTheyAreAnsweredAsListenPortAnswersThem) {
  EXPECT_TRUE(ServerSettings{}.method_answers);
  register_routes();
  serve(false);
  for (const char* method : {"HEAD", "OPTIONS", "POST", "PURGE"}) {
    SCOPED_TRACE(method);
    const std::string got = exchange(request(method, "/health"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
    EXPECT_EQ(line_of(head_of(got), "Allow"), "(none)") << got;
  }
  // Routes of their own are served all the same.
  EXPECT_TRUE(exchange(request("HEAD", "/both")).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(exchange(request("OPTIONS", "/custom")).ends_with("\r\n\r\noptions"));
}

// listen(":port") and the test client (which serves as it does) answer
// none of these: a method without its own route is the fixed 404.
TEST(MethodAnswersFixed, ListenPortAnswersMethodsWithoutRoutesAsBefore) {
  Lirn app;
  app.get("/health", [](Context& ctx) { return ctx.text("ok"); });
  app.get("/users/:id", [](Context& ctx) { return ctx.text("user"); });
  TestClient client(app);
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n";
  for (const char* method : {"HEAD", "OPTIONS", "DELETE", "PURGE"}) {
    for (const char* target : {"/health", "/users/1"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      const TestAnswer a = client.request(method, target);
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.header("Allow"), std::nullopt);
      EXPECT_TRUE(a.raw.starts_with(not_found)) << a.raw;
    }
  }
  EXPECT_EQ(client.get("/health").body, "ok");
}

}  // namespace
}  // namespace lirn
