// Wire tests: start the real fixture_server, talk to it over loopback
// sockets and check the exact bytes it sends.
//
// Usage: fixture_wire_test <path to fixture_server> [--gtest_filter=...]
// (threaded_fixture_server too, with the tests of fixture_server's own
// console lines and port left out: see wire/CMakeLists.txt)

#include "wire_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace wire;

// The tests share one server process, started before the first of them and stopped after the last,
// so a test that ended it would also fail those that follow. Each test opens connections of its
// own, so no half-read answer passes from one test to the next.
class FixtureServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start is kept as text instead of being reported here, so that SetUp can fail each
    // test with the reason.
    if (std::optional<std::string> error = server_.start("fixture_main")) setup_error_ = *error;
  }
  static void TearDownTestSuite() {
    server_.stop();
    // Without a successful start there is no shutdown to judge, and the check would only add noise
    // to the start error.
    if (setup_error_.empty()) {
      EXPECT_TRUE(server_.ended_on_sigterm())
          << "the server " << server_.ended_how()
          << " on SIGTERM; its standard error: " << server_.stderr_text();
    }
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
    // that did not start.
    if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the process must
  // outlive them all.
  static inline Server server_;
  // Empty means that the server started.
  static inline std::string setup_error_;
};

TEST_F(FixtureServer, PrintsItsStartLines) {
  // The whole text is compared, so an additional line fails the test as much as a missing one.
  EXPECT_EQ(server_.stdout_text(),
            "[test-server] Starting on port 9999...\n"
            "[lirn] Listening on http://127.0.0.1:9999/ (picoev)\n");
  EXPECT_EQ(server_.stderr_text(), "");
}

// The same application served through ServerSettings on four event loops
// (threaded_fixture_server) says so in its one start line, and that it
// serves every interface, with the address to open on this machine.
TEST_F(FixtureServer, PrintsTheStartLineOfFourThreads) {
  // This text and the one in PrintsItsStartLines exclude each other: a run against either server
  // has to filter out the other's test.
  EXPECT_EQ(
      server_.stdout_text(),
      "[lirn] Listening on http://[::]:9999/ (picoev, 4 threads): every interface, IPv4 and IPv6; "
      "on this machine http://127.0.0.1:9999/\n");
  EXPECT_EQ(server_.stderr_text(), "");
}

TEST_F(FixtureServer, AnswersEveryRouteByteForByte) {
  // The request line comes without version and Host, which the loop adds; the expected text is the
  // complete answer, head and body.
  struct Case {
    std::string request_line;
    std::string expected;
  };
  // The not-found body is 34 bytes around the echoed path, without its query: 34 + 22 for
  // "/nonexistent/path/here" gives 56, and 34 + 11 for "/api/health" gives the 45 that the HEAD
  // answer announces. That HEAD gets a 404 although GET has a route for the same path.
  const Case cases[] = {
      {"GET /", routed("200 OK", "", kText, "Hello World")},
      {"GET /health", routed("200 OK", "", kText, "OK")},
      {"GET /api/health", routed("200 OK", "", kText, "OK")},
      {"GET /api/users", routed("200 OK", "", kJson, "{\"users\": []}")},
      {"POST /api/users", routed("201 Created", "", kJson, "{\"created\": true}")},
      {"GET /api/users/abc", routed("200 OK", "", kJson, "{\"id\": \"abc\"}")},
      {"PUT /api/users/7", routed("200 OK", "", kJson, "{\"id\": \"7\", \"updated\": true}")},
      {"DELETE /api/users/7", routed("200 OK", "", kJson, "{\"id\": \"7\", \"deleted\": true}")},
      {"PATCH /api/users/7", routed("200 OK", "", kJson, "{\"id\": \"7\", \"patched\": true}")},
      {"GET /api/users/123/posts/789",
       routed("200 OK", "", kJson, "{\"user_id\": \"123\", \"post_id\": \"789\"}")},
      {"GET /api/categories/tech/items/laptop",
       routed("200 OK", "", kJson, "{\"category\": \"tech\", \"item\": \"laptop\"}")},
      {"GET /api/search",
       routed("200 OK", "", kJson, "{\"query\": \"\", \"limit\": 10, \"page\": 1}")},
      {"GET /api/search?q=hello&limit=10&page=1",
       routed("200 OK", "", kJson, "{\"query\": \"hello\", \"limit\": 10, \"page\": 1}")},
      {"GET /api/search?limit=abc",
       routed("200 OK", "", kJson, "{\"query\": \"\", \"limit\": abc, \"page\": 1}")},
      {"GET /api/json", routed("200 OK", "", kJson, "{\"message\": \"JSON response\"}")},
      {"GET /api/html",
       routed("200 OK", "", kHtml, "<html><body><h1>HTML Response</h1></body></html>")},
      {"GET /api/created", routed("201 Created", "", kJson, "{\"created\": true}")},
      {"GET /api/custom-header",
       routed("200 OK", "X-Custom-Header: custom-value\r\n", kText, "OK")},
      {"GET /api/middleware-test", routed("200 OK", "", kText, "middleware test")},
      {"GET /api/middleware-order", routed("200 OK", "", kJson, "{\"order\": \"correct\"}")},
      // No body follows a HEAD answer, so the next answer on the connection must be intact.
      {"HEAD /api/health",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n" +
           std::string(kKeepAlive) + "Content-Length: 45\r\n\r\n"},
      {"GET /nonexistent/path/here?x=1",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n" +
           std::string(kKeepAlive) +
           "Content-Length: 56\r\n\r\n{\"error\": \"Not Found\", \"path\": \"/nonexistent/path/here\"}"},
  };
  Conn client = Conn::open();  // one keep-alive connection for all of them
  ASSERT_TRUE(client.ok());
  for (const Case& c : cases) {
    client.send_all(c.request_line + " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n");
    // The reader has to be told about HEAD: the head announces 45 bytes that do not follow, and
    // waiting for them would swallow the start of the next answer.
    EXPECT_EQ(client.answer(within(kIoTimeout), c.request_line.starts_with("HEAD ")), c.expected)
        << c.request_line;
  }
}

TEST_F(FixtureServer, ClosesAfterAnsweringAClose) {
  struct Case {
    const char* request;
    // The entries below give only the Connection line, so the status is not compared: the 404 for
    // /nope passes like the 200s.
    const char* status_and_connection;
  };
  // Three ways to a close: asked for on HTTP/1.1, the default of HTTP/1.0, and asked for on a
  // request that no route matches.
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Connection: close\r\n"},
      {"GET /health HTTP/1.0\r\n\r\n", "Connection: close\r\n"},
      {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Connection: close\r\n"},
  };
  for (const Case& c : cases) {
    Conn client = Conn::open();
    client.send_all(c.request);
    const std::string answer = client.answer(within(kIoTimeout));
    EXPECT_NE(answer.find(c.status_and_connection), std::string::npos)
        << printable(c.request) << " got: " << printable(answer);
    EXPECT_EQ(answer.find("Keep-Alive:"), std::string::npos) << printable(c.request);
    // The header is only a promise; the end of the stream shows that the server kept it.
    EXPECT_TRUE(client.closed_by_server(within(kIoTimeout))) << printable(c.request);
  }
  // HTTP/1.0 that asks for keep-alive keeps it.
  Conn client = Conn::open();
  client.send_all("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.answer(within(kIoTimeout)), routed("200 OK", "", kText, "OK"));
  // A second answer on the same connection proves that it stayed open after the first.
  client.send_all("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.answer(within(kIoTimeout)), routed("200 OK", "", kText, "Hello World"));
}

TEST_F(FixtureServer, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  Conn client = Conn::open();
  // All three requests leave in one send, and the differing ids would show answers that changed
  // places.
  client.send_all(
      "GET /api/users/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/users/2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto answers = client.answers(3, within(kIoTimeout));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], routed("200 OK", "", kJson, "{\"id\": \"1\"}"));
  EXPECT_EQ(answers[1], routed("200 OK", "", kJson, "{\"id\": \"2\"}"));
  EXPECT_EQ(answers[2], routed("200 OK", "", kText, "OK"));

  // A head that arrives in pieces is answered once, when it is complete.
  for (const char* piece : {"GE", "T /hea", "lth HTTP/1.1\r", "\nHost: x\r\n", "\r\n"}) {
    // The cuts fall inside the method, inside the path, between CR and LF, and before the final
    // blank line.
    client.send_all(piece);
    // The pause lets the server read each piece by itself; sent back to back, they could arrive
    // joined and test nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This request exposes a duplicate: if the split head were answered twice, the second answer
  // would be "OK" and not "Hello World".
  client.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto more = client.answers(2, within(kIoTimeout));
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0], routed("200 OK", "", kText, "OK"));
  EXPECT_EQ(more[1], routed("200 OK", "", kText, "Hello World"));
}

TEST_F(FixtureServer, RequestBodyIsFramedByContentLength) {
  Conn client = Conn::open();
  // The body bytes "GET / HTTP/1.1..." must not be taken for a second request.
  const std::string body = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The announced length is 35, so the next request starts at the 36th byte after the blank line,
  // at "GET /health".
  client.send_all(
      "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto answers = client.answers(2, within(kIoTimeout));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], routed("201 Created", "", kJson, "{\"created\": true}"));
  // Had the body been parsed as a request, the answer for /smuggled would stand here.
  EXPECT_EQ(answers[1], routed("200 OK", "", kText, "OK"));
}

TEST_F(FixtureServer, RefusesMalformedRequestsAndCloses) {
  // The 413 case sends no body at all, so the refusal has to come from the announced length alone.
  const std::pair<const char*, const char*> cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n folded\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& [request, status] : cases) {
    Conn client = Conn::open();
    client.send_all(request);
    const std::string answer = client.answer(within(kIoTimeout));
    // Only the status line is pinned here; the rest of the answer may change without failing the
    // test.
    EXPECT_TRUE(answer.starts_with(status)) << printable(request) << " got: " << printable(answer);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << printable(request);
    EXPECT_TRUE(client.closed_by_server(within(kIoTimeout))) << printable(request);
  }
  // A fresh connection shows that a refusal costs the client its own connection and nothing more.
  Conn healthy = Conn::open();
  healthy.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(healthy.answer(within(kIoTimeout)), routed("200 OK", "", kText, "OK"));
}

TEST_F(FixtureServer, ReachableOverIpv4AndIpv6) {
  // Both loopback addresses must reach the same running server, so its listener has to take both
  // families.
  for (bool ipv6 : {false, true}) {
    Conn client = Conn::open(kIoTimeout, 0, ipv6);
    ASSERT_TRUE(client.ok()) << (ipv6 ? "::1" : "127.0.0.1");
    client.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.answer(within(kIoTimeout)), routed("200 OK", "", kText, "OK"))
        << (ipv6 ? "::1" : "127.0.0.1");
  }
}

// Relies on the suite's server already holding port 9999, which leaves the second process nothing
// to listen on.
TEST_F(FixtureServer, SecondServerOnTheSamePortReportsAndExits) {
  Server second;
  if (std::optional<std::string> error = second.launch("fixture_second")) GTEST_FAIL() << *error;
  const bool ended = second.wait_exit(std::chrono::seconds(10));
  // Stopped before the assertion below, which returns from the test at once when the process is
  // still running.
  if (!ended) second.stop();
  ASSERT_TRUE(ended) << "the second server kept running";
  // The status is 0 even though the server could not listen, so a caller learns of the failure
  // from standard error.
  EXPECT_EQ(second.exit_status(), 0) << "the second server " << second.ended_how();
  // The first line is printed before the attempt to listen; the "Listening" line must not follow
  // it.
  EXPECT_EQ(second.stdout_text(), "[test-server] Starting on port 9999...\n");
  // Only the beginning is compared, which leaves the wording of the cause open.
  EXPECT_TRUE(second.stderr_text().starts_with("[lirn] Failed to create picoev server: "))
      << second.stderr_text();
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 means that the set-up failed and no test ran.
  if (!wire::init(argc, argv)) return 2;
  return wire::finish(RUN_ALL_TESTS());
}
