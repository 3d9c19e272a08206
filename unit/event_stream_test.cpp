// Server-sent events (lirn/core/event_stream.h): the encoder's bytes, and
// an event stream served over a real socket, read back by a small client
// parser of the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EventEncoding, WritesEachFieldAndSplitsDataAtEveryLineBreak) {
  struct Case {
    ServerEvent event;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {{.data = "hi"}, "data: hi\n\n"},
      {{.data = "a\nb"}, "data: a\ndata: b\n\n"},
      {{.data = "a\r\nb\rc"}, "data: a\ndata: b\ndata: c\n\n"},
      {{.data = "a\n"}, "data: a\ndata: \n\n"},
      {{.data = "\r\n\r\n"}, "data: \ndata: \ndata: \n\n"},
      {{.data = " lead"}, "data:  lead\n\n"},
      {{.id = "7"}, "id: 7\ndata: \n\n"},
      {{.event = "tick", .id = "12", .data = "x", .retry_ms = 3000},
       "event: tick\nid: 12\nretry: 3000\ndata: x\n\n"},
      {{.retry_ms = 0}, "retry: 0\n\n"},
      // Refused: a break would end the field, and a NUL makes a client drop the id.
      {{.event = "a\nb", .data = "x"}, std::nullopt},
      {{.event = "a\r", .data = "x"}, std::nullopt},
      {{.id = "1\n2"}, std::nullopt},
      {{.id = std::string_view("1\0"
                               "2",
                               3)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event.data) + "|" + std::string(c.event.event) + "|" +
                 std::string(c.event.id));
    EXPECT_EQ(encode_event(c.event), c.bytes);
  }
  EXPECT_EQ(encode_comment(""), ":\n");
  EXPECT_EQ(encode_comment("keep\nalive"), ":keep\n:alive\n");
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

struct ReadEvent {
  std::string type;
  std::string id;  // the last event ID when it was dispatched
  std::string data;
  bool operator==(const ReadEvent&) const = default;
};

// An EventSource-like reader: the head, then the chunked body decoded, its
// lines split at LF, CRLF or CR, fields gathered and dispatched at a blank
// line; comment lines are counted.
class EventReader {
 public:
  explicit EventReader(int fd) : fd_(fd) {}

  // Reads until `count` events have come (5 s at most).
  bool read_events(std::size_t count) {
    const auto deadline = Clock::now() + 5s;
    while (events.size() < count && Clock::now() < deadline) {
      if (!receive()) return false;
    }
    return events.size() >= count;
  }
  bool read_comments(std::size_t count) {
    const auto deadline = Clock::now() + 5s;
    while (comments < count && Clock::now() < deadline) {
      if (!receive()) return false;
    }
    return comments >= count;
  }

  std::string head;
  std::vector<ReadEvent> events;
  std::size_t comments = 0;

 private:
  bool receive() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    raw_.append(buffer, static_cast<std::size_t>(n));
    if (head.empty()) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      head = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
    }
    // Chunks: "<hex>\r\n" data "\r\n".
    while (true) {
      const std::size_t line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) break;
      body_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
    parse_lines();
    return true;
  }

  void parse_lines() {
    while (true) {
      const std::size_t end = body_.find_first_of("\r\n");
      if (end == std::string::npos) return;
      // A CR at the end of what has come may be the first half of a CRLF.
      if (body_[end] == '\r' && end + 1 == body_.size()) return;
      const std::string line = body_.substr(0, end);
      body_.erase(0, end + (body_[end] == '\r' && body_[end + 1] == '\n' ? 2 : 1));
      field(line);
    }
  }

  void field(const std::string& line) {
    if (line.empty()) {
      if (!data_.empty()) {
        data_.pop_back();  // the last LF
        events.push_back({type_.empty() ? "message" : type_, last_id_, data_});
      }
      data_.clear();
      type_.clear();
      return;
    }
    if (line[0] == ':') {
      ++comments;
      return;
    }
    const std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "data") data_ += value + "\n";
    if (name == "event") type_ = value;
    if (name == "id") last_id_ = value;
  }

  int fd_;
  std::string raw_;
  std::string body_;
  std::string data_;
  std::string type_;
  std::string last_id_;
};

class ServedEventStream : public testing::Test {
 protected:
  void SetUp() override {
    // Three events from a thread of the route's own, the first telling
    // which Last-Event-ID the client sent; then it waits for the client to go.
    app_.get("/events", [this](Context& ctx) {
      const std::string resumed(last_event_id(ctx).value_or("none"));
      EventStream events = open_event_stream(ctx, {.heartbeat = 50ms});
      events.on_client_gone([this] { gone_ = true; });
      const std::lock_guard lock(mutex_);
      pushers_.emplace_back([events, resumed]() mutable {
        events.send({.event = "resumed", .id = "1", .data = resumed});
        events.send({.id = "2", .data = "two\nlines"});
        events.send({.event = "bad\nname", .data = "refused"});
        events.send({.id = "3", .data = "x\r\ny"});
        for (int i = 0; i < 500 && !events.done(); ++i) std::this_thread::sleep_for(10ms);
      });
      return events.later();
    });
  }

  void serve(ServerSettings settings = {}) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.stop_on_signals = false;
    settings.drain_grace_ms = 0;
    server_ = std::thread(
        [this, settings] { app_.listen(lirn::served_support::on_build_backend(settings)); });
    const auto deadline = Clock::now() + 5s;
    while (app_.bound_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_NE(app_.bound_port(), 0);
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (server_.joinable()) {
      app_.stop();
      server_.join();
    }
    for (std::thread& t : pushers_) t.join();
  }

  Lirn app_;
  std::thread server_;
  int fd_ = -1;
  std::atomic<bool> gone_{false};
  std::mutex mutex_;
  std::vector<std::thread> pushers_;
};

TEST_F(ServedEventStream, EventsArriveWholeWithHeartbeatsBetween) {
  ServerSettings settings;
  settings.compression = true;  // never for an event stream
  settings.compress_min_bytes = 1;
  serve(settings);
  fd_ = connect_to(app_.bound_port());
  const std::string request =
      "GET /events HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\nLast-Event-ID: 41\r\n\r\n";
  ASSERT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EventReader reader(fd_);
  ASSERT_TRUE(reader.read_events(3));
  EXPECT_EQ(reader.events,
            (std::vector<ReadEvent>{
                {"resumed", "1", "41"}, {"message", "2", "two\nlines"}, {"message", "3", "x\ny"}}));
  EXPECT_EQ(reader.head.find("HTTP/1.1 200 OK\r\n"), 0u);
  EXPECT_NE(reader.head.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(reader.head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(reader.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(reader.head.find("Content-Encoding"), std::string::npos);
  EXPECT_TRUE(reader.read_comments(2));
  ::close(fd_);
  fd_ = -1;
  const auto deadline = Clock::now() + 5s;
  while (!gone_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone_.load());
}

// stop() ends an event stream at once (the client reconnects elsewhere):
// the drain does not wait its time out for it.
TEST_F(ServedEventStream, StopEndsTheStreamAndTheDrainDoesNotWaitForIt) {
  ServerSettings settings;
  settings.drain_timeout_secs = 5;
  serve(settings);
  fd_ = connect_to(app_.bound_port());
  const std::string request = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EventReader reader(fd_);
  ASSERT_TRUE(reader.read_events(3));
  const auto stopped_at = Clock::now();
  app_.stop();
  server_.join();
  EXPECT_LT(Clock::now() - stopped_at, 2s);
  // What is left: perhaps a heartbeat, then the last chunk and the end.
  std::string rest;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
    rest.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(rest.ends_with("0\r\n\r\n")) << rest;
}

// The last handle gone, the body ends whole and the connection serves on.
TEST_F(ServedEventStream, DroppingTheLastHandleEndsTheBody) {
  app_.get("/once", [](Context& ctx) {
    EventStream events = open_event_stream(ctx, {.heartbeat = 0ms, .retry_ms = 500});
    events.send({.data = "only"});
    return events.later();
  });
  app_.get("/now", [](Context& ctx) { return ctx.text("now"); });
  serve();
  fd_ = connect_to(app_.bound_port());
  const std::string requests =
      "GET /once HTTP/1.1\r\nHost: t\r\n\r\nGET /now HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd_, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  std::string got;
  char buffer[4096];
  const auto deadline = Clock::now() + 5s;
  while (!got.ends_with("now") && Clock::now() < deadline) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t body = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.substr(body, got.find("HTTP/1.1", body) - body),
            "c\r\nretry: 500\n\n\r\nc\r\ndata: only\n\n\r\n0\r\n\r\n");
  EXPECT_TRUE(got.ends_with("now"));
}

// Reads from `fd` until `got` ends with `tail` (5 s at most).
bool read_until_end(int fd, std::string& got, std::string_view tail) {
  char buffer[65536];
  const auto deadline = Clock::now() + 5s;
  while (!got.ends_with(tail) && Clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got.ends_with(tail);
}

// publish(): one event, encoded once, to streams framed in every way and
// served by two loops, from a thread of no loop's and from a loop's own
// handler; a stream that takes no body (HEAD) is not counted, and an event
// that cannot be sent reaches nobody. An event far larger than a socket
// takes at once goes out whole to every stream, taken in many sends.
TEST_F(ServedEventStream, PublishSendsOneEventToEveryStream) {
  std::mutex subscribers_mutex;
  std::vector<EventStream> subscribers;
  const auto copy = [&] {
    const std::lock_guard lock(subscribers_mutex);
    return subscribers;
  };
  app_.get("/subscribe", [&](Context& ctx) {
    EventStream events = open_event_stream(ctx, {.heartbeat = 0ms});
    const std::lock_guard lock(subscribers_mutex);
    subscribers.push_back(events);
    return events.later();
  });
  app_.get("/publish", [&](Context& ctx) {
    std::vector<EventStream> all = copy();
    return ctx.text(std::to_string(publish(all, {.event = "loop", .data = "from a handler"})));
  });
  ServerSettings settings;
  settings.threads = 2;
  serve(settings);
  struct Client {
    const char* request;
    int fd = -1;
  };
  Client clients[] = {
      {"GET /subscribe HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"GET /subscribe HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"GET /subscribe HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"GET /subscribe HTTP/1.0\r\n\r\n"},  // close-delimited
      {"HEAD /subscribe HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (Client& c : clients) {
    c.fd = connect_to(app_.bound_port());
    ASSERT_GE(c.fd, 0);
    ASSERT_GT(::send(c.fd, c.request, std::strlen(c.request), MSG_NOSIGNAL), 0);
  }
  const auto deadline = Clock::now() + 5s;
  while (copy().size() < std::size(clients) && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  std::vector<EventStream> all = copy();
  ASSERT_EQ(all.size(), std::size(clients));
  // The HEAD's answer is its head alone: it is done once that went.
  while (std::count_if(all.begin(), all.end(), [](const EventStream& e) { return e.done(); }) !=
             1 &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);

  const std::string large(200000, 'L');
  EXPECT_EQ(publish(all, {.event = "tick", .id = "9", .data = "a\nb"}), 4u);
  EXPECT_EQ(publish(all, {.id = "1\n2", .data = "refused"}), 0u);
  EXPECT_EQ(publish(all, {.data = large}), 4u);
  const int asker = connect_to(app_.bound_port());
  const std::string ask = "GET /publish HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(asker, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  std::string answer;
  EXPECT_TRUE(read_until_end(asker, answer, "\r\n\r\n4")) << answer;
  ::close(asker);

  const std::vector<ReadEvent> expected{
      {"tick", "9", "a\nb"}, {"message", "9", large}, {"loop", "9", "from a handler"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EventReader reader(clients[i].fd);
    ASSERT_TRUE(reader.read_events(3));
    EXPECT_EQ(reader.events, expected);
  }
  std::string plain;
  const std::string events = "event: tick\nid: 9\ndata: a\ndata: b\n\ndata: " + large +
                             "\n\nevent: loop\ndata: from a handler\n\n";
  ASSERT_TRUE(read_until_end(clients[3].fd, plain, events));
  EXPECT_EQ(plain.substr(plain.find("\r\n\r\n") + 4), events);
  std::string head_only;
  ASSERT_TRUE(read_until_end(clients[4].fd, head_only, "\r\n\r\n"));
  char extra = 0;
  EXPECT_EQ(::recv(clients[4].fd, &extra, 1, MSG_DONTWAIT), -1);  // nothing after the head
  for (Client& c : clients) ::close(c.fd);
  const std::lock_guard lock(subscribers_mutex);
  subscribers.clear();
}

}  // namespace
}  // namespace lirn
