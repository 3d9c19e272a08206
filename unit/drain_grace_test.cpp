// The event loop's drain grace (EventLoopSettings::drain_grace_ms): after
// drain(), kept-alive connections and new ones are still read, and their
// next request is answered saying "Connection: close"; connections that
// send nothing close when the grace ends; the drain ends as soon as no
// connection is left, and never after drain_timeout_secs. A loop on an
// ephemeral port runs on a thread of the test; every wait is bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lirn/http1/connection_factory.h"
#include "lirn/io/event_loop.h"
#include "served_support.h"

namespace lirn::io {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers every request with its target as the body, saying "Connection:
// close" when the connection closes after it (as the server's writer does).
int answer(void*, const http1::ParsedRequest& request, http1::ResponseBuffer& response) {
  response.status_200();
  if (request.close_after) response.header("Connection", "close");
  response.body(request.target);
  return response.send();
}

// A connected loopback client whose receive waits at most 5 s, or -1.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_text(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Reads until one whole answer (framed by Content-Length) has arrived, the
// peer closed, or the wait ran out.
std::string read_answer(int fd) {
  std::string got;
  char chunk[4096];
  for (;;) {
    const std::size_t end = got.find("\r\n\r\n");
    const std::size_t field = got.find("Content-Length: ");
    if (end != std::string::npos && field != std::string::npos && field < end &&
        got.size() >= end + 4 + std::stoul(got.substr(field + 16))) {
      return got;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// The answer to `target` when the connection closes after it.
std::string closing_answer(std::string_view target) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
         std::to_string(target.size()) + "\r\n\r\n" + std::string(target);
}

// True when the peer ends the connection in order within the receive wait.
bool closed_by_peer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

class EventLoopDrainGrace : public testing::Test {
 protected:
  void start(int grace_ms, int drain_timeout_secs = 10) {
    EventLoopSettings settings;
    settings.port = 0;
    // The build's backend, or the one LIRN_TEST_POLLER names (served_support.h).
    settings.poller = lirn::served_support::on_build_mechanism();
    settings.drain_grace_ms = grace_ms;
    settings.drain_timeout_secs = drain_timeout_secs;
    sessions_ =
        std::make_unique<http1::ConnectionFactory>(http1::ConnectionSettings{.on_request = answer});
    settings.sessions = sessions_.get();
    EventLoopOrError created = EventLoop::create(settings);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<EventLoop>>(created))
        << std::get<std::string>(created);
    loop_ = std::move(std::get<std::unique_ptr<EventLoop>>(created));
    port_ = loop_->port();
    thread_ = std::thread([this] {
      why_ = loop_->run();
      returned_ = true;
    });
  }

  void TearDown() override {
    if (thread_.joinable()) {
      loop_->stop();
      thread_.join();
    }
    for (const int fd : fds_) ::close(fd);
  }

  // A client connected to the loop, closed at the end of the test.
  int client() {
    const int fd = connect_to(port_);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // Waits (bounded by `limit`) for run() to return; true once it has.
  bool wait_returned(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!returned_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return returned_;
  }

  std::unique_ptr<http1::ConnectionFactory> sessions_;  // outlives the loop
  std::unique_ptr<EventLoop> loop_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  std::string why_;
  int port_ = 0;
  std::vector<int> fds_;
};

// In the grace, whenever a request comes, it is answered whole saying
// "Connection: close", and the connection closes after it: on a kept
// connection idle at drain() whose next request comes 100 ms later, on one
// accepted before drain() whose first request comes 30 ms into the drain,
// and on one opened during the grace (the listening socket still accepts).
// Closing them at drain() gave the first two an end of stream instead.
TEST_F(EventLoopDrainGrace, EveryRequestOfTheGraceIsAnsweredSayingClose) {
  start(3000);
  const int kept = client();
  const int fresh = client();
  ASSERT_GE(kept, 0);
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(send_text(kept, get("/before")));
  ASSERT_EQ(read_answer(kept), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n/before");
  std::this_thread::sleep_for(20ms);  // `fresh` has been accepted
  const auto drained = Clock::now();
  loop_->drain();
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(send_text(fresh, get("/fresh")));
  std::this_thread::sleep_for(70ms);
  ASSERT_TRUE(send_text(kept, get("/kept")));
  const int late = client();
  ASSERT_GE(late, 0) << "the listening socket closed in the grace";
  ASSERT_TRUE(send_text(late, get("/late")));
  EXPECT_EQ(read_answer(fresh), closing_answer("/fresh"));
  EXPECT_EQ(read_answer(kept), closing_answer("/kept"));
  EXPECT_EQ(read_answer(late), closing_answer("/late"));
  for (const int fd : {fresh, kept, late}) EXPECT_TRUE(closed_by_peer(fd));
  // Nothing is left once the clients close too: the drain ends well
  // before the grace would.
  for (const int fd : {fresh, kept, late}) ::shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(wait_returned(2000ms));
  EXPECT_LT(Clock::now() - drained, 2500ms);
  EXPECT_EQ(why_, "");
  const int after = connect_to(port_);
  EXPECT_LT(after, 0) << "the listening socket is open after the drain";
  if (after >= 0) ::close(after);
}

// Clients that keep coming in the grace, each on a new connection closed
// after its answer, are all served although no connection is open between
// one and the next: the listening socket stays open while they come (it
// closed at the first moment none was open, refusing the next, or
// resetting one just queued). Once they stop, the drain ends soon.
TEST_F(EventLoopDrainGrace, ClientsStillComingKeepTheGraceGoing) {
  start(5000);
  // The first is open when the drain begins (with none, it would end at once).
  const int first = connect_to(port_);
  ASSERT_GE(first, 0);
  std::this_thread::sleep_for(20ms);
  loop_->drain();
  for (int i = 0; i < 12; ++i) {
    const std::string target = "/round" + std::to_string(i);
    const int fd = i == 0 ? first : connect_to(port_);
    ASSERT_GE(fd, 0) << "refused in round " << i;
    EXPECT_TRUE(send_text(fd, get(target)));
    EXPECT_EQ(read_answer(fd), closing_answer(target)) << "round " << i;
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  const auto last = Clock::now();
  EXPECT_TRUE(wait_returned(2000ms));
  EXPECT_LT(Clock::now() - last, 1000ms);
}

// A connection that sends nothing in the grace is closed when it ends, and
// run() returns then; the one that asked in the grace was answered.
TEST_F(EventLoopDrainGrace, SilentConnectionIsClosedWhenTheGraceEnds) {
  start(600);
  const int silent = client();
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(send_text(silent, get("/once")));
  ASSERT_FALSE(read_answer(silent).empty());
  const auto drained = Clock::now();
  loop_->drain();
  EXPECT_TRUE(closed_by_peer(silent));
  const auto closed = Clock::now() - drained;
  EXPECT_GE(closed, 550ms) << "closed before the grace ended";
  EXPECT_LT(closed, 3000ms);
  EXPECT_TRUE(wait_returned(2000ms));
}

// With nothing open, drain() ends at once, whatever the grace, and the
// listening socket is closed; with a grace of 0 the same holds.
TEST_F(EventLoopDrainGrace, DrainWithNothingOpenEndsAtOnce) {
  for (const int grace_ms : {0, 8000}) {
    SCOPED_TRACE("grace " + std::to_string(grace_ms) + " ms");
    returned_ = false;
    start(grace_ms);
    const auto drained = Clock::now();
    loop_->drain();
    EXPECT_TRUE(wait_returned(3000ms));
    EXPECT_LT(Clock::now() - drained, 1000ms);
    thread_.join();
    const int after = connect_to(port_);
    EXPECT_LT(after, 0) << "the listening socket is open after the drain";
    if (after >= 0) ::close(after);
    loop_.reset();
  }
}

// A request that never ends holds the drain no longer than
// drain_timeout_secs, even with a grace as long as that.
TEST_F(EventLoopDrainGrace, DrainTimeBoundsTheGrace) {
  start(1000, 1);
  const int stuck = client();
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(send_text(stuck, "GET /stuck HTTP/1.1\r\nHost: t\r\n"));
  std::this_thread::sleep_for(20ms);
  const auto drained = Clock::now();
  loop_->drain();
  EXPECT_TRUE(wait_returned(4000ms));
  const auto took = Clock::now() - drained;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(closed_by_peer(stuck));
}

// A grace that is negative, or longer than the drain it belongs to, is
// refused saying so.
TEST(EventLoopDrainGraceSettings, GraceOutsideTheDrainIsRefused) {
  http1::ConnectionFactory sessions(http1::ConnectionSettings{.on_request = answer});
  struct Case {
    int grace_ms;
    int drain_timeout_secs;
    const char* error;
  };
  const Case cases[] = {
      {-1, 10, "invalid settings: drain grace negative"},
      {2001, 2, "invalid settings: drain grace longer than the drain time"},
      {1, 0, "invalid settings: drain grace longer than the drain time"},
  };
  for (const Case& c : cases) {
    EventLoopSettings settings;
    settings.port = 0;
    settings.sessions = &sessions;
    settings.drain_grace_ms = c.grace_ms;
    settings.drain_timeout_secs = c.drain_timeout_secs;
    const EventLoopOrError created = EventLoop::create(settings);
    ASSERT_TRUE(std::holds_alternative<std::string>(created)) << c.grace_ms;
    EXPECT_EQ(std::get<std::string>(created), c.error);
  }
  EventLoopSettings fits;
  fits.port = 0;
  fits.sessions = &sessions;
  fits.drain_grace_ms = 2000;
  fits.drain_timeout_secs = 2;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<EventLoop>>(EventLoop::create(fits)));
}

}  // namespace
}  // namespace lirn::io
