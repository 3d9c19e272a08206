// Answers given later keep request order, under load (a program, not a
// test; bounded in requests and time): 625 connections each send 16
// pipelined GET /r/<id> at once, 10,000 requests in all, and 8 threads
// complete each Reply after a random delay of 1 to 50 ms, in whatever
// order their delays give. The client checks every answer's body against
// the id of the request in its place, and counts answers out of order,
// with another status, and lost (not there after 60 s). Exits 1 unless all
// 10,000 came back in order, each round.
//
//   build/bench/deferred_order_bench [rounds, default 3] [loops, default 1]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lirn/lirn.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The product of the first two is the request count of one round, 625 x 16 = 10,000; the id
// arithmetic and the lost count both rest on it.
constexpr int kConnections = 625;
constexpr int kPipelined = 16;
constexpr int kCompleters = 8;

// Completes each Reply handed to it at its due time, with its id.
class DelayedCompleter {
 public:
  DelayedCompleter() : thread_([this] { work(); }) {}
  // The worker leaves only once done_ is set and the queue is empty, so join() waits until every
  // job handed over has come due and been answered.
  ~DelayedCompleter() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // Called from the loop threads. The worker is woken for every job, since the new one may be due
  // sooner than the one it is sleeping towards.
  void hand(Clock::time_point due, lirn::Reply reply, std::string id) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push(Job{due, order_++, std::move(reply), std::move(id)});
    }
    wake_.notify_one();
  }

 private:
  struct Job {
    Clock::time_point due;
    // Breaks ties: of two jobs due at the same instant, the one handed over first is completed
    // first.
    std::uint64_t order;
    lirn::Reply reply;
    std::string id;
    // Paired with std::greater, this turns the priority queue into a min-heap, so top() is the job
    // due soonest.
    bool operator>(const Job& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (done_ && queue_.empty()) return;
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point due = queue_.top().due;
      // Every wait is followed by a fresh look at the top, so an earlier job that arrived
      // meanwhile, or a spurious wakeup, needs no special handling.
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      // top() gives only a const reference, and the cast lets the Reply be moved out. The move
      // leaves due and order as they were, so the heap's ordering holds until the pop that follows
      // at once.
      Job job = std::move(const_cast<Job&>(queue_.top()));
      queue_.pop();
      lock.unlock();
      // Completed without the lock, so hand() on a loop thread never waits for an answer being
      // made.
      job.reply.text(job.id);
      // Drops the Reply and the id while the lock is still released.
      job = Job{};
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Job, std::vector<Job>, std::greater<>> queue_;
  std::uint64_t order_ = 0;
  bool done_ = false;
  // Declared last, because the thread starts in the constructor and work() at once uses the
  // members above, which must be initialised by then.
  std::thread thread_;
};

struct Client {
  int fd = -1;
  std::string got;
  std::size_t parsed = 0;  // bytes of `got` already read as answers
  int next = 0;            // the index (0..15) of the next answer expected
};

struct Tally {
  // Counts every complete answer, including those also counted as out of order or with another
  // status.
  int answered = 0;
  int out_of_order = 0;
  int wrong_status = 0;
  int lost = 0;
  double ms = 0;
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

// Reads the complete answers in `c.got`, checking each against its request.
void take_answers(Client& c, int first_id, Tally& tally) {
  // An incomplete answer returns without moving c.parsed, so the next call starts again at the
  // same head once more bytes are there.
  for (;;) {
    const std::size_t head_end = c.got.find("\r\n\r\n", c.parsed);
    if (head_end == std::string::npos) return;
    const std::size_t length_at = c.got.find("Content-Length: ", c.parsed);
    // The search may run past this head; a match beyond head_end belongs to later bytes.
    if (length_at == std::string::npos || length_at > head_end) return;
    const std::size_t length = std::strtoul(c.got.c_str() + length_at + 16, nullptr, 10);
    if (c.got.size() < head_end + 4 + length) return;
    // The status follows the 9 characters of "HTTP/1.1 ".
    const bool ok = c.got.compare(c.parsed + 9, 3, "200") == 0;
    const std::string body = c.got.substr(head_end + 4, length);
    if (!ok) {
      ++tally.wrong_status;
    } else if (body != std::to_string(first_id + c.next)) {
      ++tally.out_of_order;
    }
    ++tally.answered;
    ++c.next;
    c.parsed = head_end + 4 + length;
  }
}

Tally round(int port, int round_number) {
  Tally tally;
  std::vector<Client> clients(kConnections);
  // All connections are open before the clock starts, so connecting is not part of the measured
  // time.
  for (Client& c : clients) {
    c.fd = connect_to(port);
    if (c.fd < 0) {
      std::fprintf(stderr, "deferred_order_bench: connect failed\n");
      std::exit(1);
    }
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  // Ids never repeat between rounds: in round 1, connection 2, request 3 has id 10,000 + 2 x 16 +
  // 3 = 10,035.
  const int base = round_number * kConnections * kPipelined;
  const auto begin = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    Client& c = clients[static_cast<std::size_t>(i)];
    std::string requests;
    for (int k = 0; k < kPipelined; ++k) {
      requests +=
          "GET /r/" + std::to_string(base + i * kPipelined + k) + " HTTP/1.1\r\nHost: b\r\n\r\n";
    }
    // The socket is still blocking here, so the whole batch normally goes out in one call; it
    // becomes non-blocking only for the reads.
    if (::send(c.fd, requests.data(), requests.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(requests.size())) {
      std::fprintf(stderr, "deferred_order_bench: a send fell short\n");
      std::exit(1);
    }
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    // The event carries the client's index, not its descriptor. Answers that arrived before this
    // registration are still reported, since epoll is level-triggered here.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
  }
  const int total = kConnections * kPipelined;
  const auto deadline = begin + 60s;
  std::vector<epoll_event> events(256);
  char buffer[65536];
  while (tally.answered + tally.lost < total && Clock::now() < deadline) {
    // The 100 ms limit lets the loop check the deadline even when nothing arrives.
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < n; ++e) {
      const int i = static_cast<int>(events[static_cast<std::size_t>(e)].data.u32);
      Client& c = clients[static_cast<std::size_t>(i)];
      for (;;) {
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          c.got.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          // Closed before its answers: what did not come is lost.
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
          // Answers received whole before the close still count. If 5 of 16 came, 11 are lost, and
          // setting next to 16 keeps this client from being parsed again.
          take_answers(c, base + i * kPipelined, tally);
          tally.lost += kPipelined - c.next;
          c.next = kPipelined;
        }
        break;
      }
      if (c.next < kPipelined) take_answers(c, base + i * kPipelined, tally);
    }
  }
  tally.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  // Replaces the running count, which covered only closed connections, so that answers missing at
  // the deadline are included.
  tally.lost = total - tally.answered;
  for (Client& c : clients) ::close(c.fd);
  ::close(epoll);
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int loops = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  // Both ends of 625 connections in one process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to 4096 or the hard limit, whichever is less, and never lowers it.
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::vector<std::unique_ptr<DelayedCompleter>> completers;
  for (int i = 0; i < kCompleters; ++i) completers.push_back(std::make_unique<DelayedCompleter>());
  std::atomic<unsigned> next_completer{0};
  lirn::Lirn app;
  app.get("/r/:id", [&](lirn::Context& ctx) {
    // One generator per loop thread needs no lock, and the thread's id in the seed gives the loops
    // different sequences.
    thread_local std::mt19937 random(
        12345u + static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    const auto delay = std::chrono::milliseconds(1 + random() % 50);
    std::string id(ctx.params.value_or("id", ""));
    // Round robin, so neighbouring requests usually go to different threads. The counter's wrap
    // does not disturb the turn, as 8 divides its range.
    const unsigned which = next_completer.fetch_add(1) % kCompleters;
    completers[which]->hand(Clock::now() + delay, ctx.defer(), std::move(id));
    return lirn::Reply::later();
  });
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, read back through bound_port() below.
  settings.port = 0;
  settings.threads = loops;
  settings.drain_grace_ms = 0;
  settings.max_connections = 2 * kConnections;
  std::thread server([&] { app.listen(settings); });
  for (int i = 0; i < 5000 && app.bound_port() == 0; ++i) std::this_thread::sleep_for(1ms);
  const int port = app.bound_port();
  if (port == 0) {
    std::fprintf(stderr, "deferred_order_bench: the server did not start\n");
    app.stop();
    server.join();
    return 1;
  }
  bool all_good = true;
  for (int r = 0; r < rounds; ++r) {
    const Tally t = round(port, r);
    std::printf(
        "round %d: %d requests (%d connections x %d pipelined), %d loop(s): answered %d, out of "
        "order %d, other status %d, lost %d, in %.0f ms\n",
        r + 1, kConnections * kPipelined, kConnections, kPipelined, loops, t.answered,
        t.out_of_order, t.wrong_status, t.lost, t.ms);
    all_good = all_good && t.out_of_order == 0 && t.wrong_status == 0 && t.lost == 0;
  }
  // The order matters: once the server thread has joined, no handler can reach the completers, and
  // only then are they destroyed.
  app.stop();
  server.join();
  completers.clear();
  return all_good ? 0 : 1;
}
