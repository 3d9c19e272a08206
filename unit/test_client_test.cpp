// The socket-free test client, the answer observer, and an application
// built in a factory function and moved to its user.

#include "lirn/test_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lirn/lirn.h"

namespace lirn {
namespace {

// An application as a user would build one, returned by value.
Lirn make_app() {
  // The "/admin" prefix middleware covers "/admin/stats" below and also the WebSocket route that a
  // test later adds under "/admin/ws".
  Lirn app = Lirn::new_();
  app.use("/admin", [](Context& ctx, Next next) {
    // A wrong or absent token returns here without calling next, so the route's handler never
    // runs.
    if (ctx.request.header.get("X-Token") != "secret") {
      ctx.status(401);
      return ctx.json("{\"error\": \"unauthorized\"}");
    }
    return next(ctx);
  });
  app.get("/users/:id", [](Context& ctx) {
    // json_string supplies the quotes around the value, so "/users/42" gives {"id": "42"}, with
    // the id as a JSON string and not a number.
    return ctx.json("{\"id\": " + json_string(ctx.params.value_or("id", "")) + "}");
  });
  app.get("/admin/stats", [](Context& ctx) { return ctx.text("stats"); });
  app.post("/echo", [](Context& ctx) { return ctx.text(ctx.body); });
  // The return type is spelled out because a body that only throws would be deduced as void, not
  // Response.
  app.get("/boom", [](Context&) -> Response { throw std::runtime_error("boom"); });
  return app;
}

// One client serves the whole test, so the request that closes its connection has to come last.
TEST(TestClient, AnswersRoutesAndMiddlewareWithoutASocket) {
  Lirn app = make_app();
  TestClient client(app);
  const TestAnswer user = client.get("/users/42");
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(user.reason, "OK");
  EXPECT_EQ(user.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(user.body, "{\"id\": \"42\"}");
  EXPECT_FALSE(user.closes);

  // The route exists, so 401 instead of "stats" shows that the middleware stopped the request
  // before the handler.
  EXPECT_EQ(client.get("/admin/stats").status, 401) << "the prefix middleware runs";
  const TestAnswer allowed = client.get("/admin/stats", {"X-Token: secret"});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "stats");

  EXPECT_EQ(client.post("/echo", "{\"a\": 1}").body, "{\"a\": 1}");
  EXPECT_EQ(client.get("/nowhere").status, 404);
  EXPECT_EQ(client.request("HEAD", "/users/1").body, "") << "an answer to HEAD has no body";

  // Pipelined requests, answered in order; a refusal closes the connection.
  const std::vector<TestAnswer> answers = client.send(
      "GET /users/1 HTTP/1.1\r\nHost: t\r\n\r\nGET /users/2 HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET / HTTP/1.1\r\n\r\n");
  // An assertion that ends the test, since the lines below index into answers.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1].body, "{\"id\": \"2\"}");
  EXPECT_EQ(answers[2].status, 400) << "no Host";
  EXPECT_TRUE(answers[2].closes);
  EXPECT_TRUE(client.closed());
  // Status 0 stands for no answer at all, as opposed to an HTTP error status.
  EXPECT_EQ(client.get("/users/3").status, 0) << "nothing is answered after a close";
}

// The observer sees every answer: routed, not found, a handler's failure
// and the connection's own refusals.
// A WebSocket route's handshake is answered as listen(ServerSettings)
// answers it (the middleware first, the refusals, the 101 with its
// subprotocol); the 101 ends the connection and its note says how to test
// the rest. The route's open never runs: no socket speaks WebSocket here.
TEST(TestClient, AnswersAWebSocketHandshakeUpToIts101) {
  Lirn app = make_app();
  int opened = 0;
  app.websocket("/admin/ws", WebSocketBehavior<int>{
                                 .protocols = {"chat.v1"},
                                 .open = [&opened](WebSocket<int>&) { ++opened; },
                             });
  // The order matters: the variants below change entries by index, 2 being the key and 3 the
  // version.
  const std::vector<std::string> handshake = {
      "Upgrade: websocket", "Connection: Upgrade",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13",
      "Sec-WebSocket-Protocol: other, chat.v1"};
  struct Row {
    const char* what;
    std::vector<std::string> headers;
    std::int32_t status;
  };
  std::vector<std::string> authorized = handshake;
  authorized.push_back("X-Token: secret");
  std::vector<std::string> old_version = authorized;
  old_version[3] = "Sec-WebSocket-Version: 8";
  std::vector<std::string> no_key = authorized;
  no_key.erase(no_key.begin() + 2);
  // The first row is a complete handshake without the token, so its 401 shows that the middleware
  // decides before the upgrade does. The other rows carry the token and so reach the handshake
  // checks.
  const Row rows[] = {
      {"refused by the middleware", handshake, 401}, {"no handshake", {"X-Token: secret"}, 426},
      {"another version", old_version, 426},         {"no key", no_key, 400},
      {"a good handshake", authorized, 101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row needs a fresh client, because a 101 closes the one it was sent on. The application
    // is shared.
    TestClient client(app);
    const TestAnswer a = client.get("/admin/ws", row.headers);
    EXPECT_EQ(a.status, row.status) << a.raw;
    if (row.status != 101) {
      EXPECT_EQ(a.note, "");
      continue;
    }
    // This value is derived from the Sec-WebSocket-Key in handshake, so changing one means
    // changing the other.
    EXPECT_EQ(a.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The client offers "other, chat.v1" and the route lists only chat.v1, so the answer names the
    // one they share.
    EXPECT_EQ(a.header("Sec-WebSocket-Protocol"), "chat.v1");
    EXPECT_TRUE(a.closes);
    EXPECT_TRUE(client.closed());
    EXPECT_NE(a.note.find("over a real socket"), std::string::npos) << a.note;
    EXPECT_EQ(client.get("/users/1").status, 0) << "nothing is answered after the 101";
  }
  EXPECT_EQ(opened, 0);
}

TEST(AnswerObserver, SeesEveryAnswer) {
  Lirn app = make_app();
  std::vector<AnswerRecord> seen;
  std::vector<std::string> paths;
  // Each path is copied into a string of its own during the call, and the checks below read those
  // copies, not the path in the saved records.
  app.on_answer([&](const AnswerRecord& r) {
    seen.push_back(r);
    paths.emplace_back(r.path);
  });
  TestClient client(app);
  // Stderr is captured around the requests, which include a throwing handler, and the text is then
  // discarded.
  testing::internal::CaptureStderr();
  client.get("/users/7?x=1");
  client.get("/nowhere");
  client.get("/boom");
  // Only the headers are sent: the declared length of 2000000 is enough for the 413, without a
  // body arriving.
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(seen.size(), 4u);
  // The query is not part of the path, so "/users/7?x=1" is recorded as "/users/7". The refused
  // request is recorded with an empty path.
  EXPECT_EQ(paths, (std::vector<std::string>{"/users/7", "/nowhere", "/boom", ""}));
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[1].status, 404);
  EXPECT_EQ(seen[2].status, 500);
  EXPECT_EQ(seen[3].status, 413);
  EXPECT_TRUE(seen[3].refused);
  EXPECT_FALSE(seen[0].refused);
  // The body {"id": "7"} is only 11 bytes, so a count above 100 must include the status line and
  // headers.
  EXPECT_GT(seen[0].bytes, 100u);
  EXPECT_EQ(seen[0].peer_address, "127.0.0.1");
}

TEST(AnswerObserver, AnObserverThatThrowsIsIgnored) {
  Lirn app = make_app();
  // Throwing an int checks that exceptions not derived from std::exception are caught as well.
  app.on_answer([](const AnswerRecord&) { throw 1; });
  TestClient client(app);
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.get("/users/1").status, 200);
  // The exact match also requires that this one request writes nothing else to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lirn] The answer observer threw; ignored\n");
}

TEST(App, MovedApplicationKeepsItsRoutesAndMiddleware) {
  Lirn first = make_app();
  // Both ways of moving are exercised in turn: construction here, then assignment over an
  // application that already exists.
  Lirn moved(std::move(first));
  Lirn assigned;
  assigned = std::move(moved);
  TestClient client(assigned);
  EXPECT_EQ(client.get("/users/5").body, "{\"id\": \"5\"}");
  // Had the middleware been lost in a move, this would be 200; had the route and middleware both
  // been lost, 404.
  EXPECT_EQ(client.get("/admin/stats").status, 401);
}

}  // namespace
}  // namespace lirn
