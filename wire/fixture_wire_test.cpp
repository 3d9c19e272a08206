// Wire tests: start the real fixture_server, talk to it over loopback
// sockets and check the exact bytes it sends.
//
// Usage: fixture_wire_test <path to fixture_server>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPort = 9999;
constexpr auto kIoTimeout = std::chrono::seconds(5);
const char* g_server_path = nullptr;

// --- a minimal blocking client -------------------------------------------

class Client {
 public:
  explicit Client(bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(kPort);
      addr.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    connected_ = rc == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads whole answers (framed by Content-Length) until `count` have
  // arrived, the server closes, or the time-out passes.
  // An answer to HEAD announces a length but carries no body: `head` says so.
  std::vector<std::string> answers(std::size_t count, bool head = false) {
    std::vector<std::string> out;
    while (out.size() < count) {
      if (auto one = take_answer(head)) {
        out.push_back(*one);
        continue;
      }
      if (!read_more()) break;
    }
    return out;
  }

  std::string answer(bool head = false) {
    auto all = answers(1, head);
    return all.empty() ? std::string() : all[0];
  }

  // True when the server closes the connection within the time-out, with no
  // further bytes.
  bool closed_by_server() {
    while (read_more()) {
    }
    return eof_ && pending_.empty();
  }

 private:
  std::optional<std::string> take_answer(bool head) {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const std::size_t cl = pending_.find("Content-Length: ");
    if (!head && cl != std::string::npos && cl < head_end) length = std::stoul(pending_.substr(cl + 16));
    const std::size_t total = head_end + 4 + length;
    if (pending_.size() < total) return std::nullopt;
    std::string one = pending_.substr(0, total);
    pending_.erase(0, total);
    return one;
  }

  bool read_more() {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count()));
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

bool port_is_free() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool in_use = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return !in_use;
}

// --- the server process --------------------------------------------------

struct ServerProcess {
  pid_t pid = -1;
  std::string stdout_path;
  std::string stderr_path;

  static ServerProcess start(const std::string& tag) {
    ServerProcess p;
    p.stdout_path = testing::TempDir() + "fixture_" + tag + ".out";
    p.stderr_path = testing::TempDir() + "fixture_" + tag + ".err";
    p.pid = ::fork();
    if (p.pid == 0) {
      const int out = ::open(p.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(p.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // The server gets only the standard descriptors, not the test's sockets.
      ::close_range(3, ~0U, 0);
      ::execl(g_server_path, g_server_path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return p;
  }

  // Waits (bounded) for the process to end; its exit status, or nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FixtureServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!port_is_free()) {
      setup_error_ = "port 9999 is in use by another process; stop it and run the tests again";
      return;
    }
    server_ = ServerProcess::start("main");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Client().connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    setup_error_ = "fixture_server did not accept connections on port 9999 within 10 s";
  }
  static void TearDownTestSuite() { server_.stop(); }

  void SetUp() override {
    if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
  }

  static inline ServerProcess server_;
  static inline std::string setup_error_;
};

constexpr const char* kKeepAlive = "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n";

std::string routed(const std::string& status, const std::string& extra, const std::string& type,
                   const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + extra + "X-Middleware: applied\r\nContent-Type: " + type +
         "\r\n" + kKeepAlive + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kText = "text/plain; charset=utf-8";
const std::string kJson = "application/json; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";

TEST_F(FixtureServer, PrintsItsStartLines) {
  EXPECT_EQ(read_file(server_.stdout_path),
            "[test-server] Starting on port 9999...\n"
            "[lirn] Listening on http://127.0.0.1:9999/ (picoev)\n");
  EXPECT_EQ(read_file(server_.stderr_path), "");
}

TEST_F(FixtureServer, AnswersEveryRouteByteForByte) {
  struct Case {
    std::string request_line;
    std::string expected;
  };
  const Case cases[] = {
      {"GET /", routed("200 OK", "", kText, "Hello World")},
      {"GET /health", routed("200 OK", "", kText, "OK")},
      {"GET /api/health", routed("200 OK", "", kText, "OK")},
      {"GET /api/users", routed("200 OK", "", kJson, "{\"users\": []}")},
      {"POST /api/users", routed("201 Created", "", kJson, "{\"created\": true}")},
      {"GET /api/users/abc", routed("200 OK", "", kJson, "{\"id\": \"abc\"}")},
      {"PUT /api/users/7", routed("200 OK", "", kJson, "{\"id\": \"7\", \"updated\": true}")},
      {"DELETE /api/users/7", routed("200 OK", "", kJson, "{\"id\": \"7\", \"deleted\": true}")},
      {"PATCH /api/users/7", routed("200 OK", "", kJson, "{\"id\": \"7\", \"patched\": true}")},
      {"GET /api/users/123/posts/789",
       routed("200 OK", "", kJson, "{\"user_id\": \"123\", \"post_id\": \"789\"}")},
      {"GET /api/categories/tech/items/laptop",
       routed("200 OK", "", kJson, "{\"category\": \"tech\", \"item\": \"laptop\"}")},
      {"GET /api/search", routed("200 OK", "", kJson, "{\"query\": \"\", \"limit\": 10, \"page\": 1}")},
      {"GET /api/search?q=hello&limit=10&page=1",
       routed("200 OK", "", kJson, "{\"query\": \"hello\", \"limit\": 10, \"page\": 1}")},
      {"GET /api/search?limit=abc",
       routed("200 OK", "", kJson, "{\"query\": \"\", \"limit\": abc, \"page\": 1}")},
      {"GET /api/json", routed("200 OK", "", kJson, "{\"message\": \"JSON response\"}")},
      {"GET /api/html",
       routed("200 OK", "", kHtml, "<html><body><h1>HTML Response</h1></body></html>")},
      {"GET /api/created", routed("201 Created", "", kJson, "{\"created\": true}")},
      {"GET /api/custom-header",
       routed("200 OK", "X-Custom-Header: custom-value\r\n", kText, "OK")},
      {"GET /api/middleware-test", routed("200 OK", "", kText, "middleware test")},
      {"GET /api/middleware-order", routed("200 OK", "", kJson, "{\"order\": \"correct\"}")},
      // No body follows a HEAD answer, so the next answer on the connection must be intact.
      {"HEAD /api/health",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n" +
           std::string(kKeepAlive) + "Content-Length: 45\r\n\r\n"},
      {"GET /nonexistent/path/here?x=1",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n" +
           std::string(kKeepAlive) +
           "Content-Length: 56\r\n\r\n{\"error\": \"Not Found\", \"path\": \"/nonexistent/path/here\"}"},
  };
  Client client;  // one keep-alive connection for all of them
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    client.send(c.request_line + " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n");
    EXPECT_EQ(client.answer(c.request_line.starts_with("HEAD ")), c.expected) << c.request_line;
  }
}

TEST_F(FixtureServer, ClosesAfterAnsweringAClose) {
  struct Case {
    const char* request;
    const char* status_and_connection;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", "Connection: close\r\n"},
      {"GET /health HTTP/1.0\r\n\r\n", "Connection: close\r\n"},
      {"GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n", "Connection: close\r\n"},
  };
  for (const Case& c : cases) {
    Client client;
    client.send(c.request);
    const std::string answer = client.answer();
    EXPECT_NE(answer.find(c.status_and_connection), std::string::npos) << c.request << answer;
    EXPECT_EQ(answer.find("Keep-Alive:"), std::string::npos) << c.request;
    EXPECT_TRUE(client.closed_by_server()) << c.request;
  }
  // HTTP/1.0 that asks for keep-alive keeps it.
  Client client;
  client.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.answer(), routed("200 OK", "", kText, "OK"));
  client.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(client.answer(), routed("200 OK", "", kText, "Hello World"));
}

TEST_F(FixtureServer, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  Client client;
  client.send(
      "GET /api/users/1 HTTP/1.1\r\n\r\n"
      "GET /api/users/2 HTTP/1.1\r\n\r\n"
      "GET /health HTTP/1.1\r\n\r\n");
  const auto answers = client.answers(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], routed("200 OK", "", kJson, "{\"id\": \"1\"}"));
  EXPECT_EQ(answers[1], routed("200 OK", "", kJson, "{\"id\": \"2\"}"));
  EXPECT_EQ(answers[2], routed("200 OK", "", kText, "OK"));

  // A head that arrives in pieces is answered once, when it is complete.
  for (const char* piece : {"GE", "T /hea", "lth HTTP/1.1\r", "\nHost: x\r\n", "\r\n"}) {
    client.send(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  client.send("GET / HTTP/1.1\r\n\r\n");
  const auto more = client.answers(2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0], routed("200 OK", "", kText, "OK"));
  EXPECT_EQ(more[1], routed("200 OK", "", kText, "Hello World"));
}

TEST_F(FixtureServer, RequestBodyIsFramedByContentLength) {
  Client client;
  // The body bytes "GET / HTTP/1.1..." must not be taken for a second request.
  const std::string body = "GET /smuggled HTTP/1.1\r\n\r\n";
  client.send("POST /api/users HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body + "GET /health HTTP/1.1\r\n\r\n");
  const auto answers = client.answers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], routed("201 Created", "", kJson, "{\"created\": true}"));
  EXPECT_EQ(answers[1], routed("200 OK", "", kText, "OK"));
}

TEST_F(FixtureServer, RefusesMalformedRequestsAndCloses) {
  const std::pair<const char*, const char*> cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\n", "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const auto& [request, status] : cases) {
    Client client;
    client.send(request);
    const std::string answer = client.answer();
    EXPECT_TRUE(answer.starts_with(status)) << request << " got: " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << request;
    EXPECT_TRUE(client.closed_by_server()) << request;
  }
  Client healthy;
  healthy.send("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(healthy.answer(), routed("200 OK", "", kText, "OK"));
}

TEST_F(FixtureServer, ReachableOverIpv4AndIpv6) {
  for (bool ipv6 : {false, true}) {
    Client client(ipv6);
    ASSERT_TRUE(client.connected()) << (ipv6 ? "::1" : "127.0.0.1");
    client.send("GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.answer(), routed("200 OK", "", kText, "OK")) << (ipv6 ? "::1" : "127.0.0.1");
  }
}

TEST_F(FixtureServer, SecondServerOnTheSamePortReportsAndExits) {
  ServerProcess second = ServerProcess::start("second");
  const std::optional<int> status = second.wait_exit(std::chrono::seconds(10));
  if (!status) second.stop();
  ASSERT_TRUE(status.has_value()) << "the second server kept running";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read_file(second.stdout_path), "[test-server] Starting on port 9999...\n");
  EXPECT_TRUE(read_file(second.stderr_path).starts_with("[lirn] Failed to create picoev server: "))
      << read_file(second.stderr_path);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path to fixture_server>\n", argv[0]);
    return 2;
  }
  g_server_path = argv[1];
  ::signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
