// What a loop waits with (EventLoopSettings::poller, ServerSettings::poller):
// the mechanism each choice gives on this build, a loop serving on it, and
// on io_uring the things readiness never meets: an answer far larger than
// the socket takes at once, requests larger than one receive buffer, and
// no kernel worker threads (iou-wrk) left once the load is over.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lirn/http1/connection_factory.h"
#include "lirn/io/event_loop.h"
#include "lirn/server/server_settings.h"
#include "served_support.h"

namespace lirn {
std::string invalid_server_setting(const ServerSettings& s);
}

namespace lirn::io {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLargeBody = 4 << 20;  // many socket buffers' worth

int answer(void*, const http1::ParsedRequest& request, http1::ResponseBuffer& response) {
  response.status_200();
  if (request.target == "/large") {
    response.body(std::string(kLargeBody, 'l'));
  } else {
    // The body's length, so a large request shows it arrived whole.
    response.body(std::string(request.target) + ":" + std::to_string(request.body.size()));
  }
  return response.send();
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The bytes of a connection's answers read and not yet taken, by descriptor.
std::string& pending(int fd) {
  static std::vector<std::string> by_fd(4096);
  return by_fd.at(static_cast<std::size_t>(fd));
}

// Reads one answer with a Content-Length body; "" on failure.
std::string read_answer(int fd) {
  std::string& got = pending(fd);
  char buffer[65536];
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return "";
      const std::size_t length = std::stoul(got.substr(at + 16));
      if (got.size() >= head_end + 4 + length) {
        std::string body = got.substr(head_end + 4, length);
        got.erase(0, head_end + 4 + length);
        return body;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

class Loop {
 public:
  explicit Loop(Mechanism mechanism) {
    EventLoopSettings settings;
    settings.port = 0;
    settings.family = AddressFamily::ipv4;
    settings.host = "127.0.0.1";
    settings.poller = mechanism;
    settings.sessions = &factory_;
    EventLoopOrError created = EventLoop::create(settings);
    if (auto* error = std::get_if<std::string>(&created)) {
      error_ = *error;
      return;
    }
    loop_ = std::move(std::get<std::unique_ptr<EventLoop>>(created));
    thread_ = std::thread([this] { why_ = loop_->run(); });
  }
  ~Loop() {
    if (loop_) {
      loop_->stop();
      thread_.join();
    }
  }
  EventLoop* get() const { return loop_.get(); }
  const std::string& error() const { return error_; }
  int port() const { return loop_->port(); }

 private:
  http1::ConnectionFactory factory_{
      http1::ConnectionSettings{.on_request = answer, .max_body = 1 << 20}};
  std::unique_ptr<EventLoop> loop_;
  std::thread thread_;
  std::string error_;
  std::string why_;
};

#if defined(LIRN_TEST_URING_BUILD)
constexpr bool kRingBuild = true;
#else
constexpr bool kRingBuild = false;
#endif

// io_uring where the build has it and the kernel gives it; this machine's
// kernel does, so "io_uring" is what a ring build must say.
TEST(PollerChoice, EachChoiceServesOnTheMechanismItNames) {
  const std::string readiness = Poller::kReadinessName;
  const std::string ring = kRingBuild ? "io_uring" : readiness;
  struct Case {
    Mechanism mechanism;
    std::string expected;
  };
  const Case cases[] = {{Mechanism::readiness, readiness},
                        {Mechanism::completion, ring},
                        {Mechanism::automatic, ring},
                        {Mechanism::build_default, ring}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Loop loop(c.mechanism);
    ASSERT_NE(loop.get(), nullptr) << loop.error();
    EXPECT_EQ(std::string(loop.get()->mechanism()), c.expected);
    const int fd = connect_to(loop.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/a") + get("/b")));  // pipelined
    EXPECT_EQ(read_answer(fd), "/a:0");
    EXPECT_EQ(read_answer(fd), "/b:0");
    pending(fd).clear();
    ::close(fd);
  }
}

// The served tests ask for the build's own backend: io_uring on a ring build,
// where they would otherwise serve on ServerSettings::poller's default.
TEST(PollerChoice, ServedTestsServeOnTheBuildsBackend) {
  const ServerSettings settings = served_support::on_build_backend(ServerSettings{});
  // Unless LIRN_TEST_POLLER names another (below).
  const char* named = served_support::named_test_poller();
  EXPECT_EQ(settings.poller, named != nullptr ? named : kRingBuild ? "uring" : "epoll");
}

// The loop tests' loops and the served tests' servers wait with what
// LIRN_TEST_POLLER names, or with the build's own backend when it names
// none: scripts/test.sh's ThreadSanitizer stage runs the same tests on each
// backend of one ring build, and this says that each run had the one it
// asked for.
TEST(EventLoopOnTheTestsBackend, LoopsAndServersWaitWithTheNamedBackend) {
  const char* named = served_support::named_test_poller();
  SCOPED_TRACE(named == nullptr ? "LIRN_TEST_POLLER unset" : named);
  const bool ring = named == nullptr ? kRingBuild : std::string_view(named) == "uring";
  Loop loop(served_support::on_build_mechanism());
  ASSERT_NE(loop.get(), nullptr) << loop.error();
  EXPECT_EQ(std::string(loop.get()->mechanism()), ring ? "io_uring" : Poller::kReadinessName);
  const ServerSettings settings = served_support::on_build_backend(ServerSettings{});
  EXPECT_EQ(settings.poller, ring ? "uring" : "epoll");
}

TEST(PollerChoice, ServerSettingsNameOneOfThree) {
  struct Case {
    const char* poller;
    bool valid;
  };
  const Case cases[] = {{"epoll", true},   {"uring", true}, {"auto", true},
                        {"kqueue", false}, {"", false},     {"URING", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poller);
    ServerSettings settings;
    settings.poller = c.poller;
    const std::string problem = invalid_server_setting(settings);
    if (c.valid) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find("poller: \"" + std::string(c.poller) + "\""), std::string::npos)
          << problem;
      EXPECT_NE(problem.find("\"auto\""), std::string::npos) << problem;
    }
  }
  EXPECT_EQ(ServerSettings{}.poller, "epoll");
}

// The threads of this process whose name starts with `prefix`.
int threads_named(std::string_view prefix) {
  int found = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++found;
  }
  ::closedir(tasks);
  return found;
}

// A large answer to a client that takes it slowly goes out whole (sends
// that find the socket full wait for room and go on where they stopped),
// requests larger than one receive buffer are assembled, pipelined
// requests behind a large answer wait for it; and once all that is over,
// no kernel worker thread serves the ring: sockets are polled, never
// handed to iou-wrk threads.
TEST(PollerChoice, RingServesLargeAnswersAndRequestsWithoutWorkerThreads) {
  if (!kRingBuild) GTEST_SKIP() << "a build without the io_uring backend";
  Loop loop(Mechanism::completion);
  ASSERT_NE(loop.get(), nullptr) << loop.error();
  ASSERT_EQ(std::string(loop.get()->mechanism()), "io_uring");
  constexpr int kClients = 8;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_to(loop.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(send_all(fd, get("/large") + get("/after")));
  }
  // Slow readers: the answers wait in the server while the clients sleep.
  std::this_thread::sleep_for(100ms);
  for (const int fd : fds) {
    EXPECT_EQ(read_answer(fd), std::string(kLargeBody, 'l'));
    EXPECT_EQ(read_answer(fd), "/after:0");
  }
  // Bodies of one byte up to many receive buffers, each in one send.
  for (const std::size_t size : {std::size_t{1}, std::size_t{8191}, std::size_t{8193},
                                 std::size_t{100000}, std::size_t{700000}}) {
    SCOPED_TRACE(size);
    const std::string request =
        "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
        std::string(size, 'u');
    ASSERT_TRUE(send_all(fds[0], request + get("/next")));
    EXPECT_EQ(read_answer(fds[0]), "/up:" + std::to_string(size));
    EXPECT_EQ(read_answer(fds[0]), "/next:0");
  }
  for (int round = 0; round < 200; ++round) {
    const int fd = fds[static_cast<std::size_t>(round % kClients)];
    ASSERT_TRUE(send_all(fd, get("/r")));
    ASSERT_EQ(read_answer(fd), "/r:0");
  }
  for (const int fd : fds) {
    pending(fd).clear();
    ::close(fd);
  }
  EXPECT_EQ(threads_named("iou-wrk"), 0);
}

}  // namespace
}  // namespace lirn::io
