// What listen(settings) tells its caller: false when nothing could be
// served (so that a program can exit with a failure its supervisor sees),
// true once stop() has ended the serving.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "lirn/io/event_loop.h"
#include "lirn/lirn.h"

namespace lirn {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 that the test holds, on a free port.
class TakenPort {
 public:
  // port_ keeps its 0 unless both bind and listen succeed, so a caller has to check port() before
  // relying on the socket.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // sin_port is left at zero from the braces, which asks the kernel to choose a free port.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 1) != 0) {
      return;
    }
    // The kernel's choice is known only after bind, so it is read back here and turned from
    // network to host byte order.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  // A copy would hold the same descriptor, and the second destructor would close it again.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ListenResult, FalseWhenNothingCanBeServed) {
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  struct Case {
    const char* what;
    std::function<void(ServerSettings&)> change;
    std::string line_start;
    std::string then = "";  // the line after it, when there is one
  };
  // The whole second line with its newline, since the test compares everything after the first
  // line with it.
  const std::string port_hint = "[lirn] Port " + std::to_string(taken.port()) +
                                " on 127.0.0.1 is taken by another process: stop it, or serve on "
                                "another port (ServerSettings::port; 0 takes a free one)\n";
  // In a case without `then` the first line must be all that is printed. The four-loop case
  // expects the same two lines as the single one: the failure is told once, not once per loop.
  const Case cases[] = {
      {"an invalid setting", [](ServerSettings& s) { s.threads = 0; },
       "[lirn] Invalid setting threads: 0"},
      {"a host that is no address", [](ServerSettings& s) { s.host = "example.com"; },
       "[lirn] Invalid setting host: example.com"},
      {"a port another socket holds",
       [&taken](ServerSettings& s) {
         s.host = "127.0.0.1";
         s.port = taken.port();
       },
       "[lirn] Failed to create picoev server: bind failed: Address already in use", port_hint},
      {"a port another socket holds, on four loops",
       [&taken](ServerSettings& s) {
         s.host = "127.0.0.1";
         s.port = taken.port();
         s.threads = 4;
       },
       "[lirn] Failed to create picoev server: bind failed: Address already in use", port_hint},
  };
  for (const Case& c : cases) {
    Lirn app;
    app.get("/", [](Context& ctx) { return ctx.text("x"); });
    ServerSettings settings;
    // Cases that leave the port alone must not fail because some port is in use; the two
    // taken-port cases overwrite this 0.
    settings.port = 0;
    c.change(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Called on the test's own thread: a case that wrongly began to serve would block here.
    const bool served = app.listen(settings);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(served) << c.what;
    EXPECT_TRUE(err.starts_with(c.line_start)) << c.what << ": " << err;
    // For "[lirn] Invalid setting threads: 0" and its newline at index 33, second is 34, the
    // length of the text, so substr gives "". Without a newline npos + 1 wraps to 0 and the whole
    // text is compared.
    const std::size_t second = err.find('\n') + 1;
    EXPECT_EQ(err.substr(second), c.then) << c.what;
    EXPECT_EQ(out, "") << c.what << ": no start line when nothing is served";
    EXPECT_EQ(app.bound_port(), 0) << c.what;
  }
}

// A stop() before listen() makes it stop at once, as one while it serves
// does later: both are the end serving was asked for.
TEST(ListenResult, TrueAfterStop) {
  for (const bool stop_first : {true, false}) {
    Lirn app;
    app.get("/", [](Context& ctx) { return ctx.text("x"); });
    ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.threads = 2;
    if (stop_first) app.stop();
    // -1 means listen() has not returned yet; the serving thread then stores 1 for true or 0 for
    // false.
    std::atomic<int> result{-1};
    testing::internal::CaptureStdout();
    std::thread serving([&] { result = app.listen(settings) ? 1 : 0; });
    if (!stop_first) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // A nonzero bound port shows that serving has started, so the stop() below does not merely
      // repeat the stop_first case.
      while (app.bound_port() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still
      // joinable, which ends the whole program.
      EXPECT_GT(app.bound_port(), 0) << "serving did not start within 5 s";
      app.stop();
    }
    serving.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.load(), 1) << (stop_first ? "stopped before listen()"
                                               : "stopped while serving");
    // The start line is expected in both rounds, even when stop() came first. The port is left out
    // because the kernel picks it.
    EXPECT_TRUE(out.starts_with("[lirn] Listening on http://127.0.0.1:")) << out;
  }
}

// A loop that cannot go on stops the server by itself: that end was not
// asked for, and listen() says so.
TEST(ListenResult, FalseWhenALoopCannotGoOn) {
  for (const int threads : {1, 3}) {
    Lirn app;
    app.get("/", [](Context& ctx) { return ctx.text("x"); });
    ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.threads = threads;
    // Set before the serving thread starts, so that it is in place when the loops first wait. With
    // 3 threads, the two loops that did not fail must not keep listen() from returning.
    io::EventLoop::fail_first_wait_for_testing(threads);  // the last loop created
    std::atomic<int> result{-1};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::thread serving([&] { result = app.listen(settings) ? 1 : 0; });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (result.load() == -1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // Noted before the stop() below, after which a changed result would no longer show that the
    // server ended on its own.
    const bool ended_by_itself = result.load() != -1;
    // Only lets join() return when the server kept running; the round still fails on
    // ended_by_itself.
    if (!ended_by_itself) app.stop();
    serving.join();
    const std::string err = testing::internal::GetCapturedStderr();
    // The text is not needed, but the capture has to end: GoogleTest allows one capture of a
    // stream at a time, and the next round starts another.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended_by_itself) << threads << " threads";
    EXPECT_EQ(result.load(), 0) << threads << " threads";
    EXPECT_NE(err.find("stopped: readiness wait failed"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace lirn
