// Answers given later (lirn/core/reply.h), over real sockets: request
// order on a pipelined connection, completion from another thread, a
// client that goes first, a reply dropped or completed twice, the reply
// deadline, and stop() waiting for replies still out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace served_support;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// The bodies of `count` answers framed by Content-Length (5 s at most);
// each is "<status> <body>".
std::vector<std::string> read_answers(int fd, std::size_t count) {
  std::string got;
  std::vector<std::string> answers;
  char buffer[4096];
  std::size_t at = 0;
  while (answers.size() < count) {
    const std::size_t head_end = got.find("\r\n\r\n", at);
    const std::size_t length_at = got.find("Content-Length: ", at);
    if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
      const std::size_t length = std::stoul(got.substr(length_at + 16));
      if (got.size() >= head_end + 4 + length) {
        answers.push_back(got.substr(at + 9, 3) + " " + got.substr(head_end + 4, length));
        at = head_end + 4 + length;
        continue;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return answers;
}

// An application whose /held route hands its Reply to the test.
class ServedDeferred : public testing::Test {
 protected:
  void SetUp() override {
    app_.get("/now", [](Context& ctx) { return ctx.text("now"); });
    app_.get("/held/:name", [this](Context& ctx) {
      Reply reply = ctx.defer();
      const std::lock_guard lock(mutex_);
      held_.push_back(std::move(reply));
      return Reply::later();
    });
    // Completed by another thread after 100 ms, from its own Context.
    app_.get("/later/:name", [](Context& ctx) {
      std::thread([reply = ctx.defer()]() mutable {
        std::this_thread::sleep_for(100ms);
        reply.status(201);
        reply.text("later " + std::string(reply.context().params.value_or("name", "")));
      }).detach();
      return Reply::later();
    });
  }

  void serve(ServerSettings settings = {}) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.threads = 1;
    settings.stop_on_signals = false;
    settings.drain_grace_ms = 0;
    server_ = std::thread([this, settings] {
      app_.listen(lirn::served_support::on_build_backend(settings));
      returned_ = true;
    });
    ASSERT_TRUE(eventually([this] { return app_.bound_port() != 0; }));
    port_ = app_.bound_port();
  }

  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
    {
      const std::lock_guard lock(mutex_);
      for (Reply& reply : held_) reply.text("torn down");
      held_.clear();
    }
    if (server_.joinable()) {
      app_.stop();
      server_.join();
    }
  }

  int client() {
    const int fd = connect_to(port_);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  // The oldest Reply /held handed over (waiting for it, 5 s at most).
  Reply take_held() {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + 5s;
    while (held_.empty() && Clock::now() < deadline) {
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      lock.lock();
    }
    if (held_.empty()) return Reply();
    Reply reply = std::move(held_.front());
    held_.pop_front();
    return reply;
  }

  Lirn app_;
  std::thread server_;
  std::atomic<bool> returned_{false};
  int port_ = 0;
  std::vector<int> fds_;
  std::mutex mutex_;
  std::deque<Reply> held_;
};

TEST_F(ServedDeferred, PipelinedAnswersKeepRequestOrder) {
  serve();
  const int fd = client();
  // Deferred first, then direct, then deferred again: the direct one waits.
  ASSERT_TRUE(send_text(fd, get("/later/a") + get("/now") + get("/later/b") + get("/now")));
  const std::vector<std::string> answers = read_answers(fd, 4);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0], "201 later a");
  EXPECT_EQ(answers[1], "200 now");
  EXPECT_EQ(answers[2], "201 later b");
  EXPECT_EQ(answers[3], "200 now");
}

TEST_F(ServedDeferred, AReplyIsWrittenAsTheSameReturnedAnswerWouldBe) {
  app_.get("/direct", [](Context& ctx) {
    ctx.headers.set("X-Kind", "same");
    ctx.status(202);
    return ctx.json("{\"a\":1}");
  });
  app_.get("/deferred", [this](Context& ctx) {
    ctx.headers.set("X-Kind", "same");
    ctx.status(202);
    Reply reply = ctx.defer();
    const std::lock_guard lock(mutex_);
    held_.push_back(std::move(reply));
    return Reply::later();
  });
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/direct")));
  char buffer[4096];
  const ssize_t direct = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(direct, 0);
  ASSERT_TRUE(send_text(fd, get("/deferred")));
  std::thread([reply = take_held()]() mutable { EXPECT_TRUE(reply.json("{\"a\":1}")); }).join();
  const ssize_t deferred = ::recv(fd, buffer + direct, sizeof buffer - direct, 0);
  ASSERT_GT(deferred, 0);
  EXPECT_EQ(std::string(buffer, direct), std::string(buffer + direct, deferred));
}

TEST_F(ServedDeferred, TheLoopServesOthersWhileAReplyWaits) {
  serve();
  const int waiting = client();
  ASSERT_TRUE(send_text(waiting, get("/held/x")));
  Reply reply = take_held();
  ASSERT_TRUE(reply.valid());
  const int other = client();
  ASSERT_TRUE(send_text(other, get("/now")));
  EXPECT_EQ(read_answers(other, 1), std::vector<std::string>{"200 now"});
  EXPECT_FALSE(reply.client_gone());
  EXPECT_TRUE(reply.text("done"));
  EXPECT_EQ(read_answers(waiting, 1), std::vector<std::string>{"200 done"});
}

TEST_F(ServedDeferred, AClientThatGoesFirstIsToldAndItsReplyWritesNothing) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/held/x")));
  Reply reply = take_held();
  ASSERT_TRUE(reply.valid());
  std::atomic<int> told{0};
  reply.on_client_gone([&told] { told.fetch_add(1); });
  std::erase(fds_, fd);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return reply.client_gone() && told.load() == 1; }));
  // A callback given after the client went runs too, on the loop.
  reply.on_client_gone([&told] { told.fetch_add(10); });
  EXPECT_TRUE(eventually([&] { return told.load() == 11; }));
  EXPECT_TRUE(reply.text("too late"));  // the completion that counts: released, not written
  // The loop serves on, and a newcomer (perhaps in the same slot) gets its own answers.
  const int next = client();
  ASSERT_TRUE(send_text(next, get("/now")));
  EXPECT_EQ(read_answers(next, 1), std::vector<std::string>{"200 now"});
}

TEST_F(ServedDeferred, AClientThatGoesAfterItsAnswerIsNotToldOfIt) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/held/x")));
  Reply reply = take_held();
  std::atomic<int> told{0};
  reply.on_client_gone([&told] { told.fetch_add(1); });
  EXPECT_TRUE(reply.text("answered"));
  EXPECT_EQ(read_answers(fd, 1), std::vector<std::string>{"200 answered"});
  std::erase(fds_, fd);
  ::close(fd);
  // Another request through the loop: the close has been seen by then.
  const int next = client();
  ASSERT_TRUE(send_text(next, get("/now")));
  EXPECT_EQ(read_answers(next, 1), std::vector<std::string>{"200 now"});
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reply.client_gone());
  EXPECT_EQ(told.load(), 0);
}

TEST_F(ServedDeferred, ADroppedReplyIsAnswered500WithALineNamingTheRoute) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/held/x") + get("/now")));
  testing::internal::CaptureStderr();
  { Reply dropped = take_held(); }
  const std::vector<std::string> answers = read_answers(fd, 2);
  const std::string line = testing::internal::GetCapturedStderr();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], "500 ");
  EXPECT_EQ(answers[1], "200 now");  // the connection goes on
  EXPECT_NE(line.find("/held/:name"), std::string::npos) << line;
  EXPECT_NE(line.find("destroyed unanswered"), std::string::npos) << line;
}

TEST_F(ServedDeferred, ASecondCompletionIsIgnoredWithALine) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/held/x")));
  Reply reply = take_held();
  EXPECT_TRUE(reply.text("first"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(reply.text("second"));
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("completed before"), std::string::npos) << line;
  ASSERT_TRUE(send_text(fd, get("/now")));
  EXPECT_EQ(read_answers(fd, 2), (std::vector<std::string>{"200 first", "200 now"}));
  // A Reply moved from completes nothing.
  Reply moved = std::move(reply);
  EXPECT_FALSE(reply.valid());
  EXPECT_FALSE(reply.text("nothing"));
  EXPECT_THROW(reply.context(), std::logic_error);
}

TEST_F(ServedDeferred, AReplyPastItsDeadlineIsAnswered503AndLaterCompletionIgnored) {
  ServerSettings settings;
  settings.reply_timeout_secs = 1;
  testing::internal::CaptureStderr();
  serve(settings);
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/held/x")));
  Reply reply = take_held();
  const auto begin = Clock::now();
  const std::vector<std::string> answers = read_answers(fd, 1);
  const auto waited = Clock::now() - begin;
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].substr(0, 3), "503");
  EXPECT_GE(waited, 800ms);
  EXPECT_FALSE(reply.text("late"));
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("no reply within 1 s"), std::string::npos) << lines;
  EXPECT_NE(lines.find("/held/:name"), std::string::npos) << lines;
}

// The late request's 503 does not end the connection: the requests
// pipelined behind it are answered in order, a HEAD gets the 503 without
// its body, and the late completion is ignored with a line that says so.
TEST_F(ServedDeferred, RequestsPipelinedBehindALateReplyAreAnsweredAfterIts503) {
  ServerSettings settings;
  settings.reply_timeout_secs = 1;
  testing::internal::CaptureStderr();
  serve(settings);
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/held/a") + get("/now") + get("/held/b") + get("/now")));
  Reply late = take_held();
  ASSERT_TRUE(late.valid());
  // The second held request is read only once the first is answered (503).
  Reply answered = take_held();
  ASSERT_TRUE(answered.valid());
  EXPECT_TRUE(answered.text("in time"));
  const std::vector<std::string> answers = read_answers(fd, 4);
  EXPECT_EQ(answers, (std::vector<std::string>{"503 Service Unavailable\n", "200 now",
                                               "200 in time", "200 now"}));
  EXPECT_FALSE(late.text("late"));
  // A HEAD past its deadline: the head of the 503, no body, and the
  // connection still serves.
  ASSERT_TRUE(send_text(fd, "HEAD /held/c HTTP/1.1\r\nHost: t\r\n\r\n" + get("/now")));
  Reply head = take_held();
  ASSERT_TRUE(head.valid());
  std::string got;
  char buffer[4096];
  while (got.find("200 OK") == std::string::npos || got.find("\r\n\r\nnow") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  const std::size_t head_end = got.find("\r\n\r\n");
  EXPECT_NE(got.substr(0, head_end).find("Content-Length: 20"), std::string::npos) << got;
  EXPECT_EQ(got.substr(0, head_end).find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(got.substr(head_end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << got;
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("the reply came after its deadline"), std::string::npos) << lines;
}

// The answer observer hears of answers given later when they are
// written: route, request id, status, bytes and the time from the
// request's start to the write; the 500 of a dropped reply and the 503 of
// a late one too, and an answer given at once as before.
TEST_F(ServedDeferred, TheObserverHearsOfAnswersGivenLater) {
  struct Seen {
    std::string path, route, request_id, peer;
    std::int32_t status;
    std::size_t bytes;
    std::chrono::nanoseconds time;
  };
  std::mutex seen_mutex;
  std::vector<Seen> seen;
  app_.request_id_header("X-Request-Id");
  app_.on_answer([&](const AnswerRecord& record) {
    const std::lock_guard lock(seen_mutex);
    seen.push_back(Seen{std::string(record.path), std::string(record.route),
                        std::string(record.request_id), std::string(record.peer_address),
                        record.status, record.bytes, record.time});
  });
  app_.get("/tagged/:name", [this](Context& ctx) {
    ctx.headers.set("X-Request-Id", "id-" + std::string(ctx.params.value_or("name", "")));
    Reply reply = ctx.defer();
    const std::lock_guard lock(mutex_);
    held_.push_back(std::move(reply));
    return Reply::later();
  });
  ServerSettings settings;
  settings.reply_timeout_secs = 1;
  testing::internal::CaptureStderr();
  serve(settings);
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/later/a?q=1") + get("/now") + get("/tagged/b") +
                                get("/tagged/c") + get("/tagged/d")));
  // /later/a answers itself after 100 ms; then /tagged/b is answered, /tagged/c dropped,
  // and /tagged/d left to its deadline.
  Reply b = take_held();
  ASSERT_TRUE(b.valid());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(b.text("bee"));
  take_held();  // c: the Reply goes at once, unanswered
  Reply d = take_held();
  ASSERT_TRUE(d.valid());
  const std::vector<std::string> answers = read_answers(fd, 5);
  EXPECT_EQ(answers, (std::vector<std::string>{"201 later a", "200 now", "200 bee", "500 ",
                                               "503 Service Unavailable\n"}));
  testing::internal::GetCapturedStderr();
  std::vector<Seen> got;
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(seen_mutex);
    got = seen;
    return got.size() >= 5;
  }));
  ASSERT_EQ(got.size(), 5u);
  const std::int32_t statuses[] = {201, 200, 200, 500, 503};
  const char* const paths[] = {"/later/a", "/now", "/tagged/b", "/tagged/c", "/tagged/d"};
  const char* const routes[] = {"/later/:name", "/now", "/tagged/:name", "/tagged/:name",
                                "/tagged/:name"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].status, statuses[i]) << i;
    EXPECT_EQ(got[i].path, paths[i]) << i;
    EXPECT_EQ(got[i].route, routes[i]) << i;
    EXPECT_EQ(got[i].peer.rfind("127.0.0.1", 0), 0u) << got[i].peer;
    EXPECT_GT(got[i].bytes, 0u) << i;
  }
  EXPECT_EQ(got[2].request_id, "id-b");  // the header the handler set, as written
  EXPECT_EQ(got[0].request_id, "");
  // Timed from the request's start to the write: the thread's 100 ms, the
  // deadline's second.
  EXPECT_GE(got[0].time, 100ms);
  EXPECT_GE(got[2].time, 20ms);
  EXPECT_GE(got[4].time, 900ms);
  EXPECT_LT(got[1].time, got[0].time);
}

TEST_F(ServedDeferred, DeferOutsideARouteHandlerIsAnswered500) {
  app_.get("/twice", [](Context& ctx) {
    Reply first = ctx.defer();
    Reply second = ctx.defer();  // throws: one Reply per request
    return Reply::later();
  });
  serve();
  const int fd = client();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(send_text(fd, get("/twice")));
  const std::vector<std::string> answers = read_answers(fd, 1);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].substr(0, 3), "500");
  Context plain;
  EXPECT_THROW(plain.defer(), std::logic_error);
}

TEST_F(ServedDeferred, StopWaitsForRepliesStillOut) {
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/held/x")));
  Reply reply = take_held();
  const auto begin = Clock::now();
  std::thread stopper([this] { app_.stop(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned_.load());  // the reply is still out
  EXPECT_TRUE(reply.text("in time"));
  const std::vector<std::string> answers = read_answers(fd, 1);
  EXPECT_EQ(answers, std::vector<std::string>{"200 in time"});
  std::erase(fds_, fd);
  ::close(fd);  // else its connection lingers after the closing answer
  stopper.join();
  EXPECT_TRUE(eventually([this] { return returned_.load(); }));
  EXPECT_LT(Clock::now() - begin, 5s);
  server_.join();
}

TEST_F(ServedDeferred, ALoopTimerCompletesAReplyOnTheLoop) {
  app_.get("/slow", [](Context& ctx) {
    Reply reply = ctx.defer();
    ctx.loop().after(200ms, [reply = std::move(reply)]() mutable { reply.text("slow"); });
    return reply.later();
  });
  // Every 50 ms; the third run answers and stops its own timer.
  app_.get("/ticks", [](Context& ctx) {
    auto reply = std::make_shared<Reply>(ctx.defer());
    auto timer = std::make_shared<Timer>();
    auto runs = std::make_shared<int>(0);
    *timer = ctx.loop().every(50ms, [reply, timer, runs] {
      if (++*runs < 3) return;
      timer->cancel();
      reply->text("ticks " + std::to_string(*runs));
    });
    return reply->later();
  });
  serve();
  const int fd = client();
  const auto begin = Clock::now();
  ASSERT_TRUE(send_text(fd, get("/slow") + get("/now")));
  EXPECT_EQ(read_answers(fd, 2), (std::vector<std::string>{"200 slow", "200 now"}));
  EXPECT_GE(Clock::now() - begin, 190ms);
  ASSERT_TRUE(send_text(fd, get("/ticks")));
  EXPECT_EQ(read_answers(fd, 1), std::vector<std::string>{"200 ticks 3"});
}

TEST_F(ServedDeferred, WorkPostedFromAnotherThreadRunsOnTheLoop) {
  app_.get("/posted", [](Context& ctx) {
    Loop loop = ctx.loop();
    EXPECT_TRUE(loop.on_loop_thread());
    std::thread([loop, reply = ctx.defer()]() mutable {
      EXPECT_FALSE(loop.on_loop_thread());
      // Timers belong to the loop's thread.
      EXPECT_THROW(loop.after(1ms, [] {}), std::logic_error);
      loop.post([loop, reply = std::move(reply)]() mutable {
        reply.text(loop.on_loop_thread() ? "on the loop" : "elsewhere");
      });
    }).detach();
    return Reply::later();
  });
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/posted")));
  EXPECT_EQ(read_answers(fd, 1), std::vector<std::string>{"200 on the loop"});
  Context plain;
  EXPECT_THROW(plain.loop(), std::logic_error);
  EXPECT_FALSE(Loop().post([] {}));
}

// Many threads complete replies while their clients close: nothing may
// touch a connection that has gone, or one another request now uses.
TEST_F(ServedDeferred, ManyThreadsCompleteWhileConnectionsClose) {
  serve();
  constexpr int kRounds = 4;
  constexpr int kClients = 16;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
      const int fd = connect_to(port_);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
      ASSERT_TRUE(send_text(fd, get("/held/" + std::to_string(i))));
    }
    std::vector<std::thread> completers;
    testing::internal::CaptureStderr();  // the dropped replies' lines
    for (int i = 0; i < kClients; ++i) {
      Reply reply = take_held();
      ASSERT_TRUE(reply.valid());
      completers.emplace_back([reply = std::move(reply)]() mutable {
        const int i = std::stoi(std::string(reply.context().params.value_or("name", "0")));
        if (i % 3 == 0) return;  // dropped
        reply.on_client_gone([] {});
        (void)reply.client_gone();
        reply.text("r" + std::to_string(i));
      });
    }
    // Half the clients go at once, while the completers run.
    for (int i = 0; i < kClients; i += 2) ::close(clients[i]);
    for (std::thread& t : completers) t.join();
    testing::internal::GetCapturedStderr();
    for (int i = 1; i < kClients; i += 2) {
      const std::vector<std::string> answers = read_answers(clients[i], 1);
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0], i % 3 == 0 ? "500 " : "200 r" + std::to_string(i));
      ::close(clients[i]);
    }
  }
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/now")));
  EXPECT_EQ(read_answers(fd, 1), std::vector<std::string>{"200 now"});
}

}  // namespace
}  // namespace lirn
