#pragma once
// Shared by the wire tests: a loopback client whose every socket is
// non-blocking and every wait a poll() with a deadline, the fixture_server
// process they start and stop by its id, and the answers of the fixture
// application. Every loop is bounded in count and in time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace wire {

using Clock = std::chrono::steady_clock;

#if defined(LIRN_WIRE_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr int kPort = 9999;
// How long a well-behaved client may wait for its answer while others misbehave.
inline constexpr std::chrono::milliseconds kPrompt{kSanitized ? 3000 : 1000};
// The longest any single exchange may take before a test gives up on it.
inline constexpr std::chrono::milliseconds kIoTimeout{5000};

// The fixture_server under test, from the command line (see init()).
inline const char* g_server_path = nullptr;

inline Clock::time_point within(std::chrono::milliseconds limit) { return Clock::now() + limit; }

inline int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
}

// The folder of this run's console files (with a "/" at the end), made on
// first use: runs of the wire tests in other checkouts at the same time have
// folders of their own.
inline const std::string& run_folder() {
  static const std::string folder = [] {
    std::string path = testing::TempDir() + "lirn-fixture-server.XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      std::fprintf(stderr, "cannot create a folder in %s: %s\n", testing::TempDir().c_str(),
                   std::strerror(errno));
      return std::string();
    }
    return path + "/";
  }();
  return folder;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Shows control bytes, so a failure message stays one readable line.
inline std::string printable(std::string_view bytes, std::size_t limit = 300) {
  std::string out;
  for (const char c : bytes.substr(0, limit)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

// --- the answers of the fixture application ----------------------------------

inline const std::string kText = "text/plain; charset=utf-8";
inline const std::string kJson = "application/json; charset=utf-8";
inline const std::string kHtml = "text/html; charset=utf-8";
inline constexpr const char* kKeepAlive =
    "Connection: keep-alive\r\nKeep-Alive: timeout=30, max=10000\r\n";

// The answer of a route behind the fixture's middleware, on a kept connection;
// `extra` is header lines the route adds before the content type.
inline std::string routed(const std::string& status, const std::string& extra,
                          const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + extra + "X-Middleware: applied\r\nContent-Type: " + type +
         "\r\n" + kKeepAlive + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// --- one client connection ---------------------------------------------------

class Conn {
 public:
  enum class Read { data, end, reset, timeout };

  Conn() = default;
  Conn(Conn&& other) noexcept { *this = std::move(other); }
  Conn& operator=(Conn&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      pending_ = std::move(other.pending_);
      ended_ = other.ended_;
    }
    return *this;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close(); }

  // A connection to 127.0.0.1:9999 (or [::1]:9999), established within
  // `limit`; a receive buffer size, when given, is set before connecting so
  // the window the server sees is small from the start.
  static Conn open(std::chrono::milliseconds limit = kIoTimeout, int receive_buffer = 0,
                   bool ipv6 = false) {
    Conn c;
    const int fd =
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return c;
    c.fd_ = fd;
    if (receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kPort);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 && errno != EINPROGRESS) {
      c.close();
      return c;
    }
    if (rc != 0) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        c.close();
      }
    }
    return c;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes`, waiting for room until the deadline.
  bool send_all(std::string_view bytes, Clock::time_point deadline) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, ms_until(deadline)) != 1) return false;
    }
    return true;
  }
  bool send_all(std::string_view bytes) { return send_all(bytes, within(kIoTimeout)); }

  // Sends what the socket takes at once, without waiting; the bytes taken.
  std::size_t send_some(std::string_view bytes) {
    if (fd_ < 0 || bytes.empty()) return 0;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Waits for bytes until the deadline and keeps what arrived for take_buffered() and answers().
  Read read_some(Clock::time_point deadline) {
    if (fd_ < 0 || ended_) return Read::end;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms_until(deadline)) != 1) return Read::timeout;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      pending_.append(chunk, static_cast<std::size_t>(n));
      return Read::data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::data;
    ended_ = true;
    return n == 0 ? Read::end : Read::reset;
  }

  // Everything the server sends until it ends the connection or the
  // deadline passes; `ended` says whether it ended (a close or a reset).
  std::string read_to_end(Clock::time_point deadline, bool& ended) {
    for (int round = 0; round < 100000; ++round) {
      const Read r = read_some(deadline);
      if (r == Read::timeout) break;
      if (r == Read::end || r == Read::reset) break;
    }
    ended = ended_;
    return std::exchange(pending_, std::string());
  }

  // True when the server ends the connection before the deadline and sends
  // nothing beyond the answers already taken.
  bool closed_by_server(Clock::time_point deadline) {
    bool ended = false;
    const bool nothing_more = read_to_end(deadline, ended).empty();
    return nothing_more && ended;
  }

  // Whole answers, framed by their Content-Length, until `count` have
  // arrived, the connection ends or the deadline passes. Answers to HEAD
  // announce a length but carry no body: `to_head` says so.
  std::vector<std::string> answers(std::size_t count, Clock::time_point deadline,
                                   bool to_head = false) {
    std::vector<std::string> out;
    for (int round = 0; round < 1000000 && out.size() < count; ++round) {
      if (std::optional<std::string> one = take_answer(to_head)) {
        out.push_back(std::move(*one));
        continue;
      }
      if (read_some(deadline) != Read::data) break;
    }
    return out;
  }
  std::string answer(Clock::time_point deadline, bool to_head = false) {
    std::vector<std::string> one = answers(1, deadline, to_head);
    return one.empty() ? std::string() : one[0];
  }

  // Sends `request` and returns its answer, or the empty text.
  std::string exchange(std::string_view request, std::chrono::milliseconds limit = kPrompt) {
    const auto deadline = within(limit);
    if (!send_all(request, deadline)) return {};
    return answer(deadline);
  }

  void shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // Closes with a reset (RST) instead of an orderly FIN.
  void reset() {
    if (fd_ < 0) return;
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The bytes read and not yet taken as answers; taking them empties the store.
  std::string take_buffered() { return std::exchange(pending_, std::string()); }

 private:
  std::optional<std::string> take_answer(bool to_head) {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const std::size_t field = pending_.find("Content-Length: ");
    if (!to_head && field != std::string::npos && field < head_end) {
      length = std::strtoul(pending_.c_str() + field + 16, nullptr, 10);
    }
    const std::size_t total = head_end + 4 + length;
    if (pending_.size() < total) return std::nullopt;
    std::string one = pending_.substr(0, total);
    pending_.erase(0, total);
    return one;
  }

  int fd_ = -1;
  std::string pending_;
  bool ended_ = false;
};

// --- any program -----------------------------------------------------------

// What the child does before it runs the program (wire::Process).
struct ProcessSetup {
  // It gets SIGKILL when this program ends, even when a time-out kills it.
  bool end_with_parent = false;
  // Its soft descriptor limit (0: inherited), for a program that must
  // raise the limit itself.
  rlim_t descriptor_limit = 0;
};

// A program this test started, with standard output and error in files,
// stopped by its own id only.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // Starts `args` with standard output and error in `<log>.out` and
  // `<log>.err`; why not, or nothing.
  std::optional<std::string> start(const std::vector<std::string>& args, const std::string& log,
                                   ProcessSetup setup = {}) {
    if (pid_ > 0) return args[0] + " already runs as process " + std::to_string(pid_);
    out_path_ = log + ".out";
    err_path_ = log + ".err";
    exit_status_ = -1;
    end_signal_ = 0;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      pid_ = -1;
      return std::string("fork failed: ") + std::strerror(errno);
    }
    if (pid_ == 0) {
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::close_range(3, ~0U, 0);  // none of this program's sockets
      if (setup.end_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(125);  // the parent is gone already
      }
      if (setup.descriptor_limit != 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
          limit.rlim_cur = std::min(setup.descriptor_limit, limit.rlim_max);
          ::setrlimit(RLIMIT_NOFILE, &limit);
        }
      }
      ::signal(SIGPIPE, SIG_DFL);  // the program must cope with SIGPIPE itself
      ::execv(argv[0], argv.data());
      ::dprintf(STDERR_FILENO, "cannot run %s: %s\n", argv[0], std::strerror(errno));
      ::_exit(127);
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return true;
    if (r == pid_) {
      end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
    return false;
  }

  // Waits (bounded, polling every millisecond) for the process to end.
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = within(limit);
    while (alive()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }

  // SIGTERM, then SIGKILL; each wait bounded. Only ever this process's own id.
  void stop() {
    if (pid_ <= 0) return;
    signal(SIGTERM);
    if (wait_exit(std::chrono::seconds(15))) return;
    signal(SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }

  std::string ended_how() const {
    if (end_signal_ != 0) return "was killed by signal " + std::to_string(end_signal_);
    return "exited with status " + std::to_string(exit_status_);
  }
  int exit_status() const { return exit_status_; }
  std::string out_text() const { return read_text(out_path_); }
  std::string err_text() const { return read_text(err_path_); }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int end_signal_ = 0;
  std::string out_path_;
  std::string err_path_;
};

// --- the server process ------------------------------------------------------

// Why `port` on 127.0.0.1 cannot be served on, or "" when it is free:
// nothing accepts there, and a listening socket can be bound to it. The
// connect() is bounded: one to a listener whose queue is full would
// otherwise wait for SYN retries, for minutes.
inline std::string port_problem(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  bool answered = rc == 0 || errno != EINPROGRESS;
  if (!answered) {
    pollfd p{probe, POLLOUT, 0};
    answered = ::poll(&p, 1, 500) == 1;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &length);
    rc = answered && error == 0 ? 0 : -1;
  }
  ::close(probe);
  if (rc == 0) return "another process accepts connections on it";
  if (!answered) return "another process listens on it and accepts nothing (its queue is full)";
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(bound, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool ok = ::bind(bound, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  const int error = errno;
  ::close(bound);
  if (!ok) return std::string("it cannot be bound: ") + std::strerror(error);
  return "";
}

// The line a wire test fails with when `port` is held by another process:
// it names the port at once, rather than waiting for it or timing out.
inline std::string port_taken(int port, const std::string& why) {
  return "port " + std::to_string(port) + " is taken by another process (" + why +
         "): stop it, or wait for it to end (another run of the wire tests, or a server left "
         "running), and run the tests again";
}

// True when a server's standard error says its bind found the port in use.
inline bool says_address_in_use(const std::string& text) {
  return text.find("Address already in use") != std::string::npos;
}

// Where the server's standard output and error go. Besides files, the ways
// a console goes wrong in production: a pipe whose reader has gone (a log
// collector that died, `| head`), a pipe that nobody reads, a descriptor
// closed before start.
enum class Console {
  files,
  stderr_reader_gone,
  stderr_never_read,
  stdout_closed,
  stdout_reader_gone
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    stop();
    close_console_pipe();
  }

  // Starts fixture_server and waits (bounded) until it accepts. Its
  // standard output and error go to <name>.out and <name>.err in
  // run_folder(); `descriptors`, when given, is its soft descriptor limit.
  // Returns why it could not, or nothing: at once, naming the port, when
  // another process holds port 9999 before the start or takes it first.
  std::optional<std::string> start(const std::string& name, rlim_t descriptors = 0,
                                   Console console = Console::files) {
    if (const std::string problem = port_problem(kPort); !problem.empty()) {
      return port_taken(kPort, problem);
    }
    if (std::optional<std::string> error = launch(name, descriptors, console)) return error;
    return wait_ready();
  }

  // Starts fixture_server and returns at once, whoever holds the port: also
  // for a second server that is meant to find it taken.
  std::optional<std::string> launch(const std::string& name, rlim_t descriptors = 0,
                                    Console console = Console::files) {
    if (pid_ > 0) return "fixture_server already runs as process " + std::to_string(pid_);
    console_ = console;
    close_console_pipe();
    int pipe_ends[2] = {-1, -1};
    if (console != Console::files && console != Console::stdout_closed) {
      if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return std::string("pipe failed: ") + std::strerror(errno);
      if (console == Console::stderr_never_read) {
        console_pipe_ = pipe_ends[0];
        ::fcntl(console_pipe_, F_SETFL, O_NONBLOCK);  // this side only; the server's end blocks
      } else {
        ::close(pipe_ends[0]);  // the reader is gone before the server writes a byte
      }
    }
    if (g_server_path == nullptr) return std::string("no path of fixture_server was given");
    if (run_folder().empty())
      return "no folder for fixture_server's console files in " + testing::TempDir();
    ended_how_.clear();
    exit_status_ = -1;
    end_signal_ = 0;
    stdout_path_ = run_folder() + name + ".out";
    stderr_path_ = run_folder() + name + ".err";
    pid_ = ::fork();
    if (pid_ < 0) {
      pid_ = -1;
      return std::string("fork failed: ") + std::strerror(errno);
    }
    if (pid_ == 0) {
      const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      switch (console) {
        case Console::files: break;
        case Console::stderr_reader_gone:
        case Console::stderr_never_read: ::dup2(pipe_ends[1], STDERR_FILENO); break;
        case Console::stdout_reader_gone: ::dup2(pipe_ends[1], STDOUT_FILENO); break;
        case Console::stdout_closed: ::close(STDOUT_FILENO); break;
      }
      // Only the three standard descriptors pass to the server: whatever
      // else this process holds (its clients' sockets) would take slots of
      // the server's table.
      ::close_range(3, ~0U, 0);
      if (descriptors > 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min(descriptors, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::signal(SIGPIPE, SIG_DFL);  // the server must cope with SIGPIPE itself
      ::execl(g_server_path, g_server_path, static_cast<char*>(nullptr));
      ::dprintf(STDERR_FILENO, "cannot run %s: %s\n", g_server_path, std::strerror(errno));
      ::_exit(127);
    }
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
    return std::nullopt;
  }

  // The reading end of the pipe on the server's standard error, for
  // Console::stderr_never_read (non-blocking); -1 otherwise.
  int console_pipe() const { return console_pipe_; }
  // Everything the console pipe holds now.
  std::string drain_console_pipe() {
    std::string out;
    char chunk[4096];
    for (int i = 0; i < 10000 && console_pipe_ >= 0; ++i) {
      const ssize_t n = ::read(console_pipe_, chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True while the process runs; once it has ended, ended_how() says how.
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) return true;  // asked again next time
    if (r == pid_) {
      end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      if (WIFSIGNALED(status)) {
        ended_how_ = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                     ::strsignal(WTERMSIG(status)) + ")";
      } else {
        exit_status_ = WEXITSTATUS(status);
        ended_how_ = "exited with status " + std::to_string(exit_status_);
      }
    } else {
      ended_how_ = std::string("could not be waited for: ") + std::strerror(errno);
    }
    pid_ = -1;
    return false;
  }
  const std::string& ended_how() const { return ended_how_; }
  // The status the process exited with, or -1 while it runs or when a signal ended it.
  int exit_status() const { return exit_status_; }
  // Once stop() has ended it: whether it ended as SIGTERM asks, killed by
  // the signal or, a server that drains on it, exiting with status 0. A
  // sanitizer that found something at the end exits otherwise (66 for
  // ThreadSanitizer, 23 for a leak), and a server that did not end is killed.
  bool ended_on_sigterm() const { return end_signal_ == SIGTERM || exit_status_ == 0; }

  // Waits (bounded) for the process to end; true once it has.
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = within(limit);
    while (Clock::now() < deadline) {
      if (!alive()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !alive();
  }

  // SIGTERM, then SIGKILL; each wait bounded. Only ever this server's own id.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(5)) || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }

  // A "Vm..." figure of /proc/<pid>/status in KiB, or -1.
  long status_kib(std::string_view field) const {
    if (pid_ <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    for (int i = 0; i < 200 && std::getline(in, line); ++i) {
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
        return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
      }
    }
    return -1;
  }
  long rss_kib() const { return status_kib("VmRSS"); }
  long peak_rss_kib() const { return status_kib("VmHWM"); }

  // User and system CPU time the process has used, from /proc/<pid>/stat.
  double cpu_seconds() const {
    const std::string stat = read_text("/proc/" + std::to_string(pid_) + "/stat");
    // The command name in parentheses may hold spaces; the fields after it
    // are state (3rd) ... utime (14th) and stime (15th).
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The number of descriptors the process holds open.
  int descriptors() const {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end && n < 100000; it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // Waits (bounded) until the server holds `count` descriptors.
  bool wait_descriptors(int count, std::chrono::milliseconds limit = kIoTimeout) const {
    const auto deadline = within(limit);
    for (;;) {
      if (descriptors() == count) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string stdout_text() const { return read_text(stdout_path_); }
  std::string stderr_text() const { return read_text(stderr_path_); }
  pid_t pid() const { return pid_; }

 private:
  // Waits (bounded) until the server just launched accepts; why not, or nothing.
  std::optional<std::string> wait_ready() {
    const auto deadline = within(std::chrono::seconds(10));
    while (Clock::now() < deadline) {
      if (!alive()) {
        const std::string err = stderr_text();
        if (says_address_in_use(err)) {
          return port_taken(
              kPort, "fixture_server said: " + err.substr(0, err.find_last_not_of('\n') + 1));
        }
        return "fixture_server ended at start (" + ended_how_ + "): " + err;
      }
      // Its start line comes after the bind: from then on the port is this
      // server's, and a connection cannot reach another run's server. (A
      // server without a readable standard output is probed straight away.)
      const bool start_line_readable =
          console_ != Console::stdout_closed && console_ != Console::stdout_reader_gone;
      if (start_line_readable && stdout_text().find("[lirn] Listening on ") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (Conn probe = Conn::open(std::chrono::milliseconds(500)); probe.ok()) {
        // Wait until the server has closed the probe too, so the descriptors
        // it holds from here on are exactly its own and those of the test.
        probe.shutdown_write();
        bool ended = false;
        probe.read_to_end(within(kIoTimeout), ended);
        if (!ended)
          return std::string("fixture_server did not close a connection its client had ended");
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string("fixture_server did not accept connections on port 9999 within 10 s");
  }

  void close_console_pipe() {
    if (console_pipe_ >= 0) ::close(console_pipe_);
    console_pipe_ = -1;
  }

  pid_t pid_ = -1;
  Console console_ = Console::files;
  int console_pipe_ = -1;
  int exit_status_ = -1;
  int end_signal_ = 0;
  std::string ended_how_;
  std::string stdout_path_;
  std::string stderr_path_;
};

// The end of each wire test program, given what RUN_ALL_TESTS() returned:
// the console files go when every test passed, and are kept to look at
// when one failed.
inline int finish(int result) {
  if (!run_folder().empty()) {
    if (result == 0) {
      std::error_code ec;
      std::filesystem::remove_all(run_folder(), ec);
    } else {
      std::printf("fixture_server's console files are kept in %s\n", run_folder().c_str());
    }
  }
  return result;
}

// The start of each wire test program: GoogleTest's options, then the path
// of fixture_server as the one argument left. False, after saying what is
// wrong, when it is missing or cannot be run.
inline bool init(int& argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path to fixture_server>\n", argv[0]);
    return false;
  }
  if (::access(argv[1], X_OK) != 0) {
    std::fprintf(stderr, "%s: cannot run %s: %s; build fixture_server and pass its path\n", argv[0],
                 argv[1], std::strerror(errno));
    return false;
  }
  g_server_path = argv[1];
  // A server that closes first must fail a send, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace wire
