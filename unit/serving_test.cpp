// Serving with ServerSettings: refused settings, several event loops on one
// port, and stop() draining what is in flight, from another thread or from
// a signal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lirn/io/event_loop.h"
#include "lirn/lirn.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace served_support;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads until `count` answers (framed by Content-Length) have arrived, or
// the connection ends, or 5 s pass.
std::string read_answers(int fd, int count) {
  std::string got;
  char buffer[4096];
  const auto complete = [&] {
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
      const std::size_t head_end = got.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return false;
      const std::size_t length_at = got.find("Content-Length: ", at);
      if (length_at == std::string::npos || length_at > head_end) return false;
      const std::size_t length = std::stoul(got.substr(length_at + 16));
      if (got.size() < head_end + 4 + length) return false;
      at = head_end + 4 + length;
    }
    return true;
  };
  while (!complete()) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

bool closed_by_server(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// An application served on a thread of the test, on a free port.
class Served : public testing::Test {
 protected:
  void SetUp() override {
    app_.get("/thread", [](Context& ctx) {
      return ctx.text(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    });
    app_.get("/slow", [](Context& ctx) {
      std::this_thread::sleep_for(300ms);
      return ctx.text("slow");
    });
    app_.get("/users/:id",
             [](Context& ctx) { return ctx.text(std::string(ctx.params.value_or("id", ""))); });
    app_.post("/echo", [](Context& ctx) { return ctx.text(ctx.body); });
    app_.get("/peer", [](Context& ctx) {
      return ctx.text(ctx.peer_address + "|" + ctx.client_address(true));
    });
    // Holds its loop until the test releases it (10 s at most).
    app_.get("/block", [this](Context& ctx) {
      blocked_.fetch_add(1);
      const auto deadline = Clock::now() + 10s;
      while (!released_.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      return ctx.text("released");
    });
  }

  void serve(ServerSettings settings) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    server_ = std::thread([this, settings] {
      app_.listen(lirn::served_support::on_build_backend(settings));
      returned_ = true;
    });
    port_ = bound_port_of(app_, &returned_);
    ASSERT_GT(port_, 0);
  }

  // Stops the application and waits (bounded) for listen() to return.
  Clock::duration stop_and_wait() {
    const auto begin = Clock::now();
    app_.stop();
    const auto deadline = begin + 15s;
    while (!returned_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return Clock::now() - begin;
  }

  void TearDown() override {
    released_ = true;
    // The clients go first: in its drain grace the server would keep their
    // connections open until the grace ends.
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
    if (server_.joinable()) {
      if (!returned_) stop_and_wait();
      server_.join();
    }
  }

  int client() {
    const int fd = connect_to(port_);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // Closes a client's connection, so that the server need not wait for it
  // (a connection it closed after answering "close" lingers until then).
  void hang_up(int fd) {
    std::erase(fds_, fd);
    ::close(fd);
  }

  // The body of the answer to `target` on the connection `fd`.
  std::string body_of(int fd, const std::string& target) {
    if (!send_text(fd, get(target))) return "";
    const std::string got = read_answers(fd, 1);
    const std::size_t body = got.find("\r\n\r\n");
    return body == std::string::npos ? "" : got.substr(body + 4);
  }

  // Opens connections until `loops` different loops serve at least one of
  // them (a bounded number of tries); the connections by the thread that
  // serves them.
  std::map<std::string, std::vector<int>> connections_on(std::size_t loops) {
    std::map<std::string, std::vector<int>> by_loop;
    for (int i = 0; i < 128 && by_loop.size() < loops; ++i) {
      const int fd = client();
      if (fd < 0) break;
      by_loop[body_of(fd, "/thread")].push_back(fd);
    }
    return by_loop;
  }

  // Waits (bounded) until `count` /block handlers are running.
  bool wait_blocked(int count) {
    const auto deadline = Clock::now() + 5s;
    while (blocked_.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return blocked_.load() == count;
  }

  Lirn app_;
  std::thread server_;
  std::atomic<int> blocked_{0};
  std::atomic<bool> released_{false};
  std::atomic<bool> returned_{false};
  int port_ = 0;
  std::vector<int> fds_;
};

TEST(ServerSettingsCheck, InvalidSettingsAreRefusedAndNothingIsServed) {
  struct Case {
    void (*change)(ServerSettings&);
    const char* line;
  };
  const Case cases[] = {
      {[](ServerSettings& s) { s.threads = 0; },
       "[lirn] Invalid setting threads: 0 (1 to 256); nothing is served\n"},
      {[](ServerSettings& s) { s.port = 70000; },
       "[lirn] Invalid setting port: 70000 (0 to 65535; 0 chooses a free port); nothing is served\n"},
      {[](ServerSettings& s) { s.max_connections = 0; },
       "[lirn] Invalid setting max_connections: 0 (at least 1); nothing is served\n"},
      {[](ServerSettings& s) { s.backlog = -1; },
       "[lirn] Invalid setting backlog: -1 (at least 1); nothing is served\n"},
      {[](ServerSettings& s) { s.request_timeout_secs = 0; },
       "[lirn] Invalid setting request_timeout_secs: 0 (at least 1); nothing is served\n"},
      {[](ServerSettings& s) { s.max_body = 0; },
       "[lirn] Invalid setting max_body: 0 (at least 1 byte); nothing is served\n"},
      {[](ServerSettings& s) { s.drain_timeout_secs = -2; },
       "[lirn] Invalid setting drain_timeout_secs: -2 (0 or more); nothing is served\n"},
      {[](ServerSettings& s) { s.reply_timeout_secs = 0; },
       "[lirn] Invalid setting reply_timeout_secs: 0 (at least 1); nothing is served\n"},
      {[](ServerSettings& s) { s.stream_buffer_bytes = 0; },
       "[lirn] Invalid setting stream_buffer_bytes: 0 (at least 1 byte); nothing is served\n"},
      {[](ServerSettings& s) { s.drain_grace_ms = -1; },
       "[lirn] Invalid setting drain_grace_ms: -1 (0 or more); nothing is served\n"},
      {[](ServerSettings& s) { s.host = "example.com"; },
       "[lirn] Invalid setting host: example.com (an IPv4 or IPv6 address, \"localhost\", or empty for "
       "every interface); nothing is served\n"},
  };
  for (const Case& c : cases) {
    Lirn app;
    ServerSettings settings;
    settings.port = 0;
    c.change(settings);
    testing::internal::CaptureStderr();
    app.listen(settings);  // returns at once: nothing is served
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

// listen_picoev_with_config() serves what its config says, down to each
// connection: the address, the header-line limit, the body limit and the
// figures of the Keep-Alive line.
TEST(ServedFromConfig, EveryValueOfTheConfigReachesTheConnections) {
  Lirn app;
  app.post("/echo", [](Context& ctx) { return ctx.text(ctx.body); });
  PicoevConfig config;
  config.host = "127.0.0.1";
  config.family = AddressFamily::ipv4;
  config.port = 0;
  config.max_headers = 3;
  config.max_body = 16;
  config.keepalive_timeout = 7;
  config.keepalive_max = 9;
  std::atomic<bool> returned{false};
  testing::internal::CaptureStderr();  // "Too many headers!"
  std::thread server([&] {
    app.listen_picoev_with_config(config);
    returned = true;
  });
  const auto started = Clock::now() + 5s;
  while (app.bound_port() == 0 && !returned && Clock::now() < started) {
    std::this_thread::sleep_for(1ms);
  }
  const int port = app.bound_port();

  struct Case {
    const char* what;
    std::string request;
    std::string starts;    // the answer's first bytes
    std::string contains;  // and somewhere in it
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  const Case cases[] = {
      {"a body at the limit", post + "Content-Length: 16\r\n\r\n0123456789abcdef",
       "HTTP/1.1 200 OK\r\n", "Keep-Alive: timeout=7, max=9\r\n"},
      {"a body past the limit", post + "Content-Length: 17\r\n\r\n0123456789abcdefg",
       "HTTP/1.1 413 ", ""},
      {"header lines at the limit", post + "Content-Length: 1\r\nX-A: a\r\n\r\nx", "HTTP/1.1 431 ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(port, 0);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, c.request));
    const std::string got = read_answers(fd, 1);
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.starts)) << got;
    EXPECT_NE(got.find(c.contains), std::string::npos) << got;
  }
  app.stop();
  server.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many headers!\n");
}

// Four loops serve one port; every request is answered, by loops on
// different threads, each with route caches of its own.
TEST_F(Served, SeveralLoopsServeOnePort) {
  ServerSettings settings;
  settings.threads = 4;
  settings.drain_grace_ms = 0;  // no grace: idle connections close at once
  serve(settings);
  std::set<std::string> threads;
  for (int i = 0; i < 64; ++i) {
    const int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, get("/thread") + get("/users/" + std::to_string(i))));
    const std::string got = read_answers(fd, 2);
    ASSERT_TRUE(got.ends_with("\r\n\r\n" + std::to_string(i))) << got;
    const std::size_t body = got.find("\r\n\r\n") + 4;
    threads.insert(got.substr(body, got.find("HTTP/1.1", body) - body));
  }
  EXPECT_GT(threads.size(), 1u) << "new connections are spread over the loops";
  EXPECT_LT(stop_and_wait(), 2s);
}

// Clients on eight threads at once, each on a kept connection, against four
// loops: routed requests with parameters (each loop's route cache), bodies,
// prefix middleware and the not-found answer. Every answer is the right one.
TEST_F(Served, ConcurrentClientsOnFourLoops) {
  app_.use("/users", [](Context& ctx, Next next) {
    Response resp = next(ctx);
    ctx.headers.set("X-Prefix", "users");
    return resp;
  });
  ServerSettings settings;
  settings.threads = 4;
  serve(settings);
  constexpr int kClients = 8;
  constexpr int kRounds = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = connect_to(port_);
      if (fd < 0) {
        wrong.fetch_add(1);
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = std::to_string(c * 1000 + i);
        const std::string body = "body-" + id;
        const std::string post =
            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        if (!send_text(fd, get("/users/" + id) + post + get("/nope/" + id))) {
          wrong.fetch_add(1);
          break;
        }
        // Three answers: the user, the echo, the not-found.
        const std::string got = read_answers(fd, 3);
        const std::size_t echo = got.find("HTTP/1.1", 1);
        const std::size_t nope = echo == std::string::npos ? echo : got.find("HTTP/1.1", echo + 1);
        if (nope == std::string::npos || !got.substr(0, echo).ends_with("\r\n\r\n" + id) ||
            got.substr(0, echo).find("X-Prefix: users\r\n") == std::string::npos ||
            !got.substr(echo, nope - echo).ends_with("\r\n\r\n" + body) ||
            !got.substr(nope).starts_with("HTTP/1.1 404 Not Found\r\n")) {
          wrong.fetch_add(1);
          break;
        }
      }
      ::close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0) << "clients that got a wrong or missing answer";
  EXPECT_LT(stop_and_wait(), 3s);
}

// A handler that blocks holds up only the clients of its own loop: the
// other loops answer meanwhile, and a request on the blocked loop waits for
// it.
TEST_F(Served, BlockedHandlerDelaysOnlyItsOwnLoop) {
  ServerSettings settings;
  settings.threads = 4;
  serve(settings);
  // Two connections on one loop, and one on another.
  int blocker = -1;
  int same_loop = -1;
  int other_loop = -1;
  std::map<std::string, int> first_on_loop;
  for (int i = 0; i < 128 && (same_loop < 0 || other_loop < 0); ++i) {
    const int fd = client();
    ASSERT_GE(fd, 0);
    const auto [seen, is_new] = first_on_loop.emplace(body_of(fd, "/thread"), fd);
    if (is_new && first_on_loop.size() == 2) other_loop = fd;
    if (!is_new && same_loop < 0 && seen->second != other_loop) {
      blocker = seen->second;
      same_loop = fd;
    }
  }
  ASSERT_GE(same_loop, 0) << "no two connections on one loop";
  ASSERT_GE(other_loop, 0) << "connections were not spread over the loops";

  ASSERT_TRUE(send_text(blocker, get("/block")));
  ASSERT_TRUE(wait_blocked(1));
  ASSERT_TRUE(send_text(same_loop, get("/users/8")));
  EXPECT_EQ(body_of(other_loop, "/users/7"), "7") << "another loop answers while one is blocked";
  timeval short_wait{0, 200000};
  ::setsockopt(same_loop, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
  char c;
  EXPECT_LT(::recv(same_loop, &c, 1, MSG_PEEK), 0) << "the blocked loop answered another client";
  EXPECT_FALSE(released_.load());
  released_ = true;
  EXPECT_TRUE(read_answers(blocker, 1).ends_with("\r\n\r\nreleased"));
  timeval long_wait{5, 0};
  ::setsockopt(same_loop, SOL_SOCKET, SO_RCVTIMEO, &long_wait, sizeof long_wait);
  EXPECT_TRUE(read_answers(same_loop, 1).ends_with("\r\n\r\n8"))
      << "answered once its loop is free";
}

// stop() from several threads at once, while a handler runs on every one
// of four loops: each answer goes out whole, every loop drains and
// listen() returns.
TEST_F(Served, StopFromSeveralThreadsDrainsEveryLoop) {
  ServerSettings settings;
  settings.threads = 4;
  settings.drain_grace_ms = 0;  // no grace: idle connections close at once
  serve(settings);
  const std::map<std::string, std::vector<int>> by_loop = connections_on(4);
  ASSERT_EQ(by_loop.size(), 4u) << "connections were not spread over the four loops";
  std::vector<int> busy;
  std::vector<int> idle;
  for (const auto& [loop, fds] : by_loop) {
    busy.push_back(fds[0]);
    ASSERT_TRUE(send_text(fds[0], get("/block")));
    if (fds.size() > 1) idle.push_back(fds[1]);
  }
  ASSERT_TRUE(wait_blocked(4));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([this] { app_.stop(); });
  for (std::thread& t : stoppers) t.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned_) << "listen() returned with handlers still running";
  released_ = true;
  for (const int fd : busy) {
    EXPECT_TRUE(read_answers(fd, 1).ends_with("\r\n\r\nreleased"));
    EXPECT_TRUE(closed_by_server(fd));
  }
  for (const int fd : idle) EXPECT_TRUE(closed_by_server(fd));
  const auto deadline = Clock::now() + 5s;
  while (!returned_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned_);
}

// A connection the system has completed but the loop not yet taken when
// the drain starts (its loop was busy) is taken and answered, saying
// "Connection: close", rather than reset with the listening socket.
TEST_F(Served, ConnectionWaitingToBeAcceptedIsAnsweredByTheDrain) {
  serve(ServerSettings{});
  const int blocker = client();
  ASSERT_GE(blocker, 0);
  ASSERT_TRUE(send_text(blocker, get("/block")));
  ASSERT_TRUE(wait_blocked(1));
  // The loop is in the handler: this one waits in the listen queue.
  const int waiting = client();
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(send_text(waiting, get("/users/9")));
  app_.stop();
  released_ = true;
  EXPECT_TRUE(read_answers(blocker, 1).ends_with("\r\n\r\nreleased"));
  const std::string answer = read_answers(waiting, 1);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n9")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(closed_by_server(waiting));
  hang_up(waiting);
  hang_up(blocker);
}

// A request that reaches a kept connection while its loop is busy, just
// before the drain starts, is read and answered (saying "Connection:
// close") rather than closed unread, which would reset it.
TEST_F(Served, RequestArrivingOnAKeptConnectionBeforeTheDrainIsAnswered) {
  serve(ServerSettings{});
  const int kept = client();
  ASSERT_GE(kept, 0);
  ASSERT_EQ(body_of(kept, "/users/4"), "4");
  const int blocker = client();
  ASSERT_GE(blocker, 0);
  ASSERT_TRUE(send_text(blocker, get("/block")));
  ASSERT_TRUE(wait_blocked(1));
  ASSERT_TRUE(send_text(kept, get("/users/5")));  // the loop does not see it yet
  app_.stop();
  released_ = true;
  EXPECT_TRUE(read_answers(blocker, 1).ends_with("\r\n\r\nreleased"));
  const std::string answer = read_answers(kept, 1);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n5")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(closed_by_server(kept));
  hang_up(kept);
  hang_up(blocker);
}

// An answer written after stop(), in the same round of the loop as the
// handler that was running when it came, says "Connection: close" too: the
// loop has not begun its drain yet, but the answers know of it.
TEST_F(Served, AnswersAfterStopSayCloseBeforeTheLoopNoticesIt) {
  serve(ServerSettings{});
  const int fd = client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, get("/block") + get("/users/2")));
  ASSERT_TRUE(wait_blocked(1));
  app_.stop();
  released_ = true;
  const std::string answers = read_answers(fd, 2);
  const std::size_t second = answers.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_TRUE(answers.substr(0, second).ends_with("\r\n\r\nreleased")) << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\n2")) << answers;
  EXPECT_NE(answers.find("\r\nConnection: close\r\n", second), std::string::npos) << answers;
  EXPECT_TRUE(closed_by_server(fd));
  hang_up(fd);
}

// Two servers (two processes, in a rolling restart) share one port with
// reuse_port: both are served, and when one stops the other serves alone.
TEST(ServedSharingAPort, TwoServersShareOnePortAndOneStopsAlone) {
  Lirn first;
  Lirn second;
  first.get("/who", [](Context& ctx) { return ctx.text("first"); });
  second.get("/who", [](Context& ctx) { return ctx.text("second"); });
  ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  settings.reuse_port = true;
  const auto wait_bound = [](const Lirn& app) {
    const auto deadline = Clock::now() + 5s;
    while (app.bound_port() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return app.bound_port();
  };
  std::thread first_serving(
      [&] { first.listen(lirn::served_support::on_build_backend(settings)); });
  const int port = wait_bound(first);
  std::thread second_serving;
  if (port > 0) {
    settings.port = port;
    second_serving = std::thread(
        [&, settings] { second.listen(lirn::served_support::on_build_backend(settings)); });
  }
  const auto who = [port] {
    const int fd = connect_to(port);
    const std::string got = fd >= 0 && send_text(fd, get("/who")) ? read_answers(fd, 1) : "";
    if (fd >= 0) ::close(fd);
    const std::size_t body = got.find("\r\n\r\n");
    return body == std::string::npos ? got : got.substr(body + 4);
  };
  std::set<std::string> answered_by;
  if (port > 0 && wait_bound(second) == port) {
    for (int i = 0; i < 64 && answered_by.size() < 2; ++i) answered_by.insert(who());
  }
  EXPECT_EQ(answered_by, (std::set<std::string>{"first", "second"}));
  first.stop();
  first_serving.join();
  for (int i = 0; i < 16 && port > 0; ++i) EXPECT_EQ(who(), "second") << "connection " << i;
  second.stop();
  if (second_serving.joinable()) second_serving.join();
}

// stop(): the listening socket closes at once, an idle connection closes,
// a handler running then finishes and its answer goes out whole, a request
// whose body is still arriving is read to its end and answered saying
// "Connection: close", and listen() returns.
TEST_F(Served, StopDrainsWhatIsInFlight) {
  ServerSettings settings;
  settings.threads = 2;
  settings.drain_grace_ms = 0;  // no grace: the listening socket and idle connections close at once
  serve(settings);
  const int idle = client();
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(send_text(idle, get("/users/1")));
  ASSERT_TRUE(read_answers(idle, 1).ends_with("\r\n\r\n1"));
  const int slow = client();
  const int arriving = client();
  ASSERT_GE(slow, 0);
  ASSERT_GE(arriving, 0);
  ASSERT_TRUE(
      send_text(arriving, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(send_text(slow, get("/slow")));
  std::this_thread::sleep_for(100ms);  // the slow handler is running

  const auto begin = Clock::now();
  app_.stop();
  EXPECT_TRUE(read_answers(slow, 1).ends_with("\r\n\r\nslow"));
  EXPECT_TRUE(closed_by_server(slow));
  EXPECT_TRUE(closed_by_server(idle));
  EXPECT_LT(connect_to(port_), 0) << "the listening socket is closed";
  ASSERT_TRUE(send_text(arriving, "defghij"));
  const std::string answer = read_answers(arriving, 1);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nabcdefghij")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(closed_by_server(arriving));
  const auto deadline = Clock::now() + 5s;
  while (!returned_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned_);
  // Answers written, and the closes after them lingering (at most 2 s) so
  // that unread bytes of a client do not turn them into resets.
  EXPECT_LT(Clock::now() - begin, 4s);
}

// Pipelined requests already read when the drain starts are all answered;
// only the last says "Connection: close".
TEST_F(Served, PipelinedRequestsReadBeforeTheDrainAreAllAnswered) {
  serve(ServerSettings{});
  const int fd = client();
  ASSERT_GE(fd, 0);
  // A request whose end arrives after the drain has started, with two more
  // behind it in the same packet.
  ASSERT_TRUE(send_text(fd, "GET /users/4 HTTP/1.1\r\nHost: t\r\n"));
  std::this_thread::sleep_for(50ms);
  app_.stop();
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(send_text(fd, "\r\n" + get("/users/5") + get("/users/6")));
  const std::string answers = read_answers(fd, 3);
  const std::size_t second = answers.find("HTTP/1.1", 1);
  const std::size_t third =
      second == std::string::npos ? second : answers.find("HTTP/1.1", second + 1);
  ASSERT_NE(third, std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\n6")) << answers;
  EXPECT_EQ(answers.find("Connection: close"), answers.find("Connection: close", third))
      << "only the last answer says close: " << answers;
  EXPECT_NE(answers.find("Connection: close", third), std::string::npos) << answers;
  EXPECT_TRUE(closed_by_server(fd));
}

// A connection still busy when the drain time is up is closed, and listen()
// returns within that time.
TEST_F(Served, DrainIsBoundedByItsTime) {
  ServerSettings settings;
  settings.drain_timeout_secs = 1;
  settings.drain_grace_ms = 0;
  serve(settings);
  const int stuck = client();
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(send_text(stuck, "GET /users/3 HTTP/1.1\r\nHost: t\r\n"));  // never finished
  std::this_thread::sleep_for(50ms);
  const Clock::duration took = stop_and_wait();
  EXPECT_TRUE(returned_);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(closed_by_server(stuck));
}

// A drain time shorter than the grace (here the default grace of 6 s) is
// served, not refused: the grace ends with the drain time.
TEST_F(Served, DrainTimeShorterThanTheGraceEndsIt) {
  ServerSettings settings;
  settings.drain_timeout_secs = 1;
  serve(settings);
  const int idle = client();
  ASSERT_GE(idle, 0);
  ASSERT_EQ(body_of(idle, "/users/4"), "4");  // open and kept, sending nothing more
  const Clock::duration took = stop_and_wait();
  EXPECT_TRUE(returned_);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(closed_by_server(idle));
}

// With stop_on_signals, SIGTERM is a stop(); the previous handler is back
// once listen() has returned.
TEST_F(Served, SigtermStopsWhenAskedTo) {
  struct sigaction previous {};
  ::sigaction(SIGTERM, nullptr, &previous);
  ServerSettings settings;
  settings.stop_on_signals = true;
  settings.drain_grace_ms = 0;  // no grace: idle connections close at once
  serve(settings);
  const int fd = client();
  ASSERT_GE(fd, 0);
  ::kill(::getpid(), SIGTERM);
  const auto deadline = Clock::now() + 5s;
  while (!returned_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned_);
  EXPECT_TRUE(closed_by_server(fd));
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, previous.sa_handler);
}

// listen(settings)'s drain grace (6 s by default): a kept connection idle
// at stop() whose next request comes 100 ms later, one accepted before
// stop() whose first request comes 30 ms into the drain, and one opened in
// the grace are all answered whole, saying "Connection: close", and closed
// after it; a health route sees draining() and answers 503. Once the
// clients have gone, listen() returns, long before the grace would end.
TEST_F(Served, TheGraceAnswersEveryRequestSayingClose) {
  app_.get("/health", [this](Context& ctx) {
    if (app_.draining()) {
      ctx.status(503);
      return ctx.text("draining");
    }
    return ctx.text("OK");
  });
  ServerSettings settings;
  settings.threads = 2;
  serve(settings);
  EXPECT_FALSE(app_.draining());
  const int kept = client();
  const int fresh = client();
  ASSERT_GE(kept, 0);
  ASSERT_GE(fresh, 0);
  ASSERT_EQ(body_of(kept, "/health"), "OK");
  std::this_thread::sleep_for(20ms);  // `fresh` has been accepted
  const auto stopped = Clock::now();
  app_.stop();
  EXPECT_TRUE(app_.draining());
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(send_text(fresh, get("/users/30")));
  std::this_thread::sleep_for(70ms);
  ASSERT_TRUE(send_text(kept, get("/users/100")));
  const int late = connect_to(port_);
  ASSERT_GE(late, 0) << "the listening socket closed in the grace";
  ASSERT_TRUE(send_text(late, get("/health")));
  struct Expected {
    int fd;
    const char* status;
    const char* body;
  };
  for (const Expected& e :
       {Expected{fresh, "HTTP/1.1 200 ", "30"}, Expected{kept, "HTTP/1.1 200 ", "100"},
        Expected{late, "HTTP/1.1 503 ", "draining"}}) {
    const std::string answer = read_answers(e.fd, 1);
    EXPECT_TRUE(answer.starts_with(e.status)) << answer;
    EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + e.body)) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(closed_by_server(e.fd));
  }
  hang_up(kept);
  hang_up(fresh);
  ::close(late);
  const auto deadline = Clock::now() + 5s;
  while (!returned_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned_);
  EXPECT_LT(Clock::now() - stopped, 3s) << "the drain waited for the grace with nothing open";
  EXPECT_FALSE(app_.draining()) << "still draining after listen() returned";
}

// A kept connection that sends nothing in the grace is closed when it ends,
// and listen() returns then, within drain_timeout_secs.
TEST_F(Served, SilentConnectionIsClosedWhenTheGraceEnds) {
  ServerSettings settings;
  settings.drain_grace_ms = 700;
  settings.drain_timeout_secs = 1;
  serve(settings);
  const int silent = client();
  ASSERT_GE(silent, 0);
  ASSERT_EQ(body_of(silent, "/users/1"), "1");
  const auto stopped = Clock::now();
  app_.stop();
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_GE(Clock::now() - stopped, 650ms) << "closed before the grace ended";
  const auto deadline = Clock::now() + 5s;
  while (!returned_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned_);
  EXPECT_LT(Clock::now() - stopped, 1500ms);
}

// With nothing open, stop() ends the drain at once, whatever the grace.
TEST_F(Served, StopWithNothingOpenReturnsAtOnce) {
  ServerSettings settings;
  settings.threads = 2;
  serve(settings);
  const int once = client();
  ASSERT_GE(once, 0);
  ASSERT_EQ(body_of(once, "/users/1"), "1");
  hang_up(once);
  std::this_thread::sleep_for(20ms);  // the server has seen the close
  EXPECT_LT(stop_and_wait(), 1s);
  EXPECT_TRUE(returned_);
  EXPECT_LT(connect_to(port_), 0) << "the listening socket is open after the drain";
}

// listen_picoev_with_config() (and so listen(":port")) drains without a
// grace: an idle connection is closed at stop() and listen returns at once.
TEST(ServedFromConfig, StopClosesIdleConnectionsAtOnce) {
  Lirn app;
  app.get("/a", [](Context& ctx) { return ctx.text("a"); });
  PicoevConfig config;
  config.host = "127.0.0.1";
  config.family = AddressFamily::ipv4;
  config.port = 0;
  std::atomic<bool> returned{false};
  std::thread server([&] {
    app.listen_picoev_with_config(config);
    returned = true;
  });
  const auto started = Clock::now() + 5s;
  while (app.bound_port() == 0 && !returned && Clock::now() < started) {
    std::this_thread::sleep_for(1ms);
  }
  const int fd = connect_to(app.bound_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, get("/a")));
  EXPECT_TRUE(read_answers(fd, 1).ends_with("\r\n\r\na"));
  const auto stopped = Clock::now();
  app.stop();
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
  server.join();
  EXPECT_LT(Clock::now() - stopped, 1s);
}

// The peer's address reaches the handler; X-Forwarded-For only when the
// application trusts it, and then its last address.
TEST_F(Served, PeerAddressAndForwardedFor) {
  serve(ServerSettings{});
  const int fd = client();
  // The second: a proxy appended its line after the one its client sent.
  ASSERT_TRUE(send_text(
      fd, get("/peer") + get("/peer", "X-Forwarded-For: 203.0.113.7, 198.51.100.2\r\n") +
              get("/peer", "X-Forwarded-For: 203.0.113.66\r\nx-forwarded-for: 198.51.100.3\r\n")));
  const std::string answers = read_answers(fd, 3);
  EXPECT_NE(answers.find("\r\n\r\n127.0.0.1|127.0.0.1HTTP/1.1"), std::string::npos) << answers;
  EXPECT_NE(answers.find("\r\n\r\n127.0.0.1|198.51.100.2HTTP/1.1"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\n127.0.0.1|198.51.100.3")) << answers;
}

// Served by listen(settings), a request that fails without an error
// handler gets a 500 that keeps the headers its middleware set before the
// throw, on every loop.
TEST_F(Served, AFailuresAnswerKeepsTheHeadersSetBeforeTheThrow) {
  app_.use([](Context& ctx, Next next) {
    ctx.headers.set("X-Request-Id", "r-" + ctx.path.substr(1));
    return next(ctx);
  });
  app_.get("/boom", [](Context&) -> Response { throw std::runtime_error("boom"); });
  ServerSettings settings;
  settings.threads = 2;
  settings.date_header = false;  // the head compared whole, line by line
  serve(settings);
  const auto by_loop = connections_on(2);
  ASSERT_EQ(by_loop.size(), 2u);
  testing::internal::CaptureStderr();
  for (const auto& [loop, fds] : by_loop) {
    ASSERT_TRUE(send_text(fds.front(), get("/boom")));
    const std::string got = read_answers(fds.front(), 1);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\nX-Request-Id: r-boom\r\n"))
        << got;
    EXPECT_TRUE(got.ends_with("\r\nContent-Length: 0\r\n\r\n")) << got;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lirn] GET /boom: the route /boom threw: boom; answered 500\n"
            "[lirn] GET /boom: the route /boom threw: boom; answered 500\n");
}

// An error handler that throws in turn: the fixed 500 and a line, and the
// loop serves on, the same connection included.
TEST_F(Served, AnErrorHandlerThatThrowsLeavesTheLoopServing) {
  app_.get("/boom", [](Context&) -> Response { throw std::runtime_error("boom"); });
  app_.on_error([](Context&, std::exception_ptr) -> Response { throw std::logic_error("again"); });
  ServerSettings settings;
  settings.date_header = false;  // the fixed 500 compared whole
  serve(settings);
  const int fd = client();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(send_text(fd, get("/boom") + get("/users/5")));
  const std::string got = read_answers(fd, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lirn] GET /boom: the error handler threw: again while answering what the route "
            "/boom threw: boom; answered 500\n");
  EXPECT_TRUE(
      got.starts_with("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
                      "HTTP/1.1 200 OK\r\n"))
      << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n5")) << got;
  EXPECT_EQ(body_of(client(), "/users/6"), "6");
}

// Registering while serving is refused: the loops read the routers
// without a lock.
TEST_F(Served, RegisteringWhileServingIsRefused) {
  serve(ServerSettings{});
  testing::internal::CaptureStderr();
  app_.get("/late", [](Context& ctx) { return ctx.text("late"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lirn] Route GET /late registered while serving: refused; register every route before "
            "listen()\n");
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/late")));
  EXPECT_EQ(read_answers(fd, 1).find("late"), std::string::npos);
}

// max_connections counts the process's connections, whatever loop the
// system hands them to: on three loops with a limit of 3, every newcomer
// beyond it is served in place of an idle one of its loop (or, when its
// loop has none idle, shed: loops do not close each other's connections),
// and exactly three stay open.
TEST_F(Served, MaxConnectionsHoldsExactlyThatManyOverSeveralLoops) {
  ServerSettings settings;
  settings.threads = 3;
  settings.max_connections = 3;
  serve(settings);
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) {
    const int fd = client();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // Answered, or closed unanswered when shed.
    ASSERT_TRUE(send_text(fd, get("/users/" + std::to_string(i))));
    read_answers(fd, 1);
    std::this_thread::sleep_for(2ms);
  }
  int open = 0;
  for (const int fd : fds) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // An open idle connection has nothing to read; a closed one reads its end.
    if (::poll(&p, 1, 100) == 0) ++open;
  }
  EXPECT_EQ(open, 3);
}

// listen(ServerSettings): while readers that take nothing hold the
// answers' total, a newcomer is answered within a few seconds, their
// connections closed to make room for it (a second without progress
// marks them).
TEST_F(Served, StalledReadersDoNotKeepNewcomersWaiting) {
  constexpr std::size_t kBig = std::size_t{1} << 20;
  app_.get("/big", [](Context& ctx) { return ctx.text(std::string(kBig, 'b')); });
  ServerSettings settings;
  settings.max_answers_total = std::int64_t{1} << 20;
  serve(settings);
  std::string batch;
  for (int i = 0; i < 4; ++i) batch += get("/big");
  std::vector<int> slow;
  for (int i = 0; i < 6; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(send_text(fd, batch));
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(1500ms);
  const int fd = client();
  ASSERT_GE(fd, 0);
  const auto begin = Clock::now();
  EXPECT_EQ(body_of(fd, "/users/7"), "7");
  // Within the stall time and a tick (the readers answered last may not
  // have stalled a second yet), not after the send time-out.
  EXPECT_LT(Clock::now() - begin, 3s);
  // The slow readers' connections were closed: each reads its end, or a reset.
  int ended = 0;
  for (const int s : slow) {
    pollfd p{.fd = s, .events = POLLIN, .revents = 0};
    char chunk[65536];
    ssize_t n = 1;
    while (::poll(&p, 1, 100) > 0 && (n = ::recv(s, chunk, sizeof chunk, 0)) > 0) {
    }
    if (n <= 0) ++ended;
  }
  EXPECT_GE(ended, 1);
  EXPECT_EQ(body_of(fd, "/users/8"), "8");
  for (const int s : slow) hang_up(s);  // the drain need not wait for them
}

// A loop that cannot go on stops the whole server, saying which and why:
// otherwise the connections the system hands its socket would wait for
// nobody while the other loops serve on.
TEST(ServedLoopFailure, ALoopThatFailsStopsTheServer) {
  Lirn app;
  app.get("/x", [](Context& ctx) { return ctx.text("x"); });
  ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  settings.threads = 3;
  io::EventLoop::fail_first_wait_for_testing(2);  // the second loop created
  std::atomic<bool> returned{false};
  testing::internal::CaptureStderr();
  std::thread server([&] {
    app.listen(lirn::served_support::on_build_backend(settings));
    returned = true;
  });
  const auto deadline = Clock::now() + 5s;
  while (!returned && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool stopped_by_itself = returned;
  if (!stopped_by_itself) app.stop();
  server.join();
  EXPECT_TRUE(stopped_by_itself);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lirn] Loop 2 of 3 stopped: readiness wait failed: Input/output error; stopping the "
            "server\n");
}

// When the descriptor limit cannot be raised to fit max_connections, the
// console line says how many connections are served, a real number, or
// that nothing is served when the limit leaves no room beside the server's
// own descriptors. Each case runs in a child process whose hard limit is
// lowered (which cannot be undone), with stop() called before listen(), so
// that it serves nothing but says what it would.
TEST(ServedDescriptorLimit, TheLineSaysHowManyConnectionsAreServed) {
  struct Case {
    rlim_t hard_limit;
    int threads;
    const char* line;
  };
  const Case cases[] = {
      {100, 1,
       "[lirn] max_connections 5000 is more than the descriptor limit allows (100 "
       "descriptors); serving about 80\n"},
      {100, 4,
       "[lirn] max_connections 5000 is more than the descriptor limit allows (100 "
       "descriptors); serving about 68\n"},
      {30, 4,
       "[lirn] The descriptor limit (30 descriptors) leaves no room for connections "
       "beside the server's own 32; nothing is served\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(ends[1], 2);
      ::close(ends[0]);
      ::alarm(10);
      rlimit limit{c.hard_limit, c.hard_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
      Lirn app;
      ServerSettings settings;
      settings.host = "127.0.0.1";
      settings.port = 0;
      settings.threads = c.threads;
      settings.max_connections = 5000;
      app.stop();  // drains as soon as it serves
      app.listen(lirn::served_support::on_build_backend(settings));
      ::_exit(0);
    }
    ::close(ends[1]);
    std::string got;
    char buffer[512];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, c.line);
  }
}

}  // namespace
}  // namespace lirn
