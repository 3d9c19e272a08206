#pragma once
// A client for tests without a socket: it hands request bytes to an
// application through the same connection session and callback the event
// loop uses, and returns the answers parsed.
//
//   lirn::Lirn app = make_app();
//   lirn::TestClient client(app);
//   lirn::TestAnswer a = client.get("/users/42");
//   EXPECT_EQ(a.status, 200);
//   EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
//
// One client is one kept connection: requests are answered in order, and
// after an answer that closes, nothing more is. A WebSocket route is
// answered up to its handshake's 101, which closes it (see TestAnswer::note).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/app.h"

namespace lirn {

struct TestAnswer {
  std::int32_t status = 0;  // 0 when no whole answer came
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as written
  std::string body;
  bool closes = false;  // the connection closes after this answer
  std::string raw;      // the answer's bytes exactly
  // What the TestClient did not do as a served connection would, and how
  // to test it instead; empty for an answer served whole. A WebSocket
  // handshake's 101 carries one: the connection ends there, and the
  // WebSocket itself needs a real socket. (Its refusals, 400, 426 or the
  // middleware's, are answers served whole.)
  std::string note;

  // The value of the first header of that name (ignoring case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

class TestClient {
 public:
  // Serves `app` as listen() would (middleware prepared); the application
  // must outlive the client.
  explicit TestClient(Lirn& app);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Sends raw request bytes (one request or several pipelined) and returns
  // every answer they got, in order.
  std::vector<TestAnswer> send(std::string_view bytes);
  // A request of `method` for `target` with extra header lines ("Name:
  // value", each without CRLF) and a body (sent with its Content-Length).
  TestAnswer request(std::string_view method, std::string_view target,
                     const std::vector<std::string>& headers = {}, std::string_view body = {});
  TestAnswer get(std::string_view target, const std::vector<std::string>& headers = {}) {
    return request("GET", target, headers);
  }
  TestAnswer post(std::string_view target, std::string_view body,
                  std::string_view content_type = "application/json") {
    return request("POST", target, {"Content-Type: " + std::string(content_type)}, body);
  }

  // True once an answer closed the connection: nothing more is answered.
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lirn
