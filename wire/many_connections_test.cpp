// Nineteen thousand kept-alive connections on one event loop of the fixture
// application (many_connections_server): each sends one GET /api/health,
// reads the whole answer and then stays open, idle. The server's resident
// memory (VmRSS) is read before they open and while they are held: what an
// idle kept connection costs is (after - before) / 19,000, and it must be at
// most 2 KiB. Meanwhile an ordinary client asks every 50 ms over a
// connection of its own and must be answered every time, never waiting a
// quarter of the time the connections take to open: a loop that serves the
// newcomers before a connection it holds makes that client wait for most
// of it. Then every connection closes, and the server must still answer.
//
// How that many loopback connections are reached:
// - the server raises its own soft descriptor limit (ServerSettings) to fit
//   19,500 connections, which takes a hard limit of 19,520 descriptors; with
//   a lower one the test is skipped, saying so;
// - the clients are eight processes (fork()) of 2,375 connections each, so
//   that none comes near its own descriptor limit;
// - every connection takes a local port of the system's range
//   (/proc/sys/net/ipv4/ip_local_port_range) on its source address. Each
//   source address carries at most a third of that range, so that other
//   loopback traffic and the TIME_WAIT of a run just before still leave
//   ports: with 28,232 ports (Linux's default range) that is three source
//   addresses, 127.0.0.2, .3 and .4 (all of 127.0.0.0/8 is loopback). Each
//   socket is bound to its address before connect(), with
//   IP_BIND_ADDRESS_NO_PORT so that connect() chooses the port by the whole
//   address pair;
// - each process has at most 32 connections between connect() and their
//   answer, so the queue of connections waiting for accept() (a backlog of
//   511) never fills and no SYN waits a second to be sent again.
//
// Every client process is this program's own child: it ends by alarm()
// after 50 s whatever happens, gets SIGKILL when this program ends
// (PR_SET_PDEATHSIG), and is killed by its id and reaped when the test ends,
// failing or not. The server is stopped by its id and gets SIGKILL the same
// way if this program ends first. Every socket wait is a poll() with a
// deadline.
//
// Usage: many_connections_test <path to many_connections_server>

#include <sys/prctl.h>

#include <atomic>

#include "wire_support.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24  // <linux/in.h>, which clashes with <netinet/in.h>
#endif

namespace {

using namespace std::chrono_literals;
using wire::Clock;
using wire::within;

constexpr int kPort = 18094;
constexpr int kConnections = 19000;
constexpr int kServerMaxConnections = 19500;
// The descriptors ServerSettings counts beside max_connections on one loop.
constexpr int kServerOwnDescriptors = 20;
constexpr int kProcesses = 8;
constexpr int kShare = kConnections / kProcesses;
static_assert(kShare * kProcesses == kConnections);
constexpr std::size_t kInFlight = 32;
constexpr double kMaxBytesPerConnection = 2048;
constexpr auto kProbeEvery = 50ms;
// The least of the ordinary client's limit, however fast the connections
// open: a machine that opens them all in a moment is not held to a
// benchmark's figure either.
constexpr auto kProbeLimitFloor = 100ms;
constexpr auto kAnswerLimit = 5s;  // one held connection's answer
constexpr auto kOpenLimit = 30s;   // all of them
constexpr auto kHold = 1s;
constexpr unsigned kChildSeconds = 50;

const std::string kRequest = "GET /api/health HTTP/1.1\r\nHost: many\r\n\r\n";
const std::string kAnswer = wire::routed("200 OK", "", wire::kText, "OK");

long long ms_since(Clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// 127.0.0.`host`, port `port`.
sockaddr_in loopback(int host, int port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(host));
  return a;
}

// The length of the whole first answer in `got` (framed by Content-Length),
// or 0 while it is incomplete.
std::size_t answer_length(const std::string& got) {
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t length = 0;
  const std::size_t field = got.find("Content-Length: ");
  if (field != std::string::npos && field < head_end) {
    length = std::strtoul(got.c_str() + field + 16, nullptr, 10);
  }
  const std::size_t total = head_end + 4 + length;
  return got.size() >= total ? total : 0;
}

// --- a loopback client, every wait bounded -----------------------------------

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  bool connect(std::chrono::milliseconds limit = kAnswerLimit) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const sockaddr_in to = loopback(1, kPort);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    pollfd p{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close();
      return false;
    }
    return true;
  }

  // Sends `request` and returns the whole answer, or the empty text when it
  // does not come within `limit`.
  std::string exchange(std::string_view request, std::chrono::milliseconds limit = kAnswerLimit) {
    const auto deadline = within(limit);
    while (fd_ >= 0 && !request.empty()) {
      const ssize_t n = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) {
        request.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return {};
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, wire::ms_until(deadline)) != 1) return {};
    }
    for (int round = 0; round < 10000 && fd_ >= 0; ++round) {
      if (const std::size_t total = answer_length(pending_); total != 0) {
        std::string one = pending_.substr(0, total);
        pending_.erase(0, total);
        return one;
      }
      if (read_some(deadline) <= 0) return {};
    }
    return {};
  }

  // Ends the sending side and waits for the server to close; true when it
  // did within `limit` (its descriptor is gone by then).
  bool close_orderly(std::chrono::milliseconds limit = kAnswerLimit) {
    if (fd_ < 0) return false;
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = within(limit);
    for (int round = 0; round < 10000; ++round) {
      const int n = read_some(deadline);
      if (n == 0) {
        close();
        return true;
      }
      if (n < 0) break;
    }
    close();
    return false;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

 private:
  // Bytes read into pending_ (> 0), the end (0), or a time-out or error (< 0).
  int read_some(Clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wire::ms_until(deadline)) != 1) return -1;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) pending_.append(chunk, static_cast<std::size_t>(n));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;  // nothing yet; poll again
    return n > 0 ? 1 : n == 0 ? 0 : -1;
  }

  int fd_ = -1;
  std::string pending_;
};

// --- the server process ------------------------------------------------------

class ServerProcess {
 public:
  // Starts the server and waits (bounded) until it accepts; why not, or nothing.
  std::optional<std::string> start() {
    const std::string port = std::to_string(kPort);
    // It ends with this program, even when a time-out kills it, and starts
    // with the usual soft descriptor limit, whatever this program's: the
    // server raises it to fit its connections itself.
    if (auto error =
            process_.start({wire::g_server_path, port, std::to_string(kServerMaxConnections)},
                           wire::run_folder() + "many_connections_server",
                           {.end_with_parent = true, .descriptor_limit = 1024})) {
      return error;
    }
    const auto deadline = within(10s);
    while (Clock::now() < deadline) {
      if (!process_.alive()) {
        if (wire::says_address_in_use(stderr_text())) {
          return wire::port_taken(kPort, "the server's bind: " + stderr_text());
        }
        return "the server ended at start (" + ended_how() + "): " + stderr_text();
      }
      // The start line comes after the bind: from then on the port is this server's.
      if (process_.out_text().find("[lirn] Listening on ") != std::string::npos) {
        Client probe;
        if (probe.connect(500ms) && probe.close_orderly()) return std::nullopt;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::string("the server did not accept connections on port ") + port + " within 10 s";
  }

  bool alive() { return process_.alive(); }
  // SIGTERM (it drains and exits with 0), then SIGKILL; each wait bounded.
  void stop() { process_.stop(); }

  // VmRSS of /proc/<pid>/status in KiB, or -1.
  long rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/status");
    std::string line;
    for (int i = 0; i < 200 && std::getline(in, line); ++i) {
      if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

  // The number of descriptors the process holds open.
  int descriptors() const {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator
             it("/proc/" + std::to_string(process_.pid()) + "/fd", ec),
         end;
         !ec && it != end && n < 100000; it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // Waits (bounded) until the server holds `count` descriptors; the last count seen.
  int wait_descriptors(int count, std::chrono::milliseconds limit) const {
    const auto deadline = within(limit);
    for (;;) {
      const int n = descriptors();
      if (n == count || Clock::now() >= deadline) return n;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string ended_how() const { return process_.ended_how(); }
  int exit_status() const { return process_.exit_status(); }
  std::string stderr_text() const { return process_.err_text(); }

 private:
  wire::Process process_;
};

// --- the client processes ----------------------------------------------------

// Writes `line` to the report pipe in one write (far under PIPE_BUF).
void report(int fd, const std::string& line) {
  const std::string text = line.substr(0, 400) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

// One client process: waits for 'g' on `command`, opens `count` connections
// (the `first`th of all onwards, for the choice of source address), each
// sending kRequest and reading kAnswer, and says on `report_fd` "opened N MS"
// or "failed N WHY"; then holds them until `command` ends and says
// "held N ENDED", ENDED being those the server closed (or sent more on)
// meanwhile.
[[noreturn]] void run_client(int command, int report_fd, int first, int count,
                             const std::vector<sockaddr_in>& sources) {
  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(count));
  char byte = 0;
  pollfd wait_go{command, POLLIN, 0};
  if (::poll(&wait_go, 1, 20000) != 1 || ::read(command, &byte, 1) != 1 || byte != 'g') ::_exit(3);

  struct Opening {
    int fd;
    bool connected;
    std::string got;
    Clock::time_point deadline;
  };
  std::vector<Opening> opening;
  std::vector<pollfd> polled;
  std::string failure;
  int started = 0;
  const auto begin = Clock::now();
  const auto all_deadline = begin + kOpenLimit;
  while (failure.empty() && static_cast<int>(held.size()) < count) {
    while (failure.empty() && started < count && opening.size() < kInFlight) {
      const sockaddr_in& from = sources[static_cast<std::size_t>(first + started) % sources.size()];
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
        break;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      const sockaddr_in to = loopback(1, kPort);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        failure =
            std::string("bind to ") + ::inet_ntoa(from.sin_addr) + ": " + std::strerror(errno);
      } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
                 errno != EINPROGRESS) {
        failure =
            std::string("connect from ") + ::inet_ntoa(from.sin_addr) + ": " + std::strerror(errno);
      }
      if (!failure.empty()) {
        ::close(fd);
        break;
      }
      opening.push_back({fd, false, {}, within(kAnswerLimit)});
      ++started;
    }
    if (!failure.empty()) break;
    if (Clock::now() >= all_deadline) {
      failure = "not all opened within " + std::to_string(kOpenLimit.count()) + " s";
      break;
    }
    polled.clear();
    for (const Opening& o : opening) {
      polled.push_back({o.fd, static_cast<short>(o.connected ? POLLIN : POLLOUT), 0});
    }
    if (::poll(polled.data(), polled.size(), 100) < 0 && errno != EINTR) {
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    // Backwards, so that the last entry moved into a finished one's place
    // has been looked at already.
    for (std::size_t i = opening.size(); i-- > 0 && failure.empty();) {
      Opening& o = opening[i];
      if (polled[i].revents != 0 && !o.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(o.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          failure = std::string("connect: ") + std::strerror(error);
        } else if (::send(o.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(kRequest.size())) {
          failure = std::string("the request did not go in one send: ") + std::strerror(errno);
        }
        o.connected = true;
      } else if (polled[i].revents != 0) {
        char chunk[4096];
        const ssize_t n = ::recv(o.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          o.got.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
          failure = "the server closed a connection before answering";
        } else if (errno != EAGAIN && errno != EINTR) {
          failure = std::string("recv: ") + std::strerror(errno);
        }
        if (failure.empty() && answer_length(o.got) != 0) {
          if (o.got != kAnswer) {
            failure = "unexpected answer: " + wire::printable(o.got);
          } else {
            held.push_back(o.fd);
            if (i + 1 != opening.size()) o = std::move(opening.back());
            opening.pop_back();
            continue;
          }
        }
      }
      if (failure.empty() && Clock::now() >= o.deadline) {
        failure = "no answer within " + std::to_string(kAnswerLimit.count()) + " s";
      }
    }
  }
  for (const Opening& o : opening) ::close(o.fd);
  if (failure.empty()) {
    report(report_fd,
           "opened " + std::to_string(held.size()) + " " + std::to_string(ms_since(begin)));
  } else {
    report(report_fd, "failed " + std::to_string(held.size()) + " " + failure);
  }

  // Held until the command pipe ends (or alarm() ends this process).
  wait_go.revents = 0;
  while (::poll(&wait_go, 1, 60000) < 0 && errno == EINTR) {
  }
  polled.clear();
  for (const int fd : held) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
  const int ended = ::poll(polled.data(), polled.size(), 0);
  report(report_fd,
         "held " + std::to_string(held.size()) + " " + std::to_string(std::max(ended, 0)));
  for (const int fd : held) ::close(fd);
  ::_exit(0);
}

// The client processes, each with a pipe it takes commands from and one it
// reports on. Whatever happens, the destructor kills and reaps every one
// still running, by its id.
class ClientProcesses {
 public:
  ClientProcesses() = default;
  ClientProcesses(const ClientProcesses&) = delete;
  ClientProcesses& operator=(const ClientProcesses&) = delete;
  ~ClientProcesses() {
    release();
    for (Child& c : children_) {
      if (c.pid > 0) ::kill(c.pid, SIGKILL);
    }
    reap(5s);
    for (Child& c : children_) {
      if (c.report >= 0) ::close(c.report);
    }
  }

  // Forks kProcesses clients of kShare connections each; why not, or nothing.
  std::optional<std::string> start(const std::vector<sockaddr_in>& sources) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < kProcesses; ++i) {
      int command[2];
      int report[2];
      if (::pipe2(command, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
      if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(command[0]);
        ::close(command[1]);
        return std::string("pipe: ") + std::strerror(errno);
      }
      const pid_t pid = ::fork();
      if (pid < 0) {
        for (const int fd : {command[0], command[1], report[0], report[1]}) ::close(fd);
        return std::string("fork failed: ") + std::strerror(errno);
      }
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(125);
        ::alarm(kChildSeconds);
        // Nothing of the parent's but its own two pipe ends: the other
        // clients' command pipes must end when the parent closes them.
        const int low = std::min(command[0], report[1]);
        const int high = std::max(command[0], report[1]);
        if (low > 3) ::close_range(3, static_cast<unsigned>(low - 1), 0);
        if (high > low + 1)
          ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
        ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
        run_client(command[0], report[1], i * kShare, kShare, sources);
      }
      ::close(command[0]);
      ::close(report[1]);
      children_.push_back({pid, command[1], report[0], {}, -1, "still runs"});
    }
    return std::nullopt;
  }

  void go() {
    for (Child& c : children_) {
      [[maybe_unused]] const ssize_t n = ::write(c.command, "g", 1);
    }
  }

  // Each client's next report line, or "" for one that said nothing by the deadline.
  std::vector<std::string> next_lines(Clock::time_point deadline) {
    std::vector<std::string> lines;
    for (Child& c : children_) {
      for (int round = 0; round < 1000; ++round) {
        if (const std::size_t end = c.reported.find('\n'); end != std::string::npos) {
          lines.push_back(c.reported.substr(0, end));
          c.reported.erase(0, end + 1);
          break;
        }
        pollfd p{c.report, POLLIN, 0};
        char chunk[512];
        ssize_t n = 0;
        if (::poll(&p, 1, wire::ms_until(deadline)) != 1 ||
            (n = ::read(c.report, chunk, sizeof chunk)) <= 0) {
          lines.emplace_back();
          break;
        }
        c.reported.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return lines;
  }

  // How client `i` ended, once reap() has seen it end.
  const std::string& ended_how(std::size_t i) const { return children_[i].ended_how; }

  // Ends the command pipes: the clients close their connections and exit.
  void release() {
    for (Child& c : children_) {
      if (c.command >= 0) ::close(c.command);
      c.command = -1;
    }
  }

  // Waits (bounded) for every client to end; true when all exited with 0.
  bool reap(std::chrono::milliseconds limit) {
    const auto deadline = within(limit);
    bool all_zero = true;
    for (Child& c : children_) {
      while (c.pid > 0) {
        int status = 0;
        const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid || (r < 0 && errno != EINTR)) {
          c.status = r == c.pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          c.ended_how = r != c.pid ? std::string("could not be waited for")
                        : WIFSIGNALED(status)
                            ? "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                  ::strsignal(WTERMSIG(status)) + ")"
                            : "exited with status " + std::to_string(c.status);
          c.pid = -1;
        } else if (Clock::now() >= deadline) {
          break;
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
      all_zero = all_zero && c.pid <= 0 && c.status == 0;
    }
    return all_zero;
  }

 private:
  struct Child {
    pid_t pid;
    int command;
    int report;
    std::string reported;
    int status;
    std::string ended_how;
  };
  std::vector<Child> children_;
};

// --- the ordinary client ------------------------------------------------------

// Asks every kProbeEvery over one kept connection, on a thread of its own,
// and keeps the slowest answer of each phase. The destructor stops it.
class Probe {
 public:
  enum Phase { opening = 0, holding = 1 };

  explicit Probe(Client& client) : client_(client), thread_([this] { run(); }) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { stop(); }

  void set_phase(Phase phase) { phase_.store(phase); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Read once stop() has returned.
  int count = 0;
  int failures = 0;
  std::string first_failure;
  Clock::duration slowest[2] = {};

 private:
  void run() {
    auto next = Clock::now();
    for (int round = 0; round < 100000 && !stop_.load(); ++round) {
      const int phase = phase_.load();
      const auto begin = Clock::now();
      const std::string got = client_.exchange(kRequest, 1000ms);
      const auto took = Clock::now() - begin;
      ++count;
      slowest[phase] = std::max(slowest[phase], took);
      if (got != kAnswer) {
        if (failures++ == 0) {
          first_failure =
              "probe " + std::to_string(count) + ": " +
              (got.empty() ? std::string("no answer within 1 s") : wire::printable(got));
        }
        client_.connect();
      }
      next += kProbeEvery;
      std::this_thread::sleep_until(next);
    }
  }

  Client& client_;
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{opening};
  std::thread thread_;
};

// The source addresses of the held connections: each carries at most a
// third of the local port range.
std::vector<sockaddr_in> source_addresses(int& ports_in_range) {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ports_in_range = std::max(high - low + 1, 1);
  const int per_address = std::max(ports_in_range / 3, 1);
  const int count = (kConnections + per_address - 1) / per_address;
  std::vector<sockaddr_in> sources;
  if (count == 1) {
    sources.push_back(loopback(1));
  } else {
    for (int i = 0; i < count && i < 250; ++i) sources.push_back(loopback(2 + i));
  }
  return sources;
}

TEST(ManyConnections, IdleKeptConnectionsCostLittleAndTheLoopStaysPrompt) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
  constexpr rlim_t kServerNeeds = kServerMaxConnections + kServerOwnDescriptors;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kServerNeeds) {
    GTEST_SKIP() << "the hard descriptor limit here is " << limit.rlim_max
                 << " (ulimit -Hn): the server needs " << kServerNeeds << " for " << kConnections
                 << " connections and cannot raise its limit that far";
  }
  // Each client process holds its share, far under its soft limit.
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(2 * kShare, limit.rlim_max));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);

  int ports_in_range = 0;
  const std::vector<sockaddr_in> sources = source_addresses(ports_in_range);
  if (static_cast<std::size_t>(kConnections) >
      sources.size() * static_cast<std::size_t>(ports_in_range)) {
    GTEST_SKIP() << "the local port range holds " << ports_in_range
                 << " ports (ip_local_port_range): " << kConnections
                 << " connections do not fit on " << sources.size() << " source addresses";
  }

  // Another run of this test (another checkout) may hold the port: say so at once.
  if (const std::string problem = wire::port_problem(kPort); !problem.empty()) {
    FAIL() << wire::port_taken(kPort, problem);
  }

  ServerProcess server;
  if (const std::optional<std::string> error = server.start()) FAIL() << *error;
  EXPECT_EQ(server.stderr_text(), "")
      << "the server's standard error (a line on max_connections: it could not raise its "
         "descriptor limit to fit them)";

  // A few requests first, on a kept connection and on fresh ones, each of
  // them closed (by the server, after the client's end) before the first
  // measurement.
  {
    Client kept;
    ASSERT_TRUE(kept.connect());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(kept.exchange(kRequest), kAnswer) << "request " << i;
    ASSERT_TRUE(kept.close_orderly());
    for (int i = 0; i < 5; ++i) {
      Client fresh;
      ASSERT_TRUE(fresh.connect());
      ASSERT_EQ(fresh.exchange(kRequest), kAnswer) << "fresh connection " << i;
      ASSERT_TRUE(fresh.close_orderly());
    }
  }
  Client ordinary;
  ASSERT_TRUE(ordinary.connect());
  ASSERT_EQ(ordinary.exchange(kRequest), kAnswer);
  std::this_thread::sleep_for(100ms);
  const int descriptors_before = server.descriptors();
  const long rss_before_kib = server.rss_kib();
  ASSERT_GT(rss_before_kib, 0);

  // The clients are forked before the probe's thread exists.
  ClientProcesses clients;
  if (const std::optional<std::string> error = clients.start(sources)) FAIL() << *error;
  Probe probe(ordinary);
  const auto begin = Clock::now();
  clients.go();

  const std::vector<std::string> opened = clients.next_lines(begin + kOpenLimit + 5s);
  const Clock::duration opening = Clock::now() - begin;
  const long long opened_ms = ms_since(begin);
  long long slowest_client_ms = 0;
  bool all_opened = true;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (opened[i].starts_with("opened " + std::to_string(kShare) + " ")) {
      slowest_client_ms =
          std::max(slowest_client_ms, std::atoll(opened[i].c_str() + opened[i].rfind(' ')));
      continue;
    }
    all_opened = false;
    if (opened[i].empty()) {
      clients.reap(1s);
      ADD_FAILURE() << "client process " << i << " said nothing; it " << clients.ended_how(i);
    } else {
      ADD_FAILURE() << "client process " << i << ": " << opened[i];
    }
  }
  if (!all_opened) FAIL() << "the server " << (server.alive() ? "runs" : server.ended_how());

  // Every connection is held by the server, idle, for a while.
  probe.set_phase(Probe::holding);
  const int descriptors_held = server.wait_descriptors(descriptors_before + kConnections, 10s);
  EXPECT_EQ(descriptors_held, descriptors_before + kConnections)
      << "descriptors of the server before the connections opened and once they are held";
  std::this_thread::sleep_for(kHold);
  const long rss_held_kib = server.rss_kib();
  probe.stop();

  // The ordinary client's limit: a quarter of the time the connections took
  // to open, which grows with the machine's load as that client's waits do
  // (on 2 CPUs that the eight client processes share: waits of 9 to 15 ms,
  // 750 to 950 ms to open). A loop that serves the newcomers before the
  // connections it holds, or stalls for a good part of a second among
  // 19,000 of them, makes the client wait longer.
  const Clock::duration probe_limit = std::max<Clock::duration>(opening / 4, kProbeLimitFloor);
  const double per_connection =
      static_cast<double>(rss_held_kib - rss_before_kib) * 1024 / kConnections;
  const double total_per_connection = static_cast<double>(rss_held_kib) * 1024 / kConnections;
  std::printf(
      "[ many     ] %d kept-alive connections from %d processes on %zu source address(es) "
      "(%d local ports in range), opened in %lld ms (slowest process %lld ms), held %lld ms\n"
      "[ many     ] server resident memory %ld KiB before, %ld KiB while held: %.0f bytes per "
      "connection more, %.0f bytes per connection in all\n"
      "[ many     ] %d probes every %lld ms: slowest %.2f ms while opening, %.2f ms while held "
      "(limit %.0f ms)\n",
      kConnections, kProcesses, sources.size(), ports_in_range, opened_ms, slowest_client_ms,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kHold).count()),
      rss_before_kib, rss_held_kib, per_connection, total_per_connection, probe.count,
      static_cast<long long>(kProbeEvery.count()), ms_of(probe.slowest[Probe::opening]),
      ms_of(probe.slowest[Probe::holding]), ms_of(probe_limit));
  EXPECT_EQ(probe.failures, 0) << probe.first_failure;
  EXPECT_GE(probe.count, 10) << "too few probes to say anything";
  EXPECT_LE(probe.slowest[Probe::opening], probe_limit)
      << "an ordinary client waited too long while the connections opened";
  EXPECT_LE(probe.slowest[Probe::holding], probe_limit)
      << "an ordinary client waited too long while the connections were held";
  EXPECT_GT(rss_held_kib, 0) << "the server " << (server.alive() ? "runs" : server.ended_how());
  EXPECT_LE(per_connection, kMaxBytesPerConnection)
      << "resident memory of the server per idle kept-alive connection";

  clients.release();
  int still_held = 0;
  int ended_by_server = 0;
  for (const std::string& line : clients.next_lines(within(10s))) {
    int held = 0;
    int ended = 0;
    if (std::sscanf(line.c_str(), "held %d %d", &held, &ended) != 2) {
      ADD_FAILURE() << "client did not say what it held: \"" << line << "\"";
    }
    still_held += held;
    ended_by_server += ended;
  }
  EXPECT_TRUE(clients.reap(10s)) << "a client process did not exit with status 0";
  EXPECT_EQ(still_held, kConnections);
  EXPECT_EQ(ended_by_server, 0)
      << "connections the server closed or sent more on while they were held";

  // The server still answers, on the kept ordinary connection and on a new
  // one, and lets go of every descriptor of the closed connections.
  EXPECT_EQ(ordinary.exchange(kRequest), kAnswer);
  {
    Client after;
    EXPECT_TRUE(after.connect());
    EXPECT_EQ(after.exchange(kRequest), kAnswer);
  }
  EXPECT_EQ(server.wait_descriptors(descriptors_before, 10s), descriptors_before)
      << "descriptors of the server before the connections opened and after they closed";
  ordinary.close();
  server.stop();
  EXPECT_EQ(server.exit_status(), 0) << "the server " << server.ended_how() << " on SIGTERM";
}

}  // namespace

int main(int argc, char** argv) {
  if (!wire::init(argc, argv)) return 2;
  const int result = wire::finish(RUN_ALL_TESTS());
  // CTest shows a test this machine cannot hold as skipped (SKIP_RETURN_CODE).
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (result == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) return 77;
  return result;
}
