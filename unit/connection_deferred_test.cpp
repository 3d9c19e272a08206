// A connection whose request callback leaves an answer for later
// (Connection::defer_answer()): nothing after it is answered until
// finish_deferred(), bytes are taken until the request block is full, the
// connection is neither idle nor receiving meanwhile, and it tells the
// pending answer when it goes first.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lirn/http1/connection.h"

namespace lirn::http1 {
namespace {

constexpr std::size_t kRequestBlock = 1024;

struct Pending final : PendingAnswer {
  void connection_gone() override { ++gone; }
  int gone = 0;
};

struct Calls {
  Pending pending;
  Connection* deferred_on = nullptr;
  std::vector<std::string> targets;
};

std::string answer_for(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// "/later" is deferred, every other target answered at once with its name.
int callback(void* user_data, const ParsedRequest& request, ResponseBuffer& response) {
  auto& calls = *static_cast<Calls*>(user_data);
  calls.targets.emplace_back(request.target);
  if (request.target == "/later") {
    request.connection->defer_answer(&calls.pending);
    calls.deferred_on = request.connection;
    return 0;
  }
  response.raw(answer_for(request.target));
  return response.send();
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Takes every pending output byte.
std::string take_output(Connection& connection) {
  std::string out;
  while (!connection.pending_output().empty()) {
    const std::string_view front = connection.pending_output();
    out += front;
    connection.written(front.size());
  }
  return out;
}

class ConnectionDeferred : public testing::Test {
 protected:
  io::BufferPool request_blocks_{kRequestBlock};
  io::BufferPool answer_blocks_{65536};
  Calls calls_;
};

TEST_F(ConnectionDeferred, RequestsBehindADeferredAnswerWaitForIt) {
  Connection connection(request_blocks_, answer_blocks_, callback, &calls_);
  connection.feed(get("/a") + get("/later") + get("/b") + get("/c"));
  EXPECT_EQ(calls_.deferred_on, &connection);
  EXPECT_EQ(take_output(connection), answer_for("/a"));
  EXPECT_EQ(calls_.targets, (std::vector<std::string>{"/a", "/later"}));
  // Waiting: not idle (it must not be closed to make room), not receiving
  // (no request deadline runs for the bytes held behind it).
  EXPECT_TRUE(connection.answer_deferred());
  EXPECT_FALSE(connection.idle());
  EXPECT_FALSE(connection.receiving_request());
  EXPECT_EQ(connection.status().wants, io::SessionWants::read);
  // More bytes are taken meanwhile, and wait too.
  connection.feed(get("/d"));
  EXPECT_EQ(take_output(connection), "");

  ResponseBuffer& out = connection.deferred_output();
  out.raw(answer_for("later"));
  out.send();
  connection.finish_deferred();
  EXPECT_FALSE(connection.answer_deferred());
  EXPECT_EQ(take_output(connection),
            answer_for("later") + answer_for("/b") + answer_for("/c") + answer_for("/d"));
  EXPECT_TRUE(connection.idle());
  EXPECT_EQ(calls_.pending.gone, 0);
}

TEST_F(ConnectionDeferred, ReadingStopsWhenTheRequestBlockIsFull) {
  Connection connection(request_blocks_, answer_blocks_, callback, &calls_);
  connection.feed(get("/later"));
  std::string behind;
  while (behind.size() < 2 * kRequestBlock) behind += get("/next");
  std::size_t taken = 0;
  while (taken < behind.size()) {
    const std::size_t n = connection.feed(std::string_view(behind).substr(taken));
    if (n == 0) break;
    taken += n;
  }
  EXPECT_EQ(taken, kRequestBlock);  // the block, no more
  EXPECT_TRUE(connection.read_space().empty());
  ResponseBuffer& out = connection.deferred_output();
  out.raw(answer_for("later"));
  out.send();
  connection.finish_deferred();
  // The complete requests held are answered; room comes back with them.
  EXPECT_EQ(take_output(connection).substr(0, answer_for("later").size()), answer_for("later"));
  EXPECT_FALSE(connection.read_space().empty());
}

TEST_F(ConnectionDeferred, NoAnswerWrittenGivesTheFixed500) {
  Connection connection(request_blocks_, answer_blocks_, callback, &calls_);
  connection.feed(get("/later") + get("/b"));
  connection.finish_deferred();
  EXPECT_EQ(take_output(connection),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n" + answer_for("/b"));
}

TEST_F(ConnectionDeferred, AConnectionThatGoesFirstTellsThePendingAnswer) {
  {
    Connection connection(request_blocks_, answer_blocks_, callback, &calls_);
    connection.feed(get("/later"));
  }
  EXPECT_EQ(calls_.pending.gone, 1);
  {
    // Answered before it went: nothing to tell.
    Connection connection(request_blocks_, answer_blocks_, callback, &calls_);
    connection.feed(get("/later"));
    connection.deferred_output().raw(answer_for("x"));
    connection.deferred_output().send();
    connection.finish_deferred();
  }
  EXPECT_EQ(calls_.pending.gone, 1);
}

TEST_F(ConnectionDeferred, AnAnswerAskingToCloseEndsTheConnectionAfterIt) {
  Connection connection(request_blocks_, answer_blocks_, callback, &calls_);
  connection.feed(get("/later") + get("/b"));
  ResponseBuffer& out = connection.deferred_output();
  out.raw(answer_for("bye"));
  out.send();
  out.close_after_send();
  connection.finish_deferred();
  EXPECT_EQ(take_output(connection), answer_for("bye"));  // /b is never answered
  EXPECT_TRUE(connection.finished());
}

}  // namespace
}  // namespace lirn::http1
