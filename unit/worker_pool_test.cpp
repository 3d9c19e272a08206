// Routes on the worker pool (RouteOptions::on_worker_pool), over real
// sockets: the loop serves others while a pool handler blocks, the answer
// is the one the loop would write, pipelined order, a full queue, a
// throw, stop() with jobs running or waiting, and many threads at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

struct Answer {
  std::string head;  // through the blank line
  std::string body;
  std::string status() const { return head.substr(9, 3); }
  // "<status> <body>", for comparing lists of answers.
  std::string brief() const { return status() + " " + body; }
};

// `count` answers framed by Content-Length (5 s at most); fewer when the
// connection closes first.
std::vector<Answer> read_answers(int fd, std::size_t count) {
  std::string got;
  std::vector<Answer> answers;
  char buffer[4096];
  std::size_t at = 0;
  while (answers.size() < count) {
    const std::size_t head_end = got.find("\r\n\r\n", at);
    if (head_end != std::string::npos) {
      const std::size_t length_at = got.find("Content-Length: ", at);
      const std::size_t length = length_at != std::string::npos && length_at < head_end
                                     ? std::stoul(got.substr(length_at + 16))
                                     : 0;
      if (got.size() >= head_end + 4 + length) {
        answers.push_back({got.substr(at, head_end + 4 - at), got.substr(head_end + 4, length)});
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

std::vector<std::string> briefs(const std::vector<Answer>& answers) {
  std::vector<std::string> out;
  for (const Answer& answer : answers) out.push_back(answer.brief());
  return out;
}

// The head without its Date line, which differs from one second to the next.
std::string without_date(const std::string& head) {
  const std::size_t at = head.find("Date: ");
  if (at == std::string::npos) return head;
  return head.substr(0, at) + head.substr(head.find("\r\n", at) + 2);
}

// True when the connection closes (recv() gives 0) within 5 s.
bool closes(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// Waits (5 s at most) for `done`.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = Clock::now() + 5s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Pool handlers wait here until the test opens it; it counts them.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    opened_.wait_for(lock, 5s, [this] { return open_; });
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  int waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int waiting_ = 0;
};

const RouteOptions kOnPool{.on_worker_pool = true};

class ServedWorkerPool : public testing::Test {
 protected:
  ServedWorkerPool() {
    app_.get("/now", [this](Context& ctx) {
      loop_thread_ = std::this_thread::get_id();
      return ctx.text("now");
    });
    app_.get(
        "/block/:name",
        [this](Context& ctx) {
          pool_thread_ = std::this_thread::get_id();
          runs_.fetch_add(1);
          gate_.pass();
          return ctx.text("unblocked " + std::string(ctx.params.value_or("name", "")));
        },
        kOnPool);
    // Sleeps ?ms= milliseconds, then answers with its name.
    app_.get(
        "/pool/:name",
        [](Context& ctx) {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(std::stoi(ctx.query_value("ms").value_or("0"))));
          return ctx.text("pool " + std::string(ctx.params.value_or("name", "")));
        },
        kOnPool);
    // The middleware runs on the loop around the queuing: after `next`,
    // the job is queued (or refused).
    app_.use("/block", [this](Context& ctx, Next next) {
      Response response = next(ctx);
      passed_.fetch_add(1);
      return response;
    });
  }

  void serve(ServerSettings settings = {}) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.stop_on_signals = false;
    settings.drain_grace_ms = 0;
    if (settings.worker_threads == 0) settings.worker_threads = 2;
    server_ = std::thread([this, settings] {
      served_ = app_.listen(lirn::served_support::on_build_backend(settings));
      returned_ = true;
    });
    ASSERT_TRUE(eventually([this] { return app_.bound_port() != 0 || returned_.load(); }));
    port_ = app_.bound_port();
  }

  int client() {
    const int fd = connect_to(port_);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  void TearDown() override {
    gate_.open();
    for (const int fd : fds_) ::close(fd);
    if (server_.joinable()) {
      app_.stop();
      server_.join();
    }
  }

  Lirn app_;
  Gate gate_;
  std::atomic<int> runs_{0};    // /block handlers begun
  std::atomic<int> passed_{0};  // /block requests queued or refused
  std::atomic<std::thread::id> loop_thread_;
  std::atomic<std::thread::id> pool_thread_;
  std::thread server_;
  std::atomic<bool> returned_{false};
  bool served_ = false;
  int port_ = 0;
  std::vector<int> fds_;
};

TEST_F(ServedWorkerPool, APoolHandlerThatBlocksHoldsNoLoop) {
  ServerSettings settings;
  settings.threads = 1;
  serve(settings);
  const int blocked = client();
  ASSERT_TRUE(send_text(blocked, get("/block/a")));
  ASSERT_TRUE(eventually([this] { return gate_.waiting() == 1; }));
  // The one loop answers while the pool handler still blocks.
  const int other = client();
  ASSERT_TRUE(send_text(other, get("/now")));
  EXPECT_EQ(briefs(read_answers(other, 1)), std::vector<std::string>{"200 now"});
  EXPECT_EQ(gate_.waiting(), 1);
  gate_.open();
  EXPECT_EQ(briefs(read_answers(blocked, 1)), std::vector<std::string>{"200 unblocked a"});
  EXPECT_NE(pool_thread_.load(), loop_thread_.load());
}

// The same handler on the loop and on the pool: the same bytes, the
// middleware's header included.
TEST_F(ServedWorkerPool, APoolAnswerIsTheAnswerTheLoopWouldWrite) {
  const HandlerFunc handler = [](Context& ctx) {
    ctx.status(201);
    ctx.headers.set("X-Item", std::string(ctx.params.value_or("id", "")));
    return ctx.json("{\"id\":" + std::string(ctx.params.value_or("id", "")) + ",\"body\":\"" +
                    ctx.request.body + "\"}");
  };
  app_.post("/loop/:id", handler);
  app_.post("/on-pool/:id", handler, kOnPool);
  app_.use([](Context& ctx, Next next) {
    ctx.headers.set("X-Request-Id", "r-1");
    return next(ctx);
  });
  serve();
  const int fd = client();
  const std::string body = "caf\xc3\xa9 \\\"q\\\"";
  const auto post = [&](const std::string& target) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  ASSERT_TRUE(send_text(fd, post("/loop/7") + post("/on-pool/7")));
  const std::vector<Answer> answers = read_answers(fd, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status(), "201");
  EXPECT_NE(answers[0].head.find("X-Request-Id: r-1\r\n"), std::string::npos);
  EXPECT_NE(answers[0].head.find("X-Item: 7\r\n"), std::string::npos);
  EXPECT_EQ(without_date(answers[1].head), without_date(answers[0].head));
  EXPECT_EQ(answers[1].body, answers[0].body);
  EXPECT_EQ(answers[1].body, "{\"id\":7,\"body\":\"" + body + "\"}");
}

TEST_F(ServedWorkerPool, PipelinedAnswersKeepRequestOrder) {
  ServerSettings settings;
  settings.worker_threads = 4;
  serve(settings);
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/pool/a?ms=80") + get("/now") + get("/pool/b") +
                                get("/pool/c?ms=30") + get("/now") + get("/pool/d")));
  EXPECT_EQ(briefs(read_answers(fd, 6)),
            (std::vector<std::string>{"200 pool a", "200 now", "200 pool b", "200 pool c",
                                      "200 now", "200 pool d"}));
}

TEST_F(ServedWorkerPool, AFullQueueIsAnswered503AtOnceWithOneLine) {
  ServerSettings settings;
  settings.worker_threads = 1;
  settings.worker_queue_limit = 2;
  serve(settings);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(client());
    ASSERT_TRUE(send_text(held.back(), get("/block/" + std::to_string(i))));
    // One runs, two wait.
    ASSERT_TRUE(eventually([&] { return passed_.load() == i + 1; }));
    // The first is taken by the worker before the others are queued:
    // until then it holds a place in the queue of two.
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return runs_.load() == 1; }));
    }
  }
  EXPECT_EQ(gate_.waiting(), 1);
  testing::internal::CaptureStderr();
  std::vector<Answer> refused;
  for (int i = 0; i < 3; ++i) {
    const int fd = client();
    ASSERT_TRUE(send_text(fd, get("/block/x")));
    const std::vector<Answer> answers = read_answers(fd, 1);
    ASSERT_EQ(answers.size(), 1u);
    refused.push_back(answers[0]);
  }
  const std::string lines = testing::internal::GetCapturedStderr();
  for (const Answer& answer : refused) {
    EXPECT_EQ(answer.brief(),
              "503 Service Unavailable: every worker is busy and the queue is full; retry "
              "shortly\n");
    EXPECT_NE(answer.head.find("Retry-After: 1\r\n"), std::string::npos);
    EXPECT_NE(answer.head.find("Connection: keep-alive"), std::string::npos);
  }
  // One line, not one per request.
  EXPECT_EQ(lines,
            "[lirn] The worker pool's queue is full (worker_queue_limit 2): 1 request answered "
            "503 since the last such line; raise worker_threads or worker_queue_limit, or make "
            "the pool's handlers quicker\n");
  EXPECT_EQ(runs_.load(), 1);
  gate_.open();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(briefs(read_answers(held[static_cast<std::size_t>(i)], 1)),
              std::vector<std::string>{"200 unblocked " + std::to_string(i)});
  }
  // The queue takes jobs again once it has room.
  ASSERT_TRUE(send_text(held[0], get("/block/again")));
  EXPECT_EQ(briefs(read_answers(held[0], 1)), std::vector<std::string>{"200 unblocked again"});
}

// What a pool handler throws is answered as on the loop, in each of the
// error handler's cases.
TEST_F(ServedWorkerPool, AThrowOnThePoolIsAnsweredAsOnTheLoop) {
  struct Case {
    const char* name;
    std::function<void(Lirn&, std::atomic<std::thread::id>&)>
        error_handler;  // sets app.on_error, or not
    std::string brief;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no error handler", [](Lirn&, std::atomic<std::thread::id>&) {}, "500 ",
       "[lirn] GET /boom: the route /boom threw on the worker pool: database gone; answered "
       "500\n"},
      {"an error handler",
       [](Lirn& app, std::atomic<std::thread::id>& ran_on) {
         app.on_error([&ran_on](Context& ctx, std::exception_ptr error) {
           ran_on = std::this_thread::get_id();
           try {
             std::rethrow_exception(error);
           } catch (const std::exception& e) {
             return ctx.json(std::string("{\"error\":\"") + e.what() + "\"}");
           }
         });
       },
       "500 {\"error\":\"database gone\"}", ""},
      {"an error handler that throws",
       [](Lirn& app, std::atomic<std::thread::id>&) {
         app.on_error([](Context&, std::exception_ptr) -> Response { throw 7; });
       },
       "500 ",
       "[lirn] GET /boom: the error handler threw an exception that is not a std::exception "
       "while answering what the route /boom threw on the worker pool: database gone; "
       "answered 500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lirn app;
    std::atomic<std::thread::id> loop_thread;
    std::atomic<std::thread::id> error_thread;
    app.get("/now", [&](Context& ctx) {
      loop_thread = std::this_thread::get_id();
      return ctx.text("now");
    });
    app.get(
        "/boom", [](Context&) -> Response { throw std::runtime_error("database gone"); }, kOnPool);
    app.use([](Context& ctx, Next next) {
      ctx.headers.set("X-Request-Id", "r-9");
      return next(ctx);
    });
    c.error_handler(app, error_thread);
    ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.drain_grace_ms = 0;
    settings.worker_threads = 1;
    std::thread server([&] { app.listen(lirn::served_support::on_build_backend(settings)); });
    ASSERT_TRUE(eventually([&] { return app.bound_port() != 0; }));
    const int fd = connect_to(app.bound_port());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(send_text(fd, get("/boom") + get("/now")));
    const std::vector<Answer> answers = read_answers(fd, 2);
    const std::string lines = testing::internal::GetCapturedStderr();
    ::close(fd);
    app.stop();
    server.join();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].brief(), c.brief);
    // The connection goes on.
    EXPECT_EQ(answers[1].brief(), "200 now");
    EXPECT_EQ(lines, c.line);
    if (c.line.empty()) {
      EXPECT_NE(answers[0].head.find("X-Request-Id: r-9\r\n"), std::string::npos);
      EXPECT_NE(error_thread.load(), loop_thread.load());  // run on the worker
    } else if (c.line.find("error handler threw") == std::string::npos) {
      // As the loop's 500 for a service, with the headers set before the throw.
      EXPECT_NE(answers[0].head.find("X-Request-Id: r-9\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(answers[0].head.find("X-Request-Id"), std::string::npos);
    }
  }
}

// In a pool handler, ctx.loop() is the request's loop; ctx.defer() has no
// second Reply to give and throws.
TEST_F(ServedWorkerPool, APoolHandlerMayPostToItsLoopButNotDefer) {
  std::atomic<int> posted{0};  // 1: ran elsewhere, 2: on the loop
  app_.get(
      "/posted",
      [&posted](Context& ctx) {
        Loop loop = ctx.loop();
        const bool on_loop = loop.on_loop_thread();
        loop.post([loop, &posted] { posted = loop.on_loop_thread() ? 2 : 1; });
        try {
          (void)ctx.defer();
          return ctx.text("deferred");
        } catch (const std::logic_error& error) {
          return ctx.text(std::string(on_loop ? "on the loop: " : "on the pool: ") + error.what());
        }
      },
      kOnPool);
  serve();
  const int fd = client();
  ASSERT_TRUE(send_text(fd, get("/posted") + get("/now")));
  EXPECT_EQ(briefs(read_answers(fd, 2)),
            (std::vector<std::string>{
                "200 on the pool: ctx.defer() in a handler on the worker pool: its answer is "
                "given later already; return the Response (it goes back to the loop), or "
                "register the route without on_worker_pool to defer it yourself",
                "200 now"}));
  EXPECT_TRUE(eventually([&] { return posted.load() == 2; }));
}

TEST_F(ServedWorkerPool, StopAnswersTheJobsStillRunning) {
  ServerSettings settings;
  settings.worker_threads = 3;
  serve(settings);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(client());
    ASSERT_TRUE(send_text(held.back(), get("/block/" + std::to_string(i))));
  }
  ASSERT_TRUE(eventually([this] { return gate_.waiting() == 3; }));
  std::thread stopper([this] { app_.stop(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned_.load());  // the answers are still out
  gate_.open();
  for (int i = 0; i < 3; ++i) {
    const std::vector<Answer> answers = read_answers(held[static_cast<std::size_t>(i)], 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].brief(), "200 unblocked " + std::to_string(i));
    EXPECT_NE(answers[0].head.find("Connection: close\r\n"), std::string::npos);
    ::close(held[static_cast<std::size_t>(i)]);  // else it lingers after the closing answer
    std::erase(fds_, held[static_cast<std::size_t>(i)]);
  }
  stopper.join();
  EXPECT_TRUE(eventually([this] { return returned_.load(); }));
  EXPECT_TRUE(served_);
}

// The drain time ends with a job running and one waiting: the waiting
// one's client is gone with its connection, so its handler never runs,
// and listen() returns once the running one does.
TEST_F(ServedWorkerPool, AJobNotBegunWhenTheDrainEndsIsNotRun) {
  ServerSettings settings;
  settings.worker_threads = 1;
  settings.drain_timeout_secs = 1;
  serve(settings);
  const int running = client();
  ASSERT_TRUE(send_text(running, get("/block/running")));
  ASSERT_TRUE(eventually([this] { return gate_.waiting() == 1; }));
  const int waiting = client();
  ASSERT_TRUE(send_text(waiting, get("/block/waiting")));
  ASSERT_TRUE(eventually([this] { return passed_.load() == 2; }));
  std::thread stopper([this] { app_.stop(); });
  EXPECT_TRUE(closes(waiting));  // at the drain time's end
  EXPECT_TRUE(closes(running));
  EXPECT_FALSE(returned_.load());  // the running handler holds listen()
  gate_.open();
  stopper.join();
  EXPECT_TRUE(eventually([this] { return returned_.load(); }));
  EXPECT_EQ(runs_.load(), 1);
}

// Many loops and workers, clients pipelining pool and loop routes and
// some going before their answers: every answer that is awaited comes, in
// order (the race this is for is ThreadSanitizer's to find).
TEST_F(ServedWorkerPool, ManyThreadsServeAndCloseAtOnce) {
  ServerSettings settings;
  settings.threads = 4;
  settings.worker_threads = 8;
  serve(settings);
  constexpr int kClients = 16;
  constexpr int kRounds = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        const int fd = connect_to(port_);
        if (fd < 0) {
          wrong.fetch_add(1);
          return;
        }
        const std::string name = std::to_string(c) + "-" + std::to_string(round);
        const std::string ms = std::to_string(round % 3);
        if (!send_text(fd, get("/pool/" + name + "?ms=" + ms) + get("/now") + get("/pool/" + name)))
          wrong.fetch_add(1);
        if ((c + round) % 4 == 0) {
          ::close(fd);  // gone before its answers
          continue;
        }
        if (briefs(read_answers(fd, 3)) !=
            std::vector<std::string>{"200 pool " + name, "200 now", "200 pool " + name}) {
          wrong.fetch_add(1);
        }
        ::close(fd);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServedWorkerPool, PoolRoutesWithoutWorkerThreadsAreRefusedAtListen) {
  const std::string line =
      "[lirn] Routes on the worker pool (RouteOptions::on_worker_pool: GET /block/:name, GET "
      "/pool/:name) need worker threads: serve with listen(ServerSettings) and worker_threads "
      "of 1 or more; nothing is served\n";
  ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  settings.worker_threads = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app_.listen(settings));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  // listen_picoev_with_config() (as listen(":port")) has no pool: the
  // same refusal, and it returns (stopped after 5 s if it served instead).
  PicoevConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  testing::internal::CaptureStderr();
  std::atomic<bool> returned{false};
  std::thread server([&] {
    app_.listen_picoev_with_config(config);
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  app_.stop();
  server.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  EXPECT_EQ(runs_.load(), 0);
}

TEST(ServerSettingsWorkerPool, InvalidValuesAreNamed) {
  struct Case {
    std::function<void(ServerSettings&)> change;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {[](ServerSettings& s) { s.worker_threads = -1; },
       "worker_threads: -1 (0 for no worker pool, or up to 1024 threads)"},
      {[](ServerSettings& s) { s.worker_threads = 1025; },
       "worker_threads: 1025 (0 for no worker pool, or up to 1024 threads)"},
      {[](ServerSettings& s) { s.worker_queue_limit = 0; },
       "worker_queue_limit: 0 (at least 1 waiting job)"},
  };
  for (const Case& c : cases) {
    ServerSettings settings;
    c.change(settings);
    EXPECT_EQ(invalid_server_setting(settings), c.problem);
  }
  ServerSettings fine;
  EXPECT_EQ(fine.worker_threads, 0);
  EXPECT_EQ(fine.worker_queue_limit, 1024);
  fine.worker_threads = 1024;
  fine.worker_queue_limit = 1;
  EXPECT_EQ(invalid_server_setting(fine), "");
}

}  // namespace
}  // namespace lirn
