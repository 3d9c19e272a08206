// The event loop on a real loopback socket: a loop on an ephemeral port runs
// on its own thread and plain client sockets talk to it. Every wait is
// bounded by a socket time-out or a deadline.

#include "lirn/io/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lirn/http1/connection_factory.h"
#include "lirn/http1/http_errors.h"
#include "served_support.h"

namespace lirn::io {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBigAnswerBody =
    1 << 20;  // far more than the response buffer and the socket buffers

// Answers of a batch of "/big" requests, far more than the socket buffers
// hold when the client does not read.
constexpr int kSlowBatch = 20;
constexpr std::size_t kPieces = 40;  // "/pieces": 80 segments of body

bool is_big(std::string_view target) { return target == "/big" || target == "/big-close"; }
bool is_close(std::string_view target) { return target == "/close" || target == "/big-close"; }

// Answers "<target>" as a plain body; "/close" also asks to close, "/big"
// answers a body of kBigAnswerBody bytes, "/big-close" both.
int answer(void*, const http1::ParsedRequest& request, http1::ResponseBuffer& response) {
  response.status_200();
  if (request.target == "/pieces") {
    // More segments than one gathered send takes: region bytes and
    // moved-in texts by turns.
    response.content_length(2 * kPieces);
    response.raw("\r\n");
    for (std::size_t i = 0; i < kPieces; ++i) {
      response.raw("r");
      response.append_owned(std::string(1, static_cast<char>('a' + i % 26)));
    }
    return response.send();
  }
  if (request.target == "/moved") {
    // The big body as a segment of its own, between region bytes.
    response.content_length(kBigAnswerBody + 4);
    response.raw("\r\n");
    response.append_owned(std::string(kBigAnswerBody, 'm'));
    response.raw("tail");
    return response.send();
  }
  // Holds the loop, so that what clients do meanwhile arrives in one batch.
  if (request.target == "/stall") std::this_thread::sleep_for(400ms);
  if (is_close(request.target)) {
    response.header("Connection", "close");
    response.close_after_send();
  }
  if (is_big(request.target)) {
    response.body(std::string(kBigAnswerBody, 'z'));
  } else {
    response.body(request.target);
  }
  return response.send();
}

std::string answer_text(std::string_view target) {
  if (target == "/pieces") {
    std::string body;
    for (std::size_t i = 0; i < kPieces; ++i)
      body += std::string("r") + static_cast<char>('a' + i % 26);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  if (target == "/moved") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigAnswerBody + 4) + "\r\n\r\n" +
           std::string(kBigAnswerBody, 'm') + "tail";
  }
  std::string a = "HTTP/1.1 200 OK\r\n";
  if (is_close(target)) a += "Connection: close\r\n";
  const std::string body = is_big(target) ? std::string(kBigAnswerBody, 'z') : std::string(target);
  return a + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client socket with send and receive time-outs, not yet connected, or -1.
int client_socket(const char* address, std::chrono::milliseconds timeout = 5000ms) {
  const int fd = ::socket(std::strchr(address, ':') != nullptr ? AF_INET6 : AF_INET,
                          SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool connect_socket(int fd, const char* address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (std::strchr(address, ':') != nullptr) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, address, &a.sin6_addr) != 1) return false;
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) return false;
    length = sizeof a;
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
}

// A connected client socket with time-outs, or -1.
int connect_to(const char* address, int port, std::chrono::milliseconds timeout = 5000ms) {
  const int fd = client_socket(address, timeout);
  if (fd >= 0 && !connect_socket(fd, address, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `count` bytes have arrived, the peer closed, or the time-out.
std::string receive(int fd, std::size_t count) {
  std::string out;
  char chunk[16384];
  while (out.size() < count) {
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, count - out.size()), 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer closes within the socket's receive time-out (no more bytes).
bool closed_by_peer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

class EventLoopTest : public testing::Test {
 protected:
  void start(int timeout_secs = 120, AddressFamily family = AddressFamily::ipv6,
             const char* host = "", int request_timeout_secs = 60) {
    EventLoopSettings settings;
    settings.request_timeout_secs = request_timeout_secs;
    settings.host = host;
    settings.family = family;
    settings.timeout_secs = timeout_secs;
    start_with(settings);
  }

  // Serves on a free port with `settings`, HTTP/1 connections with
  // `connections` and the test's answers.
  void start_with(EventLoopSettings settings, http1::ConnectionSettings connections = {}) {
    settings.port = 0;
    // The build's backend, or the one LIRN_TEST_POLLER names (served_support.h).
    settings.poller = lirn::served_support::on_build_mechanism();
    connections.on_request = answer;
    sessions_ = std::make_unique<http1::ConnectionFactory>(connections);
    settings.sessions = sessions_.get();
    EventLoopOrError created = EventLoop::create(settings);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<EventLoop>>(created))
        << std::get<std::string>(created);
    loop_ = std::move(std::get<std::unique_ptr<EventLoop>>(created));
    port_ = loop_->port();
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { loop_->run(); });
  }

  void TearDown() override {
    if (loop_) {
      loop_->stop();
      thread_.join();
    }
    for (const int fd : fds_) ::close(fd);
  }

  // A client connected to the loop, closed at the end of the test.
  int client(const char* address = "127.0.0.1", std::chrono::milliseconds timeout = 5000ms) {
    const int fd = connect_to(address, port_, timeout);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  std::string request(int fd, std::string_view target, std::string_view extra = "") {
    const std::string text =
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
    if (!send_all(fd, text)) return "<send failed>";
    return receive(fd, answer_text(target).size());
  }

  std::unique_ptr<http1::ConnectionFactory> sessions_;  // outlives the loop
  std::unique_ptr<EventLoop> loop_;
  std::thread thread_;
  int port_ = 0;
  std::vector<int> fds_;
};

TEST_F(EventLoopTest, AnswersAndKeepsTheConnectionAlive) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(request(fd, "/first"), answer_text("/first"));
  EXPECT_EQ(request(fd, "/second"), answer_text("/second"));
}

TEST_F(EventLoopTest, ReachedOverIPv4AndIPv6) {
  start();
  for (const char* address : {"127.0.0.1", "::1"}) {
    const int fd = client(address);
    ASSERT_GE(fd, 0) << address;
    EXPECT_EQ(request(fd, "/hello"), answer_text("/hello")) << address;
  }
}

TEST_F(EventLoopTest, IPv4LoopBoundToAHost) {
  start(120, AddressFamily::ipv4, "127.0.0.1");
  const int fd = client("127.0.0.1");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(request(fd, "/v4"), answer_text("/v4"));
  EXPECT_LT(client("::1"), 0);
}

TEST_F(EventLoopTest, ClosesAfterACloseAnswer) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  // More bytes follow the request: the lingering close still delivers the answer.
  ASSERT_TRUE(send_all(
      fd, "GET /close HTTP/1.1\r\nHost: x\r\n\r\nGET /ignored HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(receive(fd, 1 << 16), answer_text("/close"));  // everything up to the end of the stream
}

// After a request answered with "close" the client sends more than the
// server reads. Closing with those bytes unread would reset the connection
// and drop the part of the answer still queued in the server's socket; the
// lingering close reads and drops them instead, and the answer arrives whole.
TEST_F(EventLoopTest, CloseAnswerSurvivesUnreadBytes) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      send_all(fd, "GET /big-close HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(200000, 'j')));
  std::this_thread::sleep_for(100ms);  // the server has written what the socket took meanwhile
  EXPECT_TRUE(receive(fd, 2 * kBigAnswerBody) == answer_text("/big-close"));
}

TEST_F(EventLoopTest, PipelinedAndSplitRequests) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(
      fd,
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string expected = answer_text("/a") + answer_text("/b") + answer_text("/c");
  EXPECT_EQ(receive(fd, expected.size()), expected);

  const std::string slow = "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n";
  for (const char c : slow) {
    ASSERT_TRUE(send_all(fd, std::string_view(&c, 1)));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(receive(fd, answer_text("/slow").size()), answer_text("/slow"));
}

TEST_F(EventLoopTest, RefusedRequestGetsItsFixedAnswerThenTheEnd) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(
      fd,
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(receive(fd, 1 << 16), http1::canned_response(http1::HttpError::bad_request));
}

// An answer much larger than the response buffer and the socket buffers,
// to a client that reads slowly, arrives whole; the next one follows it.
TEST_F(EventLoopTest, LargeAnswerIsSentWhole) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // let the server fill the socket and wait for writability
  const std::string expected = answer_text("/big") + answer_text("/after");
  EXPECT_TRUE(receive(fd, expected.size()) == expected);
}

// An answer of several segments (region bytes, a moved-in body, region
// bytes) goes out whole and in order through gathered sends, however the
// socket cuts them.
TEST_F(EventLoopTest, AnswerOfSeveralSegmentsIsSentWhole) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd,
                       "GET /moved HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: "
                       "x\r\n\r\nGET /moved HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // let the server fill the socket and wait for writability
  const std::string expected =
      answer_text("/moved") + answer_text("/after") + answer_text("/moved");
  EXPECT_TRUE(receive(fd, expected.size()) == expected);
}

TEST_F(EventLoopTest, AnswerOfMoreSegmentsThanOneSendTakesIsSentWhole) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(request(fd, "/pieces"), answer_text("/pieces"));
  EXPECT_EQ(request(fd, "/after"), answer_text("/after"));
}

// Many requests sent by a client that does not read: the server stops
// reading, and answers them all once the client reads.
TEST_F(EventLoopTest, ClientThatDoesNotReadIsAnsweredLater) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  constexpr int kRequests = 20;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(send_all(fd, batch));
  std::this_thread::sleep_for(200ms);
  const std::string out = receive(fd, kRequests * answer_text("/big").size());
  ASSERT_EQ(out.size(), kRequests * answer_text("/big").size());
  EXPECT_TRUE(out.substr(0, answer_text("/big").size()) == answer_text("/big"));
}

TEST_F(EventLoopTest, HalfClosedClientStillGetsTheAnswer) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /half HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  EXPECT_EQ(receive(fd, 1 << 16), answer_text("/half"));  // and then the end of the stream
}

// More requests than one read takes, sent at once and then nothing more:
// each read that fills the request buffer is followed by another without a
// new arrival of bytes, so every request is answered; a client that shuts
// its side down right after the batch then also finds the end of the stream.
TEST_F(EventLoopTest, BatchLargerThanOneReadIsAnsweredWhole) {
  start();
  for (const bool half_close : {false, true}) {
    const int fd = client();
    ASSERT_GE(fd, 0);
    std::string batch;
    std::string expected;
    for (int i = 0; batch.size() < 3 * http1::ConnectionSettings{}.max_read; ++i) {
      const std::string target = "/r" + std::to_string(i);
      batch += "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
      expected += answer_text(target);
    }
    ASSERT_TRUE(send_all(fd, batch));
    if (half_close) {
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    }
    EXPECT_EQ(receive(fd, expected.size()), expected) << (half_close ? "half-closed" : "kept open");
    if (half_close) {
      EXPECT_TRUE(closed_by_peer(fd));
    }
  }
}

// A request that exactly fills the request buffer is (nearly always) taken
// by one read that fills it, so the loop reads again and finds nothing yet;
// a level-triggered backend also reports readiness for bytes already read.
// A read that finds nothing must not end the connection: the next request
// on it is answered.
TEST_F(EventLoopTest, ReadThatFindsNothingKeepsTheConnection) {
  start();
  const int fd = client();
  ASSERT_GE(fd, 0);
  const std::string prefix = "POST /full HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  const std::size_t body =
      http1::ConnectionSettings{}.max_read - prefix.size() - 4 - 4;  // a 4-digit length
  const std::string full = prefix + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b');
  ASSERT_EQ(full.size(), http1::ConnectionSettings{}.max_read);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_all(fd, full));
    EXPECT_EQ(receive(fd, answer_text("/full").size()), answer_text("/full")) << i;
    std::this_thread::sleep_for(20ms);  // the loop has looked again, and found nothing
  }
  EXPECT_EQ(request(fd, "/after"), answer_text("/after"));
}

// A client that resets the connection while a large answer is being written
// must not take the process down (no SIGPIPE) nor the loop.
TEST_F(EventLoopTest, ResetWhileWritingIsSurvived) {
  start();
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_to("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    receive(fd, 1000);
    linger reset{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  std::this_thread::sleep_for(50ms);
  const int fd = client();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(request(fd, "/alive"), answer_text("/alive"));
}

// A client that asks and then takes no byte of its answer is closed on
// after the send time-out, although its idle time-out is far off.
TEST_F(EventLoopTest, ReaderThatTakesNothingMeetsTheSendTimeOut) {
  EventLoopSettings settings;
  settings.send_timeout_secs = 1;
  start_with(settings);
  const int fd = client_socket("127.0.0.1", 6000ms);
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(connect_socket(fd, "127.0.0.1", port_));
  // More answers than the socket buffers hold.
  std::string batch;
  for (int i = 0; i < kSlowBatch; ++i) batch += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(send_all(fd, batch));
  std::this_thread::sleep_for(2500ms);
  // What the socket buffers held arrives, then the end: never all answers.
  const std::string out = receive(fd, kSlowBatch * answer_text("/big").size());
  EXPECT_LT(out.size(), kSlowBatch * answer_text("/big").size());
  EXPECT_TRUE(closed_by_peer(fd));
}

// While answers waiting for slow readers pass the loop's total, other
// requests wait; they are answered once those answers have gone.
TEST_F(EventLoopTest, RequestsWaitWhileAnswersPassTheTotal) {
  http1::ConnectionSettings connections;
  connections.max_answers_total = 1;
  start_with(EventLoopSettings{}, connections);
  const int slow = client();
  const int next = client("127.0.0.1", 500ms);
  ASSERT_GE(slow, 0);
  ASSERT_GE(next, 0);
  std::string batch;
  for (int i = 0; i < kSlowBatch; ++i) batch += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(send_all(slow, batch));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(send_all(next, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  char byte = 0;
  EXPECT_LT(::recv(next, &byte, 1, MSG_PEEK), 0);  // nothing within half a second
  std::string all;
  for (int i = 0; i < kSlowBatch; ++i) all += answer_text("/big");
  EXPECT_TRUE(receive(slow, all.size()) == all);
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(receive(next, answer_text("/ping").size()), answer_text("/ping"));
}

// With close_stalled_after_ms, a request waiting for the answers' total is
// answered at once: the readers that have taken nothing of their answers
// for that long are closed to make room, those holding the most first. A
// reader that keeps up, an idle connection and the newcomer stay; memory
// stays within the total and one answer.
TEST_F(EventLoopTest, StalledReadersMakeRoomForRequestsWaitingForTheTotal) {
  constexpr int kSlow = 8;
  constexpr int kBatch = 4;
  constexpr std::size_t kTotal = 3 * kBigAnswerBody;
  EventLoopSettings settings;
  settings.close_stalled_after_ms = 300;
  http1::ConnectionSettings connections;
  connections.max_answers_total = kTotal;
  start_with(settings, connections);
  const int idle = client();
  ASSERT_GE(idle, 0);
  EXPECT_EQ(request(idle, "/before"), answer_text("/before"));

  // More answers each than the socket buffers take, so that each slow
  // reader holds one of them in the loop.
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string all;
  for (int i = 0; i < kBatch; ++i) all += answer_text("/big");
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = client_socket("127.0.0.1", 3000ms);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(connect_socket(fd, "127.0.0.1", port_));
    ASSERT_TRUE(send_all(fd, batch));
    slow.push_back(fd);
  }
  // Meanwhile a reader that keeps up asks for big answers one after another.
  const int reader = client();
  ASSERT_GE(reader, 0);
  int whole = 0;
  std::thread keeping_up([&] {
    for (int i = 0; i < 6; ++i) {
      if (request(reader, "/big") == answer_text("/big")) ++whole;
    }
  });
  std::this_thread::sleep_for(600ms);  // the slow readers have stalled past 300 ms

  const int next = client();
  ASSERT_GE(next, 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(request(next, "/ping"), answer_text("/ping"));
  // At once, not at the next tick a second later.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 700ms);
  keeping_up.join();
  EXPECT_EQ(whole, 6) << "a reader that keeps up was kept waiting or closed";

  // Each slow reader either was closed with part of its answers, or got
  // them all once it read.
  int closed = 0;
  for (const int fd : slow) {
    std::string got;
    char chunk[16384];
    ssize_t n = 0;
    while (got.size() < all.size() && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
      got.append(chunk, static_cast<std::size_t>(n));
    if (got.size() < all.size()) {
      EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "neither all answers nor closed";
      EXPECT_TRUE(all.starts_with(got));
      ++closed;
    } else {
      EXPECT_TRUE(got == all);
    }
  }
  EXPECT_GE(closed, 1);
  EXPECT_EQ(request(idle, "/after"), answer_text("/after"));
  EXPECT_EQ(request(next, "/after"), answer_text("/after"));

  loop_->stop();
  thread_.join();
  const std::size_t peak = sessions_->answer_budget().take_peak();
  EXPECT_GE(peak, kTotal) << "the total was never spent";
  EXPECT_LT(peak, kTotal + kBigAnswerBody + 4096);
  loop_.reset();
}

TEST_F(EventLoopTest, IdleConnectionIsClosed) {
  start(1);
  const int idle = client("127.0.0.1", 4000ms);
  const int busy = client("127.0.0.1", 4000ms);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  const auto begin = std::chrono::steady_clock::now();
  // Activity every 300 ms keeps a connection open past the time-out.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(request(busy, "/ping"), answer_text("/ping"));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(request(busy, "/ping"), answer_text("/ping"));
  EXPECT_TRUE(closed_by_peer(idle));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3500ms);
}

// A request has a deadline of its own, from its first byte to the end of
// its body, which later bytes do not move: a client trickling a head or a
// body gets 408 and the close, however steadily it sends; a connection
// idle between requests is not bound by it.
TEST_F(EventLoopTest, TricklingRequestMeetsItsDeadline) {
  start(120, AddressFamily::ipv6, "", 1);
  const int idle = client("127.0.0.1", 4000ms);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(request(idle, "/first"), answer_text("/first"));
  const std::string head =
      "GET /slow HTTP/1.1\r\nHost: t\r\nX-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  const std::string body =
      "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'b');
  for (const std::string& trickle : {head, body}) {
    const int fd = client("127.0.0.1", 4000ms);
    ASSERT_GE(fd, 0);
    const auto begin = std::chrono::steady_clock::now();
    std::string got;
    // A byte every 50 ms: each one would re-arm an idle timer.
    for (std::size_t i = 0; i < trickle.size() && got.empty(); ++i) {
      if (::send(fd, trickle.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) got.assign(buffer, static_cast<std::size_t>(n));
    }
    if (got.empty()) got = receive(fd, 200);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(closed_by_peer(fd));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms) << "the deadline was moved by later bytes";
  }
  // Idle between requests for longer than the request deadline: still open.
  EXPECT_EQ(request(idle, "/again"), answer_text("/again"));
}

// An interim 100 Continue is no answer: the request it belongs to keeps
// the deadline armed at its first byte, however late the head completes.
TEST_F(EventLoopTest, ContinueDoesNotRestartTheRequestDeadline) {
  start(120, AddressFamily::ipv6, "", 1);
  const int fd = client("127.0.0.1", 4000ms);
  ASSERT_GE(fd, 0);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_all(fd, "POST /slow HTTP/1.1\r\nHost: t\r\n"));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(send_all(fd, "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(receive(fd, interim.size()), interim);
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    if (::send(fd, "b", 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(50ms);
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.assign(buffer, static_cast<std::size_t>(n));
  }
  if (got.empty()) got = receive(fd, 200);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  EXPECT_TRUE(closed_by_peer(fd));
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1600ms) << "the 100 Continue armed the deadline again";
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The table is full, and in one batch newcomers arrive and the idle
// connections' clients close: making room closes those, a newcomer may take
// the number of one, and the end of stream reported for the closed one must
// not reach the newcomer. The newcomers, which send nothing, are idled out
// on time and the loop sleeps meanwhile.
TEST_F(EventLoopTest, EventOfAClosedConnectionDoesNotReachTheNewcomer) {
  EventLoopSettings settings;
  settings.timeout_secs = 2;
  settings.max_connections = 40;
  start_with(settings);
  // Client sockets live at high numbers, so that the low ones the table
  // serves are the server's alone.
  const auto connect_high = [this]() {
    const int low = client_socket("127.0.0.1", 5000ms);
    if (low < 0) return -1;
    const int fd = ::fcntl(low, F_DUPFD_CLOEXEC, 200);
    ::close(low);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    return connect_socket(fd, "127.0.0.1", port_) ? fd : -1;
  };
  const auto open_idle = [&]() {
    const int fd = connect_high();
    return fd >= 0 && request(fd, "/fill") == answer_text("/fill") ? fd : -1;
  };
  // Idle connections until the table is full: the next one makes room by
  // closing the oldest few, and as many as were closed then fill it again.
  std::vector<int> idle;
  int closed = 0;
  for (int i = 0; i < 100 && closed == 0; ++i) {
    const int fd = open_idle();
    ASSERT_GE(fd, 0);
    for (const int other : idle) {
      char c;
      if (::recv(other, &c, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    idle.push_back(fd);
  }
  ASSERT_GT(closed, 0) << "the table never filled";
  idle.erase(idle.begin(), idle.begin() + closed);
  for (int i = 1; i < closed; ++i) {
    const int fd = open_idle();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The newest holds the loop in its handler, and keeps a request begun so
  // that it is not closed to make room.
  const int holder = idle.back();
  idle.pop_back();
  ASSERT_TRUE(send_all(holder, "GET /stall HTTP/1.1\r\nHost: t\r\n\r\nGET /later HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  // Meanwhile: newcomers, and then every idle client's FIN (its number kept).
  std::vector<int> newcomers;
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_high();
    ASSERT_GE(fd, 0);
    newcomers.push_back(fd);
  }
  const auto begin = std::chrono::steady_clock::now();
  for (const int fd : idle) ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  EXPECT_EQ(receive(holder, answer_text("/stall").size()), answer_text("/stall"));
  const double cpu_before = process_cpu_seconds();
  for (const int fd : newcomers) EXPECT_TRUE(closed_by_peer(fd));
  const auto took = std::chrono::steady_clock::now() - begin;
  const double cpu = process_cpu_seconds() - cpu_before;
  for (const int fd : idle) EXPECT_TRUE(closed_by_peer(fd));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4000ms) << "the newcomers were not idled out on time";
  EXPECT_LT(cpu, 0.5) << "the loop spun";
}

TEST(EventLoopSettingsCheck, NegativeStalledReaderTimeIsRefused) {
  http1::ConnectionFactory sessions(http1::ConnectionSettings{.on_request = answer});
  EventLoopSettings settings;
  settings.sessions = &sessions;
  settings.close_stalled_after_ms = -1;
  const EventLoopOrError created = EventLoop::create(settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(created));
  EXPECT_EQ(std::get<std::string>(created), "invalid settings: stalled reader time negative");
}

TEST_F(EventLoopTest, BindFailureIsReported) {
  start();
  http1::ConnectionFactory sessions(http1::ConnectionSettings{.on_request = answer});
  EventLoopSettings settings;
  settings.port = port_;
  settings.sessions = &sessions;
  const EventLoopOrError second = EventLoop::create(settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), "bind failed: Address already in use");

  settings.port = 70000;
  const EventLoopOrError out_of_range = EventLoop::create(settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(out_of_range));
  EXPECT_EQ(std::get<std::string>(out_of_range), "invalid settings: port out of range");

  settings.port = 0;
  settings.host = "not-an-address";
  const EventLoopOrError bad_host = EventLoop::create(settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(bad_host));
  EXPECT_EQ(std::get<std::string>(bad_host), "invalid host address: not-an-address");
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Idle connections hold no buffers: 400 of them, each answered once, cost
// their slots and little else (with a request and an answer buffer of
// their own, 8 KiB a connection became resident). Client and server share
// this process's descriptor numbers, so 400 connections use 800 of them.
TEST_F(EventLoopTest, ManyConnectionsStayLightInMemory) {
  const long before = resident_kib();
  start();
  constexpr int kConnections = 400;
  std::vector<int> fds;
  constexpr int kGroup = 50;  // connects in groups, well inside the listen backlog
  for (int group = 0; group < kConnections / kGroup; ++group) {
    for (int i = 0; i < kGroup; ++i) {
      const int fd = client();
      ASSERT_GE(fd, 0) << i;
      fds.push_back(fd);
      ASSERT_TRUE(send_all(fd, "GET /mem HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (std::size_t i = fds.size() - kGroup; i < fds.size(); ++i) {
      ASSERT_EQ(receive(fds[i], answer_text("/mem").size()), answer_text("/mem"));
    }
  }
  const long growth_kib = resident_kib() - before;
  // About 800 KiB in an optimised build (the slot table and the loop's
  // thread among it); the sanitizers' own bookkeeping adds several times that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kBoundKib = 16 * 1024;
#else
  constexpr long kBoundKib = 2048;
#endif
  EXPECT_LT(growth_kib, kBoundKib) << "resident memory grew by " << growth_kib << " KiB";
}

// A chunked body that outgrows the request block when the loop's budget for
// bodies is spent gets 503 and the end of the connection, not a silent close.
TEST_F(EventLoopTest, ChunkedBodyBeyondTheBudgetGets503) {
  http1::ConnectionSettings connections;
  connections.max_bodies_total = 4096;
  start_with(EventLoopSettings{}, connections);
  const int fd = client();
  ASSERT_GE(fd, 0);
  std::string request = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 8; ++i) request += "800\r\n" + std::string(0x800, 'c') + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_TRUE(send_all(fd, request));
  EXPECT_EQ(receive(fd, 1 << 16), http1::canned_response(http1::HttpError::service_unavailable));
}

// With the descriptor table full, accept fails with EMFILE: waiting
// connections are shed and the loop does not spin on the ready listener.
TEST_F(EventLoopTest, FullDescriptorTableDoesNotSpin) {
  start();
  constexpr int kWaiting = 8;
  // The client sockets exist before the table is closed off; connecting
  // needs no further descriptor, accepting does.
  std::vector<int> waiting;
  int highest = 0;
  for (int i = 0; i < kWaiting; ++i) {
    const int fd = client_socket("127.0.0.1", 3000ms);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
    highest = std::max(highest, fd);
  }
  // Fill every free number below, so the server finds no hole to accept into.
  std::vector<int> fillers;
  for (int i = 0; i < 4096; ++i) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  for (const int fd : waiting) {
    EXPECT_TRUE(connect_socket(fd, "127.0.0.1", port_));
    send_all(fd, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  timespec cpu_before{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
  std::this_thread::sleep_for(500ms);
  timespec cpu_after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
  // The shed connections were closed without an answer.
  int shed = 0;
  for (const int fd : waiting) {
    char c;
    if (::recv(fd, &c, 1, 0) <= 0) ++shed;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  for (const int fd : fillers) ::close(fd);
  for (const int fd : waiting) ::close(fd);

  const double cpu_seconds = static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) +
                             static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e9;
  EXPECT_LT(cpu_seconds, 0.2);
  EXPECT_EQ(shed, kWaiting);
  // And the loop serves again once descriptors are free.
  const int fd = client();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(request(fd, "/again"), answer_text("/again"));
}

// A loop's table holds what its connections need, not what its limit
// allows: a limit of a million connections costs nothing before the first
// client (a table over the whole range constructed a million slots at
// once), and the table grows by blocks as connections come.
TEST_F(EventLoopTest, TableGrowsWithItsConnectionsNotWithItsLimit) {
  const long before = resident_kib();
  EventLoopSettings settings;
  settings.max_connections = 1000000;
  start_with(settings);
  // Nothing has reached the loop's thread yet: the table is as create() left it.
  EXPECT_EQ(loop_->table_bytes(), 0u);
  const long growth_kib = resident_kib() - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kBoundKib = 16 * 1024;
#else
  constexpr long kBoundKib = 2048;
#endif
  EXPECT_LT(growth_kib, kBoundKib) << "resident memory grew by " << growth_kib << " KiB";
  for (int i = 0; i < 100; ++i) {
    const int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(request(fd, "/t"), answer_text("/t"));
  }
  loop_->stop();
  thread_.join();
  const std::size_t held = loop_->table_bytes();
  loop_.reset();
  // 100 connections take two blocks of 64 slots, each with its session.
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, 128 * (sizeof(http1::Connection) + 1024)) << held;
}

// A loop of the test's own, with its own factory, served on a thread.
struct LoopOnAThread {
  explicit LoopOnAThread(EventLoopSettings settings, SessionFactory& factory) {
    settings.port = 0;
    // The build's backend, or the one LIRN_TEST_POLLER names (served_support.h).
    settings.poller = lirn::served_support::on_build_mechanism();
    settings.sessions = &factory;
    EventLoopOrError created = EventLoop::create(settings);
    if (auto* error = std::get_if<std::string>(&created)) {
      ADD_FAILURE() << *error;
      return;
    }
    loop = std::move(std::get<std::unique_ptr<EventLoop>>(created));
    port = loop->port();
    thread = std::thread([this] { why = loop->run(); });
  }
  ~LoopOnAThread() {
    if (thread.joinable()) {
      loop->stop();
      thread.join();
    }
  }
  std::unique_ptr<EventLoop> loop;
  std::thread thread;
  std::string why;  // what run() returned, once it has
  int port = 0;
};

// max_connections counts connections, whatever their descriptor numbers
// (it was a bound on the numbers, so a small one served none, or more than
// it said): a newcomer beyond it makes the longest idle close, and the
// newest `limit` are served.
TEST(EventLoopLimit, MaxConnectionsCountsConnectionsTheLongestIdleMakingRoom) {
  struct Case {
    int limit;
    int clients;
  };
  for (const Case c : {Case{1, 3}, Case{2, 5}, Case{5, 9}, Case{70, 75}}) {
    SCOPED_TRACE(c.limit);
    http1::ConnectionFactory factory(http1::ConnectionSettings{.on_request = answer});
    EventLoopSettings settings;
    settings.max_connections = c.limit;
    LoopOnAThread served(settings, factory);
    ASSERT_TRUE(served.loop);
    std::vector<int> fds;
    for (int i = 0; i < c.clients; ++i) {
      const int fd = connect_to("127.0.0.1", served.port);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(send_all(fd, "GET /n HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(receive(fd, answer_text("/n").size()), answer_text("/n")) << i;
      // Idle times are told apart by the millisecond.
      std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < c.clients; ++i) {
      if (i < c.clients - c.limit) {
        EXPECT_TRUE(closed_by_peer(fds[i])) << i << " made room";
      } else {
        ASSERT_TRUE(send_all(fds[i], "GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(receive(fds[i], answer_text("/again").size()), answer_text("/again")) << i;
      }
    }
    for (const int fd : fds) ::close(fd);
  }
}

// Makes no session: opening one throws.
class ThrowingFactory : public SessionFactory {
 public:
  std::size_t session_size() const override { return 64; }
  std::size_t session_align() const override { return 8; }
  Session* open(void*, const SessionStart&) override { throw std::runtime_error("no session"); }
};

// A loop that cannot go on (its poller fails, or an exception escapes a
// session) returns from run() saying why, with its listening socket closed
// at once: the system must not queue connections for a loop that takes none.
TEST(EventLoopFailure, RunEndsSayingWhyAndTheListeningSocketCloses) {
  http1::ConnectionFactory answering(http1::ConnectionSettings{.on_request = answer});
  ThrowingFactory throwing;
  struct Case {
    const char* what;
    SessionFactory* factory;
    bool fail_wait;
    std::string why;
  };
  const Case cases[] = {
      {"the poller fails", &answering, true, "readiness wait failed: Input/output error"},
      {"a session throws", &throwing, false, "exception: no session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fail_wait) EventLoop::fail_first_wait_for_testing(1);
    LoopOnAThread served(EventLoopSettings{}, *c.factory);
    ASSERT_TRUE(served.loop);
    // The loop fails by itself, or at its first connection.
    const int first = c.fail_wait ? -1 : connect_to("127.0.0.1", served.port);
    served.thread.join();
    EXPECT_EQ(served.why, c.why);
    if (first >= 0) {
      EXPECT_TRUE(closed_by_peer(first));
      ::close(first);
    }
    const int late = connect_to("127.0.0.1", served.port);
    EXPECT_LT(late, 0) << "the listening socket is still open";
    if (late >= 0) ::close(late);
  }
}

}  // namespace
}  // namespace lirn::io
