// WebSocket routes served by listen(ServerSettings) over real sockets, with
// a small client of the test's own: it masks its frames (RFC 6455 §5.3) and
// reads the server's with the message reader in its client role.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lirn/app.h"
#include "lirn/server/server_settings.h"
#include "lirn/websocket/frame.h"
#include "lirn/websocket/message_reader.h"
#include "served_support.h"

namespace {

using namespace std::chrono_literals;
using lirn::websocket::Opcode;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 4> kMask = {0x12, 0x34, 0x56, 0x78};
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string handshake(const std::string& path, const std::string& extra = "") {
  return "GET " + path +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         kKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

std::string frame(Opcode op, std::string_view payload, bool fin = true) {
  std::string out;
  lirn::websocket::append_masked_frame(out, op, payload, kMask, fin);
  return out;
}

class Recorder final : public lirn::websocket::MessageHandler {
 public:
  std::vector<std::string> events;
  void on_message(Opcode op, std::string_view p) override {
    events.push_back((op == Opcode::text ? "text:" : "binary:") + shown(p));
  }
  void on_ping(std::string_view p) override { events.push_back("ping:" + std::string(p)); }
  // A long payload as its length and its bytes' range, so a failure stays readable.
  static std::string shown(std::string_view p) {
    if (p.size() <= 64) return std::string(p);
    const bool same = p.find_first_not_of(p[0]) == std::string_view::npos;
    return std::to_string(p.size()) + (same ? " x " + std::string(1, p[0]) : " mixed");
  }
  void on_pong(std::string_view p) override { events.push_back("pong:" + std::string(p)); }
  void on_close(std::uint16_t code, std::string_view reason) override {
    events.push_back("close:" + std::to_string(code) + ":" + std::string(reason));
  }
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The answer's head, up to its blank line; what follows stays for frames.
  std::string head() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!read_more()) return buffer_;
    }
    const std::size_t end = buffer_.find("\r\n\r\n") + 4;
    std::string h = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return h;
  }
  // Events until `count` have come, the connection ends, or 5 s pass.
  std::vector<std::string> events(std::size_t count) {
    while (rec_.events.size() < count && !reader_.failed()) {
      if (!buffer_.empty()) {
        std::string bytes = std::move(buffer_);
        buffer_.clear();
        const std::size_t took = reader_.feed(bytes, rec_);
        buffer_ = bytes.substr(took);
        if (reader_.close_received() || rec_.events.size() >= count) break;
      }
      if (!read_more()) break;
    }
    return rec_.events;
  }
  // True when the server closes the connection (recv finds its end).
  bool closed_by_server() {
    char byte;
    for (;;) {
      const ssize_t n = ::recv(fd_, &byte, 1, 0);
      if (n == 0) return true;
      if (n < 0) return false;  // time-out or reset
    }
  }
  // The bytes after what the reader took, up to the connection's end.
  std::string rest_until_end() {
    while (read_more()) {
    }
    return buffer_;
  }
  int fd() const { return fd_; }

 private:
  bool read_more() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  lirn::websocket::MessageReader reader_{lirn::websocket::MessageReader::From::server, 64 << 20};
  Recorder rec_;
};

lirn::Response text_body(std::string text) {
  lirn::Response r;
  r.body = std::move(text);
  return r;
}

struct Seat {
  int messages = 0;
};

// What the routes' callbacks saw, for the tests to wait on.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> closes;
  std::vector<lirn::WebSocketSender> senders;
  std::atomic<int> refused_sends{0};
  // What the answer observer heard: "status path route bytes", and the times.
  std::vector<std::string> answers;
  std::vector<std::chrono::nanoseconds> answer_times;
  std::vector<std::string> answers_now() {
    std::lock_guard lock(mutex);
    return answers;
  }
  void close(std::uint16_t code, std::string_view reason) {
    std::lock_guard lock(mutex);
    closes.push_back(std::to_string(code) + ":" + std::string(reason));
  }
  std::vector<std::string> closes_now() {
    std::lock_guard lock(mutex);
    return closes;
  }
};

template <class F>
bool eventually(F f) {
  const auto deadline = Clock::now() + 5s;
  while (!f()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Served {
 public:
  // A grace of 0 by default: stop() ends the tests' servers at once.
  explicit Served(lirn::ServerSettings settings = {}, std::int32_t drain_grace_ms = 0) {
    app_.use("/private", [](lirn::Context& ctx, lirn::Next next) -> lirn::Response {
      if (!ctx.request.header.get("Authorization")) {
        ctx.status(401);
        return text_body("who are you?");
      }
      return next(ctx);
    });
    const auto echo = [this](lirn::WebSocket<Seat>& ws, std::string_view m, bool binary) {
      ++ws.data.messages;
      if (m == "count") {
        ws.send_text(std::to_string(ws.data.messages));
      } else if (m.starts_with("join ")) {
        ws.send_text(ws.subscribe(m.substr(5)) ? "joined" : "not joined");
      } else if (m.starts_with("leave ")) {
        ws.send_text(ws.unsubscribe(m.substr(6)) ? "left" : "not left");
      } else if (m == "close me") {
        ws.close(4001, "as asked");
      } else if (m == "flood") {
        // A client that reads nothing: sends fail once its queue is full.
        const std::string big(256 * 1024, 'f');
        for (int i = 0; i < 64; ++i) {
          if (!ws.send_binary(big)) ++seen_.refused_sends;
        }
      } else {
        ws.send(m, binary);
      }
    };
    lirn::WebSocketBehavior<Seat> behavior{
        .protocols = {"chat.v2", "chat"},
        .open =
            [this](lirn::WebSocket<Seat>& ws) {
              std::lock_guard lock(seen_.mutex);
              seen_.senders.push_back(ws.sender());
            },
        .message = echo,
        .close = [this](lirn::WebSocket<Seat>&, std::uint16_t code,
                        std::string_view reason) { seen_.close(code, reason); },
    };
    app_.on_answer([this](const lirn::AnswerRecord& r) {
      std::lock_guard lock(seen_.mutex);
      seen_.answers.push_back(std::to_string(r.status) + " " + std::string(r.method) + " " +
                              std::string(r.path) + " " + std::string(r.route) + " " +
                              std::to_string(r.bytes));
      seen_.answer_times.push_back(r.time);
    });
    app_.websocket("/ws", behavior);
    app_.websocket("/private/ws", behavior);
    app_.get("/plain", [](lirn::Context&) { return text_body("plain"); });
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.drain_grace_ms = drain_grace_ms;
    server_ = std::thread(
        [this, settings] { app_.listen(lirn::served_support::on_build_backend(settings)); });
    eventually([this] { return app_.bound_port() != 0; });
    port_ = app_.bound_port();
  }
  ~Served() {
    app_.stop();
    server_.join();
  }
  int port() const { return port_; }
  Seen& seen() { return seen_; }
  void stop() { app_.stop(); }
  lirn::Lirn& app() { return app_; }

 private:
  lirn::Lirn app_;
  Seen seen_;
  std::thread server_;
  int port_ = 0;
};

TEST(WebSocketServed, EchoPingAndCloseHandshake) {
  Served served;
  Client c(served.port());
  ASSERT_TRUE(c.connected());
  c.send(handshake("/ws", "Sec-WebSocket-Protocol: chat, other\r\n"));
  const std::string head = c.head();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos);
  EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: chat\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << "a 101 has no body";
  const std::string big(70000, 'b');
  c.send(frame(Opcode::text, "Hello") + frame(Opcode::binary, big) + frame(Opcode::ping, "p?") +
         frame(Opcode::text, "frag", false) + frame(Opcode::ping, "mid") +
         frame(Opcode::continuation, "ment") + frame(Opcode::text, "count"));
  const std::vector<std::string> expect = {"text:Hello", "binary:70000 x b", "pong:p?",
                                           "pong:mid",   "text:fragment",    "text:4"};
  EXPECT_EQ(c.events(expect.size()), expect);
  c.send(frame(Opcode::close, lirn::websocket::close_payload(4000, "done")));
  auto events = c.events(expect.size() + 1);
  ASSERT_EQ(events.size(), expect.size() + 1);
  EXPECT_EQ(events.back(), "close:4000:done");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(eventually([&] { return served.seen().closes_now().size() == 1; }));
  EXPECT_EQ(served.seen().closes_now().at(0), "4000:done");
}

namespace {

// The events an epoll set of this process watches the server's end of the
// client connection `client_fd` for (the fd whose peer is the client's own
// address; the server runs in this process), from /proc/self/fdinfo; none
// when no epoll set watches it (a build on poll(2) or io_uring).
std::optional<std::uint32_t> epoll_events_of_peer(int client_fd) {
  sockaddr_in client{};
  socklen_t length = sizeof client;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &length) != 0) return {};
  std::optional<int> server_fd;
  std::vector<int> epolls;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    const int fd = std::atoi(entry.path().filename().c_str());
    if (target == "anon_inode:[eventpoll]") epolls.push_back(fd);
    if (!target.starts_with("socket:") || fd == client_fd) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == client.sin_port &&
        peer.sin_addr.s_addr == client.sin_addr.s_addr) {
      server_fd = fd;
    }
  }
  if (!server_fd) return {};
  for (const int epoll : epolls) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll));
    std::string word;
    while (info >> word) {
      if (word != "tfd:") continue;
      int fd = -1;
      std::string events_word;
      std::string events;
      info >> fd >> events_word >> events;
      if (fd == *server_fd && events_word == "events:") {
        return static_cast<std::uint32_t>(std::stoul(events, nullptr, 16));
      }
    }
  }
  return {};
}

constexpr std::uint32_t kEdgeTriggered = 1u << 31;  // EPOLLET

}  // namespace

// A WebSocket's reads are reported while bytes wait (level-triggered), an
// HTTP connection's once per arrival, as before; the server still reads
// everything a burst larger than one read leaves behind.
TEST(WebSocketServed, AWebSocketReadsLevelTriggeredAndHttpEdgeTriggered) {
  Served served;
  const int http = lirn::served_support::connect_to(served.port());
  ASSERT_GE(http, 0);
  ASSERT_TRUE(lirn::served_support::send_text(http, "GET /plain HTTP/1.1\r\nHost: a\r\n\r\n"));
  char answer[512];
  ASSERT_GT(::recv(http, answer, sizeof answer, 0), 0);
  const std::optional<std::uint32_t> http_events = epoll_events_of_peer(http);
  if (!http_events) {
    ::close(http);
    GTEST_SKIP() << "the loop watches its connections with no epoll set in this build";
  }
  EXPECT_NE(*http_events & kEdgeTriggered, 0u) << std::hex << *http_events;

  Client ws(served.port());
  ws.send(handshake("/ws"));
  ASSERT_EQ(ws.head().rfind("HTTP/1.1 101", 0), 0u);
  ws.send(frame(Opcode::text, "first"));
  ASSERT_EQ(ws.events(1), std::vector<std::string>{"text:first"});
  const std::optional<std::uint32_t> ws_events = epoll_events_of_peer(ws.fd());
  ASSERT_TRUE(ws_events.has_value());
  EXPECT_EQ(*ws_events & kEdgeTriggered, 0u) << std::hex << *ws_events;
  // Three frames of 48 KiB in one send: more than a read takes at once.
  const std::string big(48 * 1024, 'z');
  ws.send(frame(Opcode::binary, big) + frame(Opcode::binary, big) + frame(Opcode::text, "last"));
  EXPECT_EQ(ws.events(4), (std::vector<std::string>{"text:first", "binary:49152 x z",
                                                    "binary:49152 x z", "text:last"}));
  ::close(http);
}

TEST(WebSocketServed, FramesSentWithTheHandshakeAreKept) {
  Served served;
  Client c(served.port());
  c.send(handshake("/ws") + frame(Opcode::text, "early") + frame(Opcode::text, "bird"));
  EXPECT_EQ(c.head().rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(c.events(2), (std::vector<std::string>{"text:early", "text:bird"}));
}

TEST(WebSocketServed, ServerClosesWithTheCodeThatSaysWhy) {
  struct Row {
    const char* what;
    std::string frames;
    std::string close;  // the close frame the server sends
    std::string told;   // what the close callback hears
  };
  const Row rows[] = {
      {"text that is not UTF-8", frame(Opcode::text, "ab\xed\xa0\x80"),
       "close:1007:text that is not UTF-8", "1007:text that is not UTF-8"},
      {"an unmasked frame", std::string("\x81\x02hi", 4), "close:1002:client frame not masked",
       "1002:client frame not masked"},
      {"the application's close", frame(Opcode::text, "close me"), "close:4001:as asked",
       "4001:as asked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Served served;
    Client c(served.port());
    c.send(handshake("/ws") + row.frames);
    c.head();
    const auto events = c.events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], row.close);
    if (row.told.rfind("4001", 0) == 0) {
      // The server began the closing handshake: it waits for the answer.
      c.send(frame(Opcode::close, lirn::websocket::close_payload(4001, "")));
    }
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(eventually([&] { return served.seen().closes_now().size() == 1; }));
    EXPECT_EQ(served.seen().closes_now().at(0), row.told);
  }
}

TEST(WebSocketServed, RefusedHandshakesAndMiddleware) {
  Served served;
  struct Row {
    const char* what;
    std::string request;
    const char* status_line;
    const char* line;  // a line the answer must carry, or null
  };
  const Row rows[] = {
      {"a plain GET", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 ",
       "Sec-WebSocket-Version: 13"},
      {"version 8",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 ", "Sec-WebSocket-Version: 13"},
      {"a bad key",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 ", nullptr},
      {"middleware refuses", handshake("/private/ws"), "HTTP/1.1 401 ", nullptr},
      {"middleware lets through", handshake("/private/ws", "Authorization: yes\r\n"),
       "HTTP/1.1 101 ", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Client c(served.port());
    c.send(row.request);
    const std::string head = c.head();
    EXPECT_EQ(head.rfind(row.status_line, 0), 0u) << head;
    if (row.line) {
      EXPECT_NE(head.find(std::string("\r\n") + row.line + "\r\n"), std::string::npos) << head;
    }
  }
  // A refused handshake leaves an ordinary HTTP connection.
  Client c(served.port());
  c.send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.head().rfind("HTTP/1.1 426 ", 0), 0u);
  const std::string second = c.head();  // the 426's body, then the next answer's head
  EXPECT_NE(second.find("Upgrade: websocket\".\nHTTP/1.1 200 OK\r\n"), std::string::npos) << second;
}

TEST(WebSocketServed, SendsFromAnotherThreadAndToAConnectionGone) {
  Served served;
  Client c(served.port());
  c.send(handshake("/ws"));
  c.head();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(served.seen().mutex);
    return served.seen().senders.size() == 1;
  }));
  lirn::WebSocketSender sender;
  {
    std::lock_guard lock(served.seen().mutex);
    sender = served.seen().senders[0];
  }
  std::thread other([sender] {
    for (int i = 0; i < 3; ++i) sender.send("from afar " + std::to_string(i));
  });
  other.join();
  EXPECT_EQ(c.events(3),
            (std::vector<std::string>{"text:from afar 0", "text:from afar 1", "text:from afar 2"}));
  c.send(frame(Opcode::close, lirn::websocket::close_payload(1000, "")));
  EXPECT_TRUE(c.closed_by_server());
  ASSERT_TRUE(eventually([&] { return served.seen().closes_now().size() == 1; }));
  // The connection has gone: the send is taken by the loop and does nothing.
  EXPECT_TRUE(sender.send("nobody"));
}

TEST(WebSocketServed, AClientThatNeverReadsIsClosedWith1008) {
  lirn::ServerSettings settings;
  settings.websocket_max_buffered_bytes = 1 << 20;
  Served served(settings);
  Client c(served.port());
  // A small receive buffer, so the server's queue fills soon.
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send(handshake("/ws") + frame(Opcode::text, "flood"));
  ASSERT_TRUE(eventually([&] { return served.seen().closes_now().size() == 1; }));
  EXPECT_EQ(served.seen().closes_now().at(0), "1008:client reads too slowly");
  // The close is seen from inside the send that passed the cap: the handler
  // counts the refusal once that send has returned, on the loop's thread.
  EXPECT_TRUE(eventually([&] { return served.seen().refused_sends.load() > 0; }));
}

TEST(WebSocketServed, StoppingTheServerSaysGoingAway) {
  Served served;
  Client c(served.port());
  c.send(handshake("/ws"));
  c.head();
  c.send(frame(Opcode::text, "x"));
  EXPECT_EQ(c.events(1), (std::vector<std::string>{"text:x"}));
  served.stop();
  const auto events = c.events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "close:1001:server going away");
  c.send(frame(Opcode::close, lirn::websocket::close_payload(1001, "")));
  EXPECT_TRUE(c.closed_by_server());
}

}  // namespace

namespace {

// The answer observer (the access log) hears of a handshake's 101 as of any
// answer: its status, path, route, size and the time the server took.
TEST(WebSocketServed, TheObserverHearsOfThe101) {
  Served served;
  Client c(served.port());
  c.send(handshake("/ws?room=1", "Sec-WebSocket-Protocol: chat\r\n"));
  const std::string head = c.head();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  Client refused(served.port());
  refused.send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(refused.head().starts_with("HTTP/1.1 426 "));
  ASSERT_TRUE(eventually([&] { return served.seen().answers_now().size() == 2; }));
  // In order: the 101 was reported before its bytes went to the socket.
  const auto answers = served.seen().answers_now();
  EXPECT_EQ(answers[0], "101 GET /ws /ws " + std::to_string(head.size()));
  EXPECT_TRUE(answers[1].starts_with("426 GET /ws /ws ")) << answers[1];
  std::lock_guard lock(served.seen().mutex);
  EXPECT_GT(served.seen().answer_times[0].count(), 0);
}

// A server that drains refuses new upgrades at once, on a connection it
// kept and on one that came in the grace, with a 503 a load balancer
// retries elsewhere; the WebSocket already open hears 1001. The route's
// open ran for the open one only.
TEST(WebSocketServed, UpgradesDuringADrainAreRefusedWith503) {
  Served served({}, 5000);
  Client open(served.port());
  open.send(handshake("/ws") + frame(Opcode::text, "x"));
  ASSERT_TRUE(open.head().starts_with("HTTP/1.1 101 "));
  EXPECT_EQ(open.events(1), (std::vector<std::string>{"text:x"}));
  Client kept(served.port());
  kept.send("HEAD /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.head().starts_with("HTTP/1.1 200 "));

  served.stop();
  EXPECT_EQ(open.events(2).back(), "close:1001:server going away");
  Client late(served.port());
  for (Client* c : {&kept, &late}) {
    SCOPED_TRACE(c == &kept ? "a kept connection" : "a connection in the grace");
    ASSERT_TRUE(c->connected());
    c->send(handshake("/ws"));
    const std::string head = c->head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
    EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    EXPECT_NE(c->rest_until_end().find("shutting down"), std::string::npos)
        << "the body says why; the connection closes after it";
  }
  open.send(frame(Opcode::close, lirn::websocket::close_payload(1001, "")));
  EXPECT_TRUE(open.closed_by_server());
  std::lock_guard lock(served.seen().mutex);
  EXPECT_EQ(served.seen().senders.size(), 1u) << "open ran for a refused upgrade";
}

// After the server's own close frame no other may follow (§5.5.1), even
// when the client answers with a frame that breaks the protocol.
TEST(WebSocketServed, NothingFollowsTheServersCloseFrame) {
  Served served;
  Client c(served.port());
  c.send(handshake("/ws") + frame(Opcode::text, "close me"));
  c.head();
  EXPECT_EQ(c.events(1), (std::vector<std::string>{"close:4001:as asked"}));
  c.send(std::string("\x81\x02hi", 4));  // unmasked: the reader fails on it
  EXPECT_EQ(c.rest_until_end(), "") << "bytes after the close frame";
}

// A connection idle for idle_timeout_secs hears a ping from the server.
TEST(WebSocketServed, AnIdleConnectionIsPinged) {
  lirn::ServerSettings settings;
  settings.idle_timeout_secs = 1;
  Served served(settings);
  Client c(served.port());
  c.send(handshake("/ws"));
  c.head();
  EXPECT_EQ(c.events(1), (std::vector<std::string>{"ping:"}));
}

}  // namespace

namespace {

// Published from a thread of the test's own, on a server of two loops: every
// subscriber gets the message once, others none, and one that left no more.
TEST(WebSocketServed, PublishReachesTheSubscribersOfEveryLoop) {
  lirn::ServerSettings settings;
  settings.threads = 2;
  Served served(settings);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(served.port()));
    clients.back()->send(handshake("/ws") + (i < 5 ? frame(Opcode::text, "join news") : ""));
    clients.back()->head();
  }
  std::vector<std::vector<std::string>> expect(6);
  for (int i = 0; i < 5; ++i) {
    expect[i].push_back("text:joined");
    EXPECT_EQ(clients[i]->events(1), expect[i]) << i;
  }
  EXPECT_EQ(served.app().publish("news", "extra!"), 5u);
  EXPECT_EQ(served.app().publish("sports", "nobody listens"), 0u);
  for (int i = 0; i < 5; ++i) {
    expect[i].push_back("text:extra!");
    EXPECT_EQ(clients[i]->events(2), expect[i]) << i;
  }
  clients[0]->send(frame(Opcode::text, "leave news"));
  expect[0].push_back("text:left");
  EXPECT_EQ(clients[0]->events(3), expect[0]);
  EXPECT_EQ(served.app().publish("news", "\x01\x02", true), 4u);
  for (int i = 1; i < 5; ++i) {
    expect[i].push_back("binary:\x01\x02");
    EXPECT_EQ(clients[i]->events(3), expect[i]) << i;
  }
  // The ones not subscribed got nothing: their next event is their echo.
  for (int i : {0, 5}) {
    clients[i]->send(frame(Opcode::text, "ping-pong"));
    expect[i].push_back("text:ping-pong");
    EXPECT_EQ(clients[i]->events(expect[i].size()), expect[i]) << i;
  }
  // A subscriber that goes leaves its topics.
  clients[1].reset();
  EXPECT_TRUE(eventually([&] { return served.app().publish("news", "after") == 3u; }));
}

}  // namespace
