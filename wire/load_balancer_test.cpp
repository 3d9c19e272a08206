// lirn behind a load balancer: HAProxy, with a private configuration in a
// temporary folder, in front of two instances of lb_app on free loopback
// ports. A bounded keep-alive load runs through HAProxy while each instance
// in turn is stopped with SIGTERM (it drains) and started again: not one
// request may fail. Then the time a drain takes, from SIGTERM to exit, with
// a thousand idle and a hundred busy connections.
//
// Every process is started by this program and stopped by its id; every
// socket wait and every loop is bounded in time and count.
//
// Usage: load_balancer_test <path to lb_app> <path to haproxy>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "wire_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* g_app = nullptr;
const char* g_haproxy = nullptr;

long long ms_since(Clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// --- ports -----------------------------------------------------------------

sockaddr_in loopback(int port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// Why `port` on 127.0.0.1 cannot be used, or "" when it is free.
std::string port_problem(int port) {
  if (port == 9999) return "9999 belongs to the fixture server's tests";
  return wire::port_problem(port);
}

// `count` free ports on 127.0.0.1, below the range the system takes the
// local ports of outgoing connections from (so no client or health check
// of this test takes one while its instance is restarting), tried from a
// place that depends on this process, so that runs at the same time try
// different ones. Empty, after saying why, when too few are free.
std::vector<int> free_ports(int count) {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 20000;
  const int high = std::max(low + 1000, std::min(ephemeral_low, 32000));
  std::vector<int> ports;
  std::string refused;
  const int span = high - low;
  const int start = static_cast<int>(::getpid()) * 7919 % span;
  for (int i = 0; i < 200 && static_cast<int>(ports.size()) < count; ++i) {
    const int port = low + (start + i * 131) % span;
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
    const std::string problem = port_problem(port);
    if (problem.empty()) {
      ports.push_back(port);
    } else if (refused.size() < 600) {
      refused += "\n  port " + std::to_string(port) + ": " + problem;
    }
  }
  if (static_cast<int>(ports.size()) < count) {
    std::fprintf(stderr, "only %zu of %d free loopback ports found in %d-%d:%s\n", ports.size(),
                 count, low, high, refused.c_str());
    ports.clear();
  } else if (!refused.empty()) {
    std::printf("[ lb       ] ports in use, passed over:%s\n", refused.c_str());
  }
  return ports;
}

// --- a blocking loopback HTTP/1.1 client -------------------------------------

struct Answer {
  int status = 0;
  std::string head;  // letters in lower case
  std::string body;
  bool closes() const { return head.find("\r\nconnection: close\r\n") != std::string::npos; }
};

class Client {
 public:
  Client() = default;
  Client(Client&& other) noexcept { *this = std::move(other); }
  Client& operator=(Client&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(pending_, other.pending_);
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  // Connects to 127.0.0.1:`port`, from `source` when given; every later
  // send and receive waits at most `limit`.
  bool connect(int port, const char* source = nullptr, std::chrono::milliseconds limit = 5s) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval t{static_cast<time_t>(limit.count() / 1000),
              static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    if (source != nullptr) {
      const sockaddr_in from = loopback(0, source);
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        close();
        return false;
      }
    }
    const sockaddr_in to = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close();
      return false;
    }
    return true;
  }
  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // The next whole answer (framed by Content-Length), or nothing when the
  // connection ends or the wait runs out first.
  std::optional<Answer> read_answer() {
    for (int round = 0; round < 100000 && fd_ >= 0; ++round) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Answer a;
        a.head = lower(pending_.substr(0, end + 2));
        const std::size_t field = a.head.find("\r\ncontent-length:");
        const std::size_t length =
            field == std::string::npos ? 0 : std::strtoul(a.head.c_str() + field + 17, nullptr, 10);
        if (pending_.size() >= end + 4 + length) {
          a.status = a.head.starts_with("http/1.1 ") ? std::atoi(a.head.c_str() + 9) : -1;
          a.body = pending_.substr(end + 4, length);
          pending_.erase(0, end + 4 + length);
          return a;
        }
      }
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  std::optional<Answer> get(const std::string& target, const std::string& extra = "") {
    if (!send("GET " + target + " HTTP/1.1\r\nHost: lb\r\n" + extra + "\r\n")) return std::nullopt;
    return read_answer();
  }

  // True when the server ends the connection (an orderly close) within the wait.
  bool closed_by_server() {
    char c;
    return fd_ >= 0 && pending_.empty() && ::recv(fd_, &c, 1, 0) == 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// --- processes ---------------------------------------------------------------

using wire::Process;

// The folder of this run's configuration and console files, made on first
// use; removed at the end when every test passed.
const std::string& run_folder() {
  static const std::string folder = [] {
    std::string path = testing::TempDir() + "lirn-load-balancer.XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return std::string();
    return path + "/";
  }();
  return folder;
}

// --- an instance of lb_app -------------------------------------------------

class Instance {
 public:
  // `grace_ms`: the drain grace lb_app is started with; 0 for its own
  // default (1 s).
  Instance(std::string name, int port, int threads, int grace_ms = 0)
      : name_(std::move(name)), port_(port), threads_(threads), grace_ms_(grace_ms) {}

  // Starts it and waits (bounded) until it answers its health route; why
  // not, or nothing.
  std::optional<std::string> start() {
    ++starts_;
    if (const std::string problem = port_problem(port_); !problem.empty()) {
      return "port " + std::to_string(port_) + " for instance " + name_ +
             " is not free: " + problem;
    }
    std::vector<std::string> command = {g_app, std::to_string(port_), name_,
                                        std::to_string(threads_)};
    if (grace_ms_ > 0) command.push_back(std::to_string(grace_ms_));
    if (auto error = process_.start(
            command, run_folder() + "lb_app_" + name_ + "_" + std::to_string(starts_))) {
      return error;
    }
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (!process_.alive())
        return "lb_app " + name_ + " " + process_.ended_how() + ": " + process_.err_text();
      Client probe;
      if (probe.connect(port_, nullptr, 1s)) {
        const std::optional<Answer> a = probe.get("/health");
        if (a && a->status == 200 && a->body == "OK") return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "lb_app " + name_ + " did not answer /health on port " + std::to_string(port_) +
           " within 10 s";
  }

  Process& process() { return process_; }
  const std::string& name() const { return name_; }
  int port() const { return port_; }

 private:
  std::string name_;
  int port_;
  int threads_;
  int grace_ms_;
  int starts_ = 0;
  Process process_;
};

// --- the load ----------------------------------------------------------------

// Keep-alive clients, each on a thread of its own, sending requests to the
// balancer one after another until told to stop, at most `max_requests`
// each and never past `deadline`. Every answer must be a 200 with an
// instance's name; anything else is a failure, and the client reconnects.
// With `posts`, every request is a POST of a small body, answered with the
// instance's name and the body's size.
class Load {
 public:
  Load(int port, int clients, int max_requests, Clock::time_point deadline, bool posts = false)
      : posts_(posts) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back(
          [this, port, c, max_requests, deadline] { run(port, c, max_requests, deadline); });
    }
  }
  ~Load() { finish(); }

  void finish() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  int answered_by(char name) const { return name == 'a' ? by_a_.load() : by_b_.load(); }
  int answered() const { return by_a_.load() + by_b_.load(); }
  int failed() const { return failed_.load(); }
  std::string failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  void run(int port, int client, int max_requests, Clock::time_point deadline) {
    const auto begin = Clock::now();
    Client c;
    for (int i = 0; i < max_requests && !stop_ && Clock::now() < deadline; ++i) {
      if (!c.ok() && !c.connect(port)) {
        fail(client, i, begin, "could not connect to HAProxy");
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // Some requests take a while, so that a drain finds answers to finish.
      const std::string target = posts_       ? "/upload"
                                 : i % 2 == 0 ? "/name"
                                              : "/work?ms=" + std::to_string(5 + i % 4 * 10);
      const std::string body(static_cast<std::size_t>(100 + i % 7 * 50), 'p');
      const std::string size = posts_ ? " " + std::to_string(body.size()) : "";
      std::optional<Answer> a;
      if (!posts_) {
        a = c.get(target);
      } else if (c.send("POST /upload HTTP/1.1\r\nHost: lb\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body)) {
        a = c.read_answer();
      }
      if (!a || a->status != 200 || (a->body != "a" + size && a->body != "b" + size)) {
        fail(client, i, begin,
             !a ? "no answer to " + target
                : "answer " + std::to_string(a->status) + " \"" + a->body + "\" to " + target);
        c.close();
        continue;
      }
      (a->body[0] == 'a' ? by_a_ : by_b_).fetch_add(1);
      if (a->closes()) c.close();
    }
  }

  void fail(int client, int request, Clock::time_point begin, const std::string& what) {
    failed_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (failures_.size() < 2000) {
      failures_ += "\n  client " + std::to_string(client) + ", request " + std::to_string(request) +
                   " at " + std::to_string(ms_since(begin)) + " ms: " + what;
    }
  }

  bool posts_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> by_a_{0};
  std::atomic<int> by_b_{0};
  std::atomic<int> failed_{0};
  std::mutex mutex_;
  std::string failures_;
};

// HAProxy's configuration for two instances, on `ports` (the balancer's,
// then the instances'), with what makes a drain lose nothing.
std::string haproxy_configuration(const std::vector<int>& ports) {
  const auto port = [&](int i) { return std::to_string(ports[static_cast<std::size_t>(i)]); };
  return "global\n"
         "  maxconn 2000\n"
         "\n"
         "defaults\n"
         "  mode http\n"
         "  timeout connect 1s\n"
         "  timeout client 10s\n"
         "  timeout server 10s\n"
         "  timeout http-keep-alive 10s\n"
         "  timeout check 1s\n"
         "  # The client's address reaches the application in X-Forwarded-For,\n"
         "  # appended after any the client sent: ctx.client_address(true).\n"
         "  option forwardfor\n"
         "  # A draining instance closes its listening socket once its grace\n"
         "  # ends: a connection refused is tried again (conn-failure), and so is\n"
         "  # a request sent on a kept connection that an instance without a grace\n"
         "  # closes as idle at that moment (empty-response: closed, nothing\n"
         "  # answered). Without empty-response HAProxy closes its client's\n"
         "  # connection unanswered instead, for the client to retry.\n"
         "  retries 3\n"
         "  retry-on conn-failure empty-response\n"
         "  # Every retry goes to another instance, not the one that failed.\n"
         "  option redispatch 1\n"
         "\n"
         "frontend lb\n"
         "  bind 127.0.0.1:" +
         port(0) +
         "\n"
         "  default_backend instances\n"
         "\n"
         "backend instances\n"
         "  balance roundrobin\n"
         "  # A request sent and not answered may have been served: only GET and\n"
         "  # HEAD are sent again for anything but a connection that failed.\n"
         "  http-request disable-l7-retry unless METH_GET\n"
         "  # Health: GET /health must answer 200. Checked every 200 ms, down\n"
         "  # after 2 failures, up again after 2 successes: an instance that\n"
         "  # drains is out within about half a second (retries cover the time\n"
         "  # until then), and one that started again is back as fast.\n"
         "  option httpchk\n"
         "  http-check send meth GET uri /health ver HTTP/1.1 hdr Host lb\n"
         "  http-check expect status 200\n"
         "  default-server check inter 200ms fall 2 rise 2\n"
         "  server a 127.0.0.1:" +
         port(1) +
         "\n"
         "  server b 127.0.0.1:" +
         port(2) + "\n";
}

// A plain configuration, with nothing that papers over a drain: no
// `retry-on` (so only a connection that could not be made is tried again,
// HAProxy's default), `retries 3` and `option redispatch`, and an HTTP
// health check every 200 ms. The instances' grace covers the checks that
// take a draining one out (its health route answers 503).
std::string plain_haproxy_configuration(const std::vector<int>& ports) {
  const auto port = [&](int i) { return std::to_string(ports[static_cast<std::size_t>(i)]); };
  return "global\n"
         "  maxconn 2000\n"
         "\n"
         "defaults\n"
         "  mode http\n"
         "  timeout connect 1s\n"
         "  timeout client 10s\n"
         "  timeout server 10s\n"
         "  timeout check 1s\n"
         "  retries 3\n"
         "  option redispatch\n"
         "\n"
         "frontend lb\n"
         "  bind 127.0.0.1:" +
         port(0) +
         "\n"
         "  default_backend instances\n"
         "\n"
         "backend instances\n"
         "  balance roundrobin\n"
         "  option httpchk\n"
         "  http-check send meth GET uri /health ver HTTP/1.1 hdr Host lb\n"
         "  http-check expect status 200\n"
         "  default-server check inter 200ms fall 2 rise 2\n"
         "  server a 127.0.0.1:" +
         port(1) +
         "\n"
         "  server b 127.0.0.1:" +
         port(2) + "\n";
}

// Waits (bounded) until `done()`; true once it is.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// --- the tests ---------------------------------------------------------------

// Two instances behind HAProxy under a keep-alive load; each in turn, twice,
// drains on SIGTERM and starts again. No request fails, and the client's
// address reaches the instances through X-Forwarded-For.
TEST(LoadBalancer, RollingRestartLosesNoRequest) {
  ASSERT_FALSE(run_folder().empty()) << "no temporary folder in " << testing::TempDir();
  const std::vector<int> ports = free_ports(3);
  ASSERT_EQ(ports.size(), 3u) << "no free loopback ports: see the line above";
  Instance a("a", ports[1], 2);
  Instance b("b", ports[2], 2);
  for (Instance* instance : {&a, &b}) {
    if (auto error = instance->start()) FAIL() << *error;
  }
  const std::string config = run_folder() + "haproxy.cfg";
  std::ofstream(config) << haproxy_configuration(ports);
  Process check;
  ASSERT_EQ(check.start({g_haproxy, "-c", "-q", "-f", config}, run_folder() + "haproxy_check"),
            std::nullopt);
  ASSERT_TRUE(check.wait_exit(10s));
  ASSERT_EQ(check.exit_status(), 0) << "haproxy refuses the configuration: " << check.err_text();
  // In the foreground (-db): it is this program's child, stopped by its id.
  Process haproxy;
  ASSERT_EQ(haproxy.start({g_haproxy, "-db", "-f", config}, run_folder() + "haproxy"),
            std::nullopt);
  // Both instances answer through it before the load starts.
  bool seen_a = false;
  bool seen_b = false;
  ASSERT_TRUE(wait_until(
      [&] {
        Client c;
        if (!haproxy.alive() || !c.connect(ports[0], nullptr, 1s)) return false;
        for (int i = 0; i < 4; ++i) {
          const std::optional<Answer> answer = c.get("/name");
          if (!answer) return false;
          seen_a = seen_a || answer->body == "a";
          seen_b = seen_b || answer->body == "b";
        }
        return seen_a && seen_b;
      },
      10s))
      << "HAProxy did not serve both instances within 10 s; haproxy "
      << (haproxy.alive() ? "runs" : haproxy.ended_how()) << ": " << haproxy.err_text();

  // The client's address, not HAProxy's: from 127.0.0.2, with a forged
  // X-Forwarded-For that HAProxy's own line comes after.
  {
    Client c;
    ASSERT_TRUE(c.connect(ports[0], "127.0.0.2"));
    const std::optional<Answer> answer = c.get("/client", "X-Forwarded-For: 203.0.113.9\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "127.0.0.1 127.0.0.2") << "peer address, then client_address(true)";
  }

  const auto begin = Clock::now();
  // The deadline only bounds the load: finish() ends it.
  Load load(ports[0], 8, 100000, begin + 60s);
  ASSERT_TRUE(
      wait_until([&] { return load.answered_by('a') > 50 && load.answered_by('b') > 50; }, 5s));
  // Each in turn, twice: a, b, a, b.
  for (Instance* instance : {&a, &b, &a, &b}) {
    Process& p = instance->process();
    const char name = instance->name()[0];
    const auto stopping = Clock::now();
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait_exit(15s)) << "instance " << name << " did not end within 15 s of SIGTERM";
    EXPECT_EQ(p.exit_status(), 0) << "instance " << name << " " << p.ended_how() << ": "
                                  << p.err_text();
    const long long drained_ms = ms_since(stopping);
    // The other instance serves everything meanwhile.
    const char other = name == 'a' ? 'b' : 'a';
    const int other_before = load.answered_by(other);
    EXPECT_TRUE(wait_until([&] { return load.answered_by(other) > other_before + 20; }, 10s))
        << "the other instance served nothing within 10 s while " << name << " was down";
    if (auto error = instance->start()) FAIL() << *error;
    const int before = load.answered_by(name);
    EXPECT_TRUE(wait_until([&] { return load.answered_by(name) > before + 20; }, 10s))
        << "instance " << name << " was not served again within 10 s of starting";
    std::printf(
        "[ lb       ] instance %c: drained and exited %lld ms after SIGTERM, served again %lld ms after it\n",
        name, drained_ms, ms_since(stopping));
  }
  // Both serve on after the last restart.
  const int a_before = load.answered_by('a');
  const int b_before = load.answered_by('b');
  EXPECT_TRUE(wait_until(
      [&] {
        return load.answered_by('a') > a_before + 20 && load.answered_by('b') > b_before + 20;
      },
      10s))
      << "both instances were not served again within 10 s of the last restart";
  load.finish();
  const long long took = ms_since(begin);
  std::printf("[ lb       ] %d requests through HAProxy in %lld ms (%d by a, %d by b), %d failed\n",
              load.answered() + load.failed(), took, load.answered_by('a'), load.answered_by('b'),
              load.failed());
  EXPECT_EQ(load.failed(), 0) << "failed requests:" << load.failures();
  EXPECT_GT(load.answered(), 500);
  EXPECT_TRUE(haproxy.alive()) << "haproxy " << haproxy.ended_how() << ": " << haproxy.err_text();
  haproxy.stop();
  for (Instance* instance : {&a, &b}) {
    Process& p = instance->process();
    p.stop();
    EXPECT_EQ(p.exit_status(), 0) << "instance " << instance->name() << " " << p.ended_how() << ": "
                                  << p.err_text();
  }
}

// The same behind a plain configuration (no `retry-on`: a request sent on
// a connection that the instance closed unanswered would be an error), in
// short: GET load, then POST load, each instance restarted once under it.
// The drain grace answers every request that reaches a draining instance,
// saying "Connection: close", and its health route says 503 so that HAProxy
// takes it out before the grace ends.
TEST(LoadBalancerPlain, RollingRestartWithoutRetryOnLosesNothing) {
  ASSERT_FALSE(run_folder().empty()) << "no temporary folder in " << testing::TempDir();
  for (const bool posts : {false, true}) {
    const char* method = posts ? "POST" : "GET";
    SCOPED_TRACE(method);
    const std::vector<int> ports = free_ports(3);
    ASSERT_EQ(ports.size(), 3u) << "no free loopback ports: see the line above";
    // A grace of 5 s, not lb_app's 1 s: without `retry-on` a request that
    // HAProxy sends on a kept connection as the grace ends (and the
    // instance closes it as idle) is lost, so the grace must outlast the
    // checks that take the instance out, however late a loaded machine
    // runs them (2 rounds of 200 ms, each allowed 1 s). The drain still
    // ends as soon as HAProxy stops sending (no connection is left),
    // within a second as a rule: it is that event that ends it, not the
    // grace's end.
    constexpr int kGraceMs = 5000;
    Instance a("a", ports[1], 2, kGraceMs);
    Instance b("b", ports[2], 2, kGraceMs);
    for (Instance* instance : {&a, &b}) {
      if (auto error = instance->start()) FAIL() << *error;
    }
    const std::string config = run_folder() + "haproxy_plain_" + method + ".cfg";
    std::ofstream(config) << plain_haproxy_configuration(ports);
    Process check;
    ASSERT_EQ(check.start({g_haproxy, "-c", "-q", "-f", config},
                          run_folder() + "haproxy_plain_check_" + method),
              std::nullopt);
    ASSERT_TRUE(check.wait_exit(10s));
    ASSERT_EQ(check.exit_status(), 0) << "haproxy refuses the configuration: " << check.err_text();
    Process haproxy;
    ASSERT_EQ(
        haproxy.start({g_haproxy, "-db", "-f", config}, run_folder() + "haproxy_plain_" + method),
        std::nullopt);
    bool seen_a = false;
    bool seen_b = false;
    ASSERT_TRUE(wait_until(
        [&] {
          Client c;
          if (!haproxy.alive() || !c.connect(ports[0], nullptr, 1s)) return false;
          for (int i = 0; i < 4; ++i) {
            const std::optional<Answer> answer = c.get("/name");
            if (!answer) return false;
            seen_a = seen_a || answer->body == "a";
            seen_b = seen_b || answer->body == "b";
          }
          return seen_a && seen_b;
        },
        10s))
        << "HAProxy did not serve both instances within 10 s; haproxy "
        << (haproxy.alive() ? "runs" : haproxy.ended_how()) << ": " << haproxy.err_text();

    const auto begin = Clock::now();
    // The deadline only bounds the load: finish() ends it.
    Load load(ports[0], 16, 100000, begin + 60s, posts);
    ASSERT_TRUE(
        wait_until([&] { return load.answered_by('a') > 50 && load.answered_by('b') > 50; }, 5s));
    for (Instance* instance : {&a, &b}) {
      Process& p = instance->process();
      const char name = instance->name()[0];
      const auto stopping = Clock::now();
      p.signal(SIGTERM);
      ASSERT_TRUE(p.wait_exit(15s)) << "instance " << name << " did not end within 15 s of SIGTERM";
      EXPECT_EQ(p.exit_status(), 0)
          << "instance " << name << " " << p.ended_how() << ": " << p.err_text();
      const long long drained_ms = ms_since(stopping);
      if (auto error = instance->start()) FAIL() << *error;
      const int before = load.answered_by(name);
      EXPECT_TRUE(wait_until([&] { return load.answered_by(name) > before + 20; }, 10s))
          << "instance " << name << " was not served again within 10 s of starting";
      std::printf(
          "[ lb plain ] %s: instance %c drained and exited %lld ms after SIGTERM, served again "
          "%lld ms after it\n",
          method, name, drained_ms, ms_since(stopping));
    }
    const int a_before = load.answered_by('a');
    const int b_before = load.answered_by('b');
    EXPECT_TRUE(wait_until(
        [&] {
          return load.answered_by('a') > a_before + 20 && load.answered_by('b') > b_before + 20;
        },
        10s))
        << "both instances were not served again within 10 s of the last restart";
    load.finish();
    std::printf(
        "[ lb plain ] %s: %d requests through HAProxy in %lld ms (%d by a, %d by b), %d failed\n",
        method, load.answered() + load.failed(), ms_since(begin), load.answered_by('a'),
        load.answered_by('b'), load.failed());
    EXPECT_EQ(load.failed(), 0) << "failed requests:" << load.failures();
    EXPECT_GT(load.answered(), 500);
    EXPECT_TRUE(haproxy.alive()) << "haproxy " << haproxy.ended_how() << ": " << haproxy.err_text();
    haproxy.stop();
    for (Instance* instance : {&a, &b}) {
      Process& p = instance->process();
      p.stop();
      EXPECT_EQ(p.exit_status(), 0)
          << "instance " << instance->name() << " " << p.ended_how() << ": " << p.err_text();
    }
  }
}

// The time from SIGTERM to exit of one instance on four threads holding a
// thousand idle kept-alive connections and a hundred busy ones; printed.
// Busy first with handlers that sleep 200 ms (each loop answers its share
// one after another), then with bodies still arriving, whose last bytes
// come 200 ms after the signal. Every busy connection gets its whole
// answer, every idle one is closed, and the drain ends well within its 10 s.
TEST(Drain, TimeFromSigtermToExit) {
  constexpr int kIdle = 1000;
  constexpr int kBusy = 100;
  constexpr int kThreads = 4;
  ASSERT_FALSE(run_folder().empty());
  for (const bool sleeping : {true, false}) {
    const std::vector<int> ports = free_ports(1);
    ASSERT_EQ(ports.size(), 1u) << "no free loopback port: see the line above";
    Instance instance("d", ports[0], kThreads);
    if (auto error = instance.start()) FAIL() << *error;
    std::vector<Client> idle(kIdle);
    for (int i = 0; i < kIdle; ++i) {
      ASSERT_TRUE(idle[static_cast<std::size_t>(i)].connect(ports[0])) << "idle connection " << i;
      const std::optional<Answer> answer = idle[static_cast<std::size_t>(i)].get("/health");
      ASSERT_TRUE(answer && answer->status == 200) << "idle connection " << i;
    }
    std::vector<Client> busy(kBusy);
    const std::string body(1000, 'x');
    for (int i = 0; i < kBusy; ++i) {
      Client& c = busy[static_cast<std::size_t>(i)];
      ASSERT_TRUE(c.connect(ports[0], nullptr, 15s)) << "busy connection " << i;
      ASSERT_TRUE(sleeping
                      ? c.send("GET /work?ms=200 HTTP/1.1\r\nHost: d\r\n\r\n")
                      : c.send("POST /upload HTTP/1.1\r\nHost: d\r\nContent-Length: 1000\r\n\r\n" +
                               body.substr(0, 500)));
    }
    std::this_thread::sleep_for(50ms);  // the requests have arrived
    Process& p = instance.process();
    const auto signalled = Clock::now();
    p.signal(SIGTERM);
    if (!sleeping) {
      std::this_thread::sleep_for(200ms);
      for (Client& c : busy) ASSERT_TRUE(c.send(body.substr(500)));
    }
    // Each busy client reads its answer and closes, as a client told
    // "Connection: close" does (the server waits for that close, up to 2 s,
    // so that unread bytes do not turn its own into a reset).
    std::atomic<int> answered{0};
    std::atomic<int> said_close{0};
    std::thread reader([&] {
      for (Client& c : busy) {
        const std::optional<Answer> answer = c.read_answer();
        if (answer && answer->status == 200 && answer->body == (sleeping ? "d" : "d 1000")) {
          answered.fetch_add(1);
          if (answer->closes()) said_close.fetch_add(1);
        }
        c.close();
      }
    });
    const bool ended = p.wait_exit(15s);
    const long long took = ms_since(signalled);
    reader.join();
    ASSERT_TRUE(ended) << "the instance did not end within 15 s of SIGTERM";
    EXPECT_EQ(p.exit_status(), 0) << p.ended_how() << ": " << p.err_text();
    int closed = 0;
    for (Client& c : idle) closed += c.closed_by_server() ? 1 : 0;
    std::printf(
        "[ drain    ] %d idle + %d busy connections (%s), %d threads: SIGTERM to exit %lld ms; "
        "%d busy answered (%d saying close), %d idle closed\n",
        kIdle, kBusy,
        sleeping ? "handlers sleeping 200 ms" : "bodies arriving 200 ms after SIGTERM", kThreads,
        took, answered.load(), said_close.load(), closed);
    RecordProperty(sleeping ? "drain_ms_sleeping_handlers" : "drain_ms_arriving_bodies",
                   std::to_string(took));
    EXPECT_EQ(answered.load(), kBusy);
    // Only a handler already running when the signal came (one per loop)
    // answers as it began: keep-alive; the connection closes after it.
    EXPECT_GE(said_close.load(), kBusy - kThreads);
    EXPECT_EQ(closed, kIdle);
    EXPECT_LT(took, 10000) << "the drain ran into its time limit";
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <path to lb_app> <path to haproxy>\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < 3; ++i) {
    if (::access(argv[i], X_OK) != 0) {
      std::fprintf(stderr, "%s: cannot run %s: %s%s\n", argv[0], argv[i], std::strerror(errno),
                   i == 2 ? "; install Debian's haproxy (scripts/setup.sh does)" : "");
      return 2;
    }
  }
  g_app = argv[1];
  g_haproxy = argv[2];
  ::signal(SIGPIPE, SIG_IGN);
  // A thousand and more client sockets at once.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 8192) {
    limit.rlim_cur = std::min<rlim_t>(8192, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int result = RUN_ALL_TESTS();
  if (!run_folder().empty()) {
    if (result == 0) {
      std::filesystem::remove_all(run_folder());
    } else {
      std::printf("console files and HAProxy's configuration are kept in %s\n",
                  run_folder().c_str());
    }
  }
  return result;
}
