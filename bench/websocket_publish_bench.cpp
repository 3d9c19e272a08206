// One message published to many WebSocket subscribers: how long until the
// last of them has it. lirn serves /news on 4 loops (listen(settings),
// threads 4, SO_REUSEPORT: the kernel spreads the connections over the
// loops), every connection subscribing to one topic when it opens. The
// client is a process of its own (forked at the start; each side needs a
// descriptor per connection) on other CPUs: CLIENTS connections over
// CLIENT_THREADS threads with an epoll each. A publisher thread in the
// server's process then publishes PUBLISHES times, each message carrying
// its number and the time it was published (CLOCK_MONOTONIC, which both
// processes read alike), and waits until every client has it (5 s at
// most) and 20 ms more before the next. Each client stamps the message
// when it reads it. Reported: per publish, the time to the first, the
// median and the last client; p50 / p99 / max of those over the
// publishes, and how the subscribers spread over the loops. Loopback
// only; bounded in count and time.
//
//   websocket_publish_bench [CLIENTS [PUBLISHES [CLIENT_THREADS [SERVER_CPUS [CLIENT_CPUS
//   [SERVER]]]]]] websocket_publish_bench 10000 50 8 1-4 5-12 lirn      (the defaults)
//
// SERVER "floor" publishes from a floor of the bench's own instead of lirn
// (FloorServer below: 4 threads, one send per subscriber, nothing else),
// for the same clients: what the kernel alone takes to reach them here.
//
// CPU lists as taskset takes them ("1-4", "1,3,5"); "-" leaves the side
// unpinned. The publisher runs on neither side's CPUs where it can. Each
// process raises its descriptor limit to the hard limit if it must, and
// says so when that is too few.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"
#include "lirn/server/server_settings.h"
#include "lirn/websocket/frame.h"

namespace {

struct Nothing {};

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// "1-4,7" -> {1, 2, 3, 4, 7}; "-" -> {} (unpinned).
bool parse_cpus(const char* text, std::vector<int>& out) {
  out.clear();
  if (std::strcmp(text, "-") == 0) return true;
  std::string s(text);
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t end = s.find(',', at);
    if (end == std::string::npos) end = s.size();
    const std::string part = s.substr(at, end - at);
    const std::size_t dash = part.find('-');
    char* rest = nullptr;
    const long lo = std::strtol(part.c_str(), &rest, 10);
    long hi = lo;
    if (dash != std::string::npos) hi = std::strtol(part.c_str() + dash + 1, &rest, 10);
    if (rest == nullptr || *rest != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
    for (long c = lo; c <= hi; ++c) out.push_back(static_cast<int>(c));
    at = end + 1;
  }
  return !out.empty();
}

void pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int c : cpus) CPU_SET(c, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// What the client process and the server's (with the publisher) share:
// made in memory both map before the fork. Lock-free atomics work across
// processes.
struct Shared {
  std::atomic<int> port{0};
  int publishes = 0;
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};      // the publisher is through: the clients stop
  std::atomic<bool> reported{false};  // the client process has written its figures
  std::atomic<int> connected{0};
  char why[256] = {};
  // Per publish: how many clients have it, the first and last receipt,
  // and (written by the client process at the end) the median delay.
  std::atomic<int>* received = nullptr;
  std::atomic<std::int64_t>* first_ns = nullptr;
  std::atomic<std::int64_t>* last_ns = nullptr;
  double* median_ms = nullptr;
  // Over every receipt of every publish.
  std::size_t every_count = 0;
  double every_p50 = 0, every_p99 = 0, every_max = 0;

  void fail(const std::string& what) {
    if (!failed.exchange(true)) std::snprintf(why, sizeof why, "%s", what.c_str());
  }
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

// Both ends of the connections in one process would need 2 x CLIENTS
// descriptors; each process needs its own side's, raised up to the hard
// limit.
bool raise_descriptors(int clients, const char* side) {
  const rlim_t want = static_cast<rlim_t>(clients + 256);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < want) {
    rlimit raised{std::min(std::max(want, limit.rlim_cur), limit.rlim_max), limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= want) return true;
  std::fprintf(stderr,
               "websocket_publish_bench: the %s needs %llu descriptors for %d clients; the hard "
               "limit is %llu. Raise it (ulimit -Hn, as root) or ask for fewer clients.\n",
               side, static_cast<unsigned long long>(want), clients,
               static_cast<unsigned long long>(limit.rlim_max));
  return false;
}

// One client thread: its connections, and every delay it saw, by publish.
class ClientThread {
 public:
  ClientThread(Shared& shared, int count, std::vector<int> cpus)
      : shared_(shared), count_(count), cpus_(std::move(cpus)) {
    delays_.resize(static_cast<std::size_t>(shared.publishes));
  }

  void run() {
    pin(cpus_);
    ep_ = ::epoll_create1(0);
    fds_.reserve(static_cast<std::size_t>(count_));
    for (int i = 0; i < count_ && !shared_.failed; ++i) {
      if (!open_one()) return;
      shared_.connected.fetch_add(1, std::memory_order_relaxed);
    }
    states_.resize(fds_.size());
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = i}};
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    std::vector<epoll_event> events(512);
    char buffer[4096];
    while (!shared_.done.load(std::memory_order_acquire) && !shared_.failed) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 20);
      for (int e = 0; e < n; ++e) {
        const std::size_t i = events[e].data.u64;
        const ssize_t got = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
        const std::int64_t at = now_ns();
        if (got <= 0) {
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          shared_.fail("the server closed a subscriber's connection");
          return;
        }
        take(states_[i], buffer, static_cast<std::size_t>(got), at);
      }
    }
  }

  ~ClientThread() {
    for (const int fd : fds_) ::close(fd);
    if (ep_ >= 0) ::close(ep_);
  }

  const std::vector<std::vector<std::int64_t>>& delays() const { return delays_; }

 private:
  // The 18-byte frames of the messages (2-byte head, 16-byte payload), as
  // they arrive, in pieces or many at once.
  struct State {
    unsigned char frame[18];
    std::size_t have = 0;
  };

  bool open_one() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(shared_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      if (fd >= 0) ::close(fd);
      shared_.fail(std::string("cannot connect a subscriber: ") + std::strerror(errno));
      return false;
    }
    fds_.push_back(fd);
    static constexpr char kHandshake[] =
        "GET /news HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, kHandshake, sizeof kHandshake - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kHandshake - 1)) {
      shared_.fail("cannot send a subscriber's handshake");
      return false;
    }
    // Up to the blank line, byte by byte: nothing is published before
    // every client is in, so no frame follows the head yet.
    std::string head;
    char c;
    while (head.size() < 1024 && head.find("\r\n\r\n") == std::string::npos &&
           ::recv(fd, &c, 1, 0) == 1) {
      head += c;
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      shared_.fail("a subscriber's handshake was not answered with 101: " + head.substr(0, 80));
      return false;
    }
    return true;
  }

  void take(State& s, const char* p, std::size_t n, std::int64_t at) {
    while (n > 0) {
      const std::size_t k = std::min(n, sizeof s.frame - s.have);
      std::memcpy(s.frame + s.have, p, k);
      s.have += k;
      p += k;
      n -= k;
      if (s.have < sizeof s.frame) return;
      s.have = 0;
      if (s.frame[0] != 0x82 || s.frame[1] != 16) {
        shared_.fail("a frame that is not the 16-byte binary message published");
        return;
      }
      std::uint64_t index = 0;
      std::int64_t sent = 0;
      std::memcpy(&index, s.frame + 2, 8);
      std::memcpy(&sent, s.frame + 10, 8);
      if (index >= static_cast<std::uint64_t>(shared_.publishes)) {
        shared_.fail("a message with a publish number never published");
        return;
      }
      delays_[index].push_back(at - sent);
      std::int64_t first = shared_.first_ns[index].load(std::memory_order_relaxed);
      while ((first == 0 || at < first) &&
             !shared_.first_ns[index].compare_exchange_weak(first, at)) {
      }
      std::int64_t last = shared_.last_ns[index].load(std::memory_order_relaxed);
      while (at > last && !shared_.last_ns[index].compare_exchange_weak(last, at)) {
      }
      shared_.received[index].fetch_add(1, std::memory_order_release);
    }
  }

  Shared& shared_;
  int count_;
  std::vector<int> cpus_;
  int ep_ = -1;
  std::vector<int> fds_;
  std::vector<State> states_;
  std::vector<std::vector<std::int64_t>> delays_;
};

double pick(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The floor: the least a server can do to publish, for the same clients.
// One thread accepts and answers each handshake with a fixed 101 (the
// clients all send the same key), and hands the connection to one of 4
// sender threads in turn; a publish wakes the 4, and each sends the frame
// to each of its connections, one send apiece. No framework, no loop:
// whatever lirn takes beyond it is lirn's.
class FloorServer {
 public:
  static constexpr int kSenders = 4;

  bool start(int clients, const std::vector<int>& cpus) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    timeval tick{.tv_sec = 0, .tv_usec = 100000};
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listener_, 4096) < 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) < 0 ||
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) < 0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    for (int t = 0; t < kSenders; ++t)
      threads_.emplace_back([this, t, &cpus] { send_loop(t, cpus); });
    threads_.emplace_back([this, clients, &cpus] { accept_loop(clients, cpus); });
    return true;
  }
  int port() const { return port_; }
  std::size_t publish(std::string_view message) {
    {
      std::lock_guard lock(mutex_);
      frame_.clear();
      lirn::websocket::append_frame(frame_, lirn::websocket::Opcode::binary, message);
      ++generation_;
    }
    wake_.notify_all();
    return static_cast<std::size_t>(accepted_.load());
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (auto& fds : fds_)
      for (const int fd : fds) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

 private:
  void accept_loop(int clients, const std::vector<int>& cpus) {
    pin(cpus);
    static constexpr char kAnswer[] =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    int n = 0;
    while (n < clients) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;  // the tick: look at stopping_ again
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval limit{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      if (head.find("\r\n\r\n") == std::string::npos ||
          ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) !=
              static_cast<ssize_t>(sizeof kAnswer - 1)) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        fds_[static_cast<std::size_t>(n % kSenders)].push_back(fd);
      }
      accepted_.store(++n);
    }
  }

  void send_loop(int t, const std::vector<int>& cpus) {
    pin(cpus);
    std::uint64_t seen = 0;
    std::vector<int> fds;
    std::string frame;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        frame = frame_;
        fds = fds_[static_cast<std::size_t>(t)];
      }
      for (const int fd : fds) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  std::string frame_;
  std::array<std::vector<int>, kSenders> fds_;
  std::vector<std::thread> threads_;
};

// The client process: CLIENTS connections over its threads, until the
// publisher is through; then its figures into `shared`.
int run_clients(Shared& shared, int clients, int client_threads, const std::vector<int>& cpus) {
  if (!raise_descriptors(clients, "client process")) {
    shared.fail("too few descriptors for the client process");
    return 1;
  }
  for (int i = 0; i < 10000 && shared.port.load() == 0 && !shared.failed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (shared.port.load() == 0) {
    shared.fail("the server did not start within 10 s");
    return 1;
  }
  std::vector<std::unique_ptr<ClientThread>> workers;
  std::vector<std::thread> running;
  for (int t = 0; t < client_threads; ++t) {
    const int count = clients / client_threads + (t < clients % client_threads ? 1 : 0);
    workers.push_back(std::make_unique<ClientThread>(shared, count, cpus));
  }
  for (auto& w : workers) running.emplace_back([&w] { w->run(); });
  for (std::thread& t : running) t.join();
  std::vector<double> every;
  for (int i = 0; i < shared.publishes; ++i) {
    std::vector<double> these;
    for (const auto& w : workers) {
      for (const std::int64_t d : w->delays()[static_cast<std::size_t>(i)])
        these.push_back(static_cast<double>(d) / 1e6);
    }
    shared.median_ms[i] = pick(these, 0.5);
    every.insert(every.end(), these.begin(), these.end());
  }
  shared.every_count = every.size();
  shared.every_p50 = pick(every, 0.5);
  shared.every_p99 = pick(every, 0.99);
  shared.every_max = pick(every, 1.0);
  shared.reported.store(true, std::memory_order_release);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int publishes = argc > 2 ? std::atoi(argv[2]) : 50;
  int client_threads = argc > 3 ? std::atoi(argv[3]) : 8;
  const std::string server_kind = argc > 6 ? argv[6] : "lirn";
  std::vector<int> server_cpus, client_cpus;
  if (clients <= 0 || clients > 100000 || publishes <= 0 || publishes > 10000 ||
      client_threads <= 0 || client_threads > 64 ||
      !parse_cpus(argc > 4 ? argv[4] : "1-4", server_cpus) ||
      !parse_cpus(argc > 5 ? argv[5] : "5-12", client_cpus) ||
      (server_kind != "lirn" && server_kind != "floor")) {
    std::fprintf(stderr,
                 "usage: websocket_publish_bench [CLIENTS (1-100000) [PUBLISHES (1-10000) "
                 "[CLIENT_THREADS (1-64) [SERVER_CPUS [CLIENT_CPUS [lirn|floor]]]]]]\n"
                 "  CPU lists as taskset takes them (1-4 or 1,3), - for unpinned;\n"
                 "  e.g. websocket_publish_bench 10000 50 8 1-4 5-12\n");
    return 2;
  }
  client_threads = std::min(client_threads, clients);

  // The shared memory, then the client process, before any thread starts.
  const std::size_t n = static_cast<std::size_t>(publishes);
  const std::size_t bytes =
      sizeof(Shared) +
      n * (sizeof(std::atomic<int>) + 2 * sizeof(std::atomic<std::int64_t>) + sizeof(double)) + 64;
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("websocket_publish_bench: mmap");
    return 1;
  }
  Shared& shared = *new (memory) Shared();
  shared.publishes = publishes;
  char* at = static_cast<char*>(memory) + sizeof(Shared);
  at += (8 - reinterpret_cast<std::uintptr_t>(at) % 8) % 8;
  shared.first_ns = new (at) std::atomic<std::int64_t>[n]();
  at += n * sizeof(std::atomic<std::int64_t>);
  shared.last_ns = new (at) std::atomic<std::int64_t>[n]();
  at += n * sizeof(std::atomic<std::int64_t>);
  shared.median_ms = new (at) double[n]();
  at += n * sizeof(double);
  shared.received = new (at) std::atomic<int>[n]();
  std::fflush(stdout);
  const pid_t client = ::fork();
  if (client < 0) {
    std::perror("websocket_publish_bench: fork");
    return 1;
  }
  if (client == 0) std::_Exit(run_clients(shared, clients, client_threads, client_cpus));
  const auto client_running = [client] { return ::waitpid(client, nullptr, WNOHANG) == 0; };
  const auto end_client = [&](bool stop) {
    if (stop) ::kill(client, SIGTERM);
    ::waitpid(client, nullptr, 0);
  };
  if (!raise_descriptors(clients, "server")) {
    shared.fail("too few descriptors for the server");
    end_client(true);
    return 1;
  }

  lirn::Lirn app = lirn::Lirn::new_();
  std::mutex per_loop_mutex;
  std::map<std::thread::id, int> per_loop;
  app.websocket("/news", lirn::WebSocketBehavior<Nothing>{
                             .open =
                                 [&](lirn::WebSocket<Nothing>& ws) {
                                   ws.subscribe("news");
                                   std::lock_guard lock(per_loop_mutex);
                                   ++per_loop[std::this_thread::get_id()];
                                 },
                         });
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  settings.threads = 4;
  settings.max_connections = clients + 64;
  settings.backlog = 4096;
  settings.drain_grace_ms = 0;
  settings.drain_timeout_secs = 2;
  const bool floor = server_kind == "floor";
  FloorServer floor_server;
  std::thread server([&] {
    if (floor) return;
    pin(server_cpus);  // the loops' threads start from this one and keep its CPUs
    if (!app.listen(settings)) std::fprintf(stderr, "websocket_publish_bench: listen failed\n");
  });
  const auto stop_server = [&] {
    if (floor) floor_server.stop();
    app.stop();
    server.join();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!floor && app.bound_port() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (floor ? !floor_server.start(clients, server_cpus) : app.bound_port() == 0) {
    std::fprintf(stderr, "websocket_publish_bench: the server did not start within 10 s\n");
    shared.fail("the server did not start");
    end_client(false);
    stop_server();
    return 1;
  }
  shared.port.store(floor ? floor_server.port() : app.bound_port());

  // Every client in (60 s at most), and so every one of them subscribed.
  const auto opening = std::chrono::steady_clock::now();
  const auto open_deadline = opening + std::chrono::seconds(60);
  while (shared.connected.load() < clients && !shared.failed && client_running() &&
         std::chrono::steady_clock::now() < open_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double open_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
  if (!shared.failed && shared.connected.load() < clients)
    shared.fail("not every client connected within 60 s");

  // The publisher: off both sides' CPUs where there is one left.
  std::vector<int> others;
  for (int c = 0; c < static_cast<int>(std::thread::hardware_concurrency()); ++c) {
    if (std::find(server_cpus.begin(), server_cpus.end(), c) == server_cpus.end() &&
        std::find(client_cpus.begin(), client_cpus.end(), c) == client_cpus.end())
      others.push_back(c);
  }
  std::size_t subscribed = 0;
  int published = 0;
  std::vector<std::int64_t> publish_ns(n);
  std::thread publisher([&] {
    if (!server_cpus.empty() && !client_cpus.empty() && !others.empty()) pin(others);
    for (int i = 0; i < publishes && !shared.failed; ++i) {
      const auto k = static_cast<std::size_t>(i);
      char message[16];
      const std::uint64_t index = k;
      const std::int64_t sent = now_ns();
      std::memcpy(message, &index, 8);
      std::memcpy(message + 8, &sent, 8);
      publish_ns[k] = sent;
      const std::string_view text(message, sizeof message);
      const std::size_t count =
          floor ? floor_server.publish(text) : app.publish("news", text, true);
      if (i == 0) subscribed = count;
      published = i + 1;
      const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (shared.received[k].load(std::memory_order_acquire) < clients && !shared.failed &&
             std::chrono::steady_clock::now() < wait_end) {
        std::this_thread::yield();
      }
      if (shared.received[k].load() < clients) {
        shared.fail("publish " + std::to_string(i) + " reached " +
                    std::to_string(shared.received[k].load()) + " of " + std::to_string(clients) +
                    " clients within 5 s");
      }
      // A pause between publishes: each one meets loops and clients at rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  publisher.join();
  shared.done.store(true, std::memory_order_release);
  end_client(false);  // its threads stop within 20 ms of `done`
  stop_server();

  if (shared.failed || !shared.reported.load(std::memory_order_acquire)) {
    std::fprintf(stderr, "websocket_publish_bench: %s\n",
                 shared.failed ? shared.why : "the client process ended without its figures");
    return 1;
  }
  std::vector<double> first_ms, median_ms, last_ms;
  for (int i = 0; i < published; ++i) {
    const auto k = static_cast<std::size_t>(i);
    first_ms.push_back(static_cast<double>(shared.first_ns[k] - publish_ns[k]) / 1e6);
    last_ms.push_back(static_cast<double>(shared.last_ns[k] - publish_ns[k]) / 1e6);
    median_ms.push_back(shared.median_ms[k]);
  }
  std::string loops;
  for (const auto& [id, count] : per_loop)
    loops += (loops.empty() ? "" : " / ") + std::to_string(count);
  if (floor) loops = "the floor's 4 senders, in turn";
  std::printf(
      "%d subscribers on 4 loops (%s), opened in %.1f s; publish() saw %zu; %d publishes of 16 "
      "bytes, each awaited by all\n",
      clients, loops.c_str(), open_s, subscribed, published);
  std::printf("time to the last client:   p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              pick(last_ms, 0.5), pick(last_ms, 0.99), pick(last_ms, 1.0));
  std::printf("time to the median client: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              pick(median_ms, 0.5), pick(median_ms, 0.99), pick(median_ms, 1.0));
  std::printf("time to the first client:  p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              pick(first_ms, 0.5), pick(first_ms, 0.99), pick(first_ms, 1.0));
  std::printf("every receipt (%zu):       p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              shared.every_count, shared.every_p50, shared.every_p99, shared.every_max);
  std::printf("RESULT %.3f %.3f %.3f\n", pick(last_ms, 0.5), pick(last_ms, 0.99),
              pick(last_ms, 1.0));
  return 0;
}
