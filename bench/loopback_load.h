#pragma once
// Shared by the benchmarks that load a server over loopback with clients
// of their own: a connection, one request and its whole answer, clients
// asking in turn for a while, and percentiles of what they timed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace lirn_bench {

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port with a 5 s receive time-out; -1 on failure.
inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

// One request and its whole answer (Content-Length framed); false on failure.
inline bool ask(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  std::string got;
  char buffer[4096];
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    const std::size_t length_at = got.find("Content-Length: ");
    if (head_end != std::string::npos && length_at != std::string::npos) {
      const std::size_t length = std::strtoul(got.c_str() + length_at + 16, nullptr, 10);
      if (got.size() >= head_end + 4 + length) return got.compare(9, 3, "200") == 0;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

struct Run {
  std::size_t answers = 0;
  std::size_t failures = 0;
  std::vector<double> latencies_us;
};

// `clients` connections, each asking `target` in turn until `seconds` pass
// (or a million answers each); latencies kept when `timed`.
inline Run load(int port, const std::string& target, int clients, double seconds, bool timed) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n";
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<Run> runs(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Run& run = runs[static_cast<std::size_t>(c)];
      const int fd = connect_to(port);
      if (fd < 0) {
        ++run.failures;
        return;
      }
      for (int i = 0; i < 1'000'000 && Clock::now() < end; ++i) {
        const auto begin = Clock::now();
        if (!ask(fd, request)) {
          ++run.failures;
          break;
        }
        ++run.answers;
        if (timed)
          run.latencies_us.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
      ::close(fd);
    });
  }
  for (std::thread& t : threads) t.join();
  Run total;
  for (Run& run : runs) {
    total.answers += run.answers;
    total.failures += run.failures;
    total.latencies_us.insert(total.latencies_us.end(), run.latencies_us.begin(),
                              run.latencies_us.end());
  }
  return total;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace lirn_bench
