// stand_in_server: a tiny HTTP/1.1 server on 127.0.0.1:9999 that plays the
// fixture server for integration_runner's own tests. Each profile answers
// the runner's requests in a chosen way (right, wrong, slow, broken off or
// not at all), so the tests can show how the runner judges each kind of
// answer.
//
// Usage: stand_in_server <profile> <request-log>
//
// Every request is appended to the log as "<connection> <method> <target>",
// where connections are numbered 1, 2, ... in the order of their first
// request; the log shows what the runner sent and whether it reused its
// connection. Plain POSIX sockets, one thread, poll().

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int port = 9999;
constexpr std::size_t max_clients = 64;
// The process ends on its own after this long even if no one stops it.
constexpr unsigned lifetime_limit_s = 120;
// An endless body ends after this much, or this long, even if the client
// keeps reading.
constexpr std::size_t endless_body_limit_bytes = std::size_t{64} << 20;
constexpr auto endless_body_limit_time = std::chrono::seconds(30);
// Bytes a short body announces beyond those it sends.
constexpr std::size_t short_body_missing_bytes = 16;

// Ways to break a right answer on the wire; the connection is closed after
// each of them.
enum class Break {
  none,
  truncated_head,  // the head is cut in the middle of its first header line
  short_body,      // Content-Length announces more than the body sent
  endless_body,    // no Content-Length; the body goes on until the client leaves
};

struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> headers;  // complete "Name: value" lines
  std::string body;
  bool stall = false;    // read the request and never answer
  bool garbage = false;  // answer bytes that are not HTTP, then close
  bool close = false;    // announce "close" and close after the answer
  int delay_ms = 0;
  Break broken = Break::none;
};

Answer ok_with(std::string_view content_type_line, std::string body) {
  Answer a;
  a.headers.emplace_back(content_type_line);
  a.body = std::move(body);
  return a;
}

Answer status_only(int status, std::string reason, std::string body) {
  Answer a;
  a.status = status;
  a.reason = std::move(reason);
  a.headers.emplace_back("Content-Type: text/plain");
  a.body = std::move(body);
  return a;
}

// Right answers for every path the runner asks for. Header names use
// different letter cases on purpose: the runner must ignore case.
Answer right_answer(std::string_view target) {
  if (target == "/") {
    return ok_with("Content-Type: text/plain; charset=utf-8", "Hello World");
  }
  if (target == "/health" || target == "/api/health") {
    return ok_with("Content-Type: text/plain; charset=utf-8", "OK");
  }
  if (target == "/api/users/456") {
    return ok_with("Content-Type: application/json", "{\"id\": \"456\"}");
  }
  if (target == "/api/users/123/posts/789") {
    return ok_with("Content-Type: application/json",
                   "{\"user_id\": \"123\", \"post_id\": \"789\"}");
  }
  if (target == "/api/categories/tech/items/laptop") {
    return ok_with("Content-Type: application/json",
                   "{\"category\": \"tech\", \"item\": \"laptop\"}");
  }
  if (target == "/api/search?q=test") {
    return ok_with("Content-Type: application/json", "{\"query\": \"test\"}");
  }
  if (target == "/api/search?q=hello&limit=10&page=1") {
    return ok_with("Content-Type: application/json", "{\"query\": \"hello\"}");
  }
  if (target == "/api/json") {
    return ok_with("content-type: application/json; charset=utf-8", "{}");
  }
  if (target == "/api/html") {
    return ok_with("CONTENT-TYPE: text/html", "<p></p>");
  }
  if (target == "/api/created") {
    return status_only(201, "Created", "{}");
  }
  // Any 404 will do, whatever its body.
  return status_only(404, "Not Found", "nothing here");
}

// Profiles that break every answer the same way; the "_after_ready" ones
// answer the first readiness request right, so the checks get to run.
struct BrokenProfile {
  std::string_view name;
  Break broken;
  bool ready_first;
};
constexpr BrokenProfile broken_profiles[] = {
    {"truncated_head", Break::truncated_head, false},
    {"truncated_head_after_ready", Break::truncated_head, true},
    {"short_body", Break::short_body, false},
    {"short_body_after_ready", Break::short_body, true},
    {"endless_body", Break::endless_body, false},
    {"endless_body_after_ready", Break::endless_body, true},
};

const BrokenProfile* find_broken_profile(std::string_view profile) {
  for (const auto& p : broken_profiles) {
    if (p.name == profile) {
      return &p;
    }
  }
  return nullptr;
}

// Order in which the runner asks for "/api/health": 1 static route, 2
// middleware, 3-7 keep-alive, 8-17 response time, 18-67 throughput.
Answer answer_for(std::string_view profile, std::string_view target, int health_count,
                  int api_health_count) {
  const bool is_api_health = target == "/api/health";
  if (profile == "correct") {
    return right_answer(target);
  }
  if (profile == "close_each") {
    Answer a = right_answer(target);
    a.close = true;
    return a;
  }
  if (profile == "wrong") {
    if (target == "/") {
      return ok_with("Content-Type: text/plain", "hello world");
    }
    if (target == "/health" || is_api_health) {
      return ok_with("Content-Type: text/plain", "OK\n");
    }
    if (target == "/api/users/456") {
      Answer a;
      a.garbage = true;
      return a;
    }
    if (target == "/api/users/123/posts/789") {
      return ok_with("Content-Type: application/json", "{\"user_id\": \"123\"}");
    }
    if (target == "/api/categories/tech/items/laptop") {
      return status_only(500, "Internal Server Error", "tech laptop");
    }
    if (target == "/api/search?q=hello&limit=10&page=1") {
      return ok_with("Content-Type: application/json", "{\"query\": \"Hello\"}");
    }
    if (target == "/api/json") {
      return ok_with("Content-Type: text/plain", "application/json");
    }
    if (target == "/api/html") {
      Answer a;
      a.body = "<html></html>";
      return a;
    }
    if (target == "/api/created") {
      return ok_with("Content-Type: application/json", "{\"created\": true}");
    }
    if (target == "/nonexistent/path/here") {
      return status_only(404, "Not Found", "");
    }
    return right_answer(target);
  }
  if (profile == "keep_alive_500") {
    if (is_api_health && api_health_count == 5) {
      return status_only(500, "Internal Server Error", "OK");
    }
    return right_answer(target);
  }
  if (profile == "probe_500") {
    if (is_api_health) {
      return status_only(500, "Internal Server Error", "OK");
    }
    return right_answer(target);
  }
  if (profile == "throughput_44" || profile == "throughput_45") {
    const int failures = profile == "throughput_44" ? 6 : 5;
    if (is_api_health && api_health_count >= 30 && api_health_count < 30 + failures) {
      return status_only(500, "Internal Server Error", "OK");
    }
    return right_answer(target);
  }
  if (profile == "slow") {
    Answer a = right_answer(target);
    if (is_api_health) {
      a.delay_ms = 60;
    }
    return a;
  }
  if (profile == "health_503") {
    if (target == "/health") {
      return status_only(503, "Service Unavailable", "OK");
    }
    return right_answer(target);
  }
  if (profile == "health_late") {
    if (target == "/health" && health_count <= 2) {
      return status_only(503, "Service Unavailable", "OK");
    }
    return right_answer(target);
  }
  if (profile == "stall_root") {
    Answer a = right_answer(target);
    a.stall = target == "/";
    return a;
  }
  if (profile == "silent") {
    Answer a;
    a.stall = true;
    return a;
  }
  if (const BrokenProfile* p = find_broken_profile(profile)) {
    Answer a = right_answer(target);
    if (!(p->ready_first && target == "/health" && health_count == 1)) {
      a.broken = p->broken;
      a.close = true;
    }
    return a;
  }
  return right_answer(target);
}

bool known_profile(std::string_view p) {
  for (std::string_view k :
       {"correct", "close_each", "wrong", "keep_alive_500", "probe_500", "throughput_44",
        "throughput_45", "slow", "health_503", "health_late", "stall_root", "silent"}) {
    if (p == k) {
      return true;
    }
  }
  return find_broken_profile(p) != nullptr;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The answer's bytes; for an endless body, only its start.
std::string render(const Answer& a) {
  const std::string status_line = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  std::string out = status_line;
  for (const auto& line : a.headers) {
    out += line + "\r\n";
  }
  out += a.close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  switch (a.broken) {
    case Break::none: out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n"; break;
    case Break::truncated_head:
      // "HTTP/1.1 200 OK\r\nContent-Ty": the status line and ten bytes more.
      return out.substr(0, status_line.size() + 10);
    case Break::short_body:
      out += "Content-Length: " + std::to_string(a.body.size() + short_body_missing_bytes) +
             "\r\n\r\n";
      break;
    case Break::endless_body: out += "\r\n"; break;
  }
  out += a.body;
  return out;
}

// Sends filler after an endless body's start until the client leaves or
// the limits are reached; the client's own limit should end it long before.
void send_endless(int fd) {
  const std::string filler(16384, 'x');
  const auto deadline = std::chrono::steady_clock::now() + endless_body_limit_time;
  std::size_t sent = 0;
  while (sent < endless_body_limit_bytes && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    if (ready <= 0) {
      continue;
    }
    if ((p.revents & (POLLERR | POLLHUP)) != 0) {
      return;
    }
    const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

struct Client {
  int fd = -1;
  int number = 0;  // 0 until the first request arrives
  bool stalled = false;
  std::string buffer;
};

class Server {
 public:
  Server(std::string profile, int log_fd) : profile_(std::move(profile)), log_fd_(log_fd) {}

  bool listen_on_loopback() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) {
      return false;
    }
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return false;
    }
    return ::listen(listen_fd_, 16) == 0;
  }

  void serve_forever() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({listen_fd_, POLLIN, 0});
      for (const auto& c : clients_) {
        fds.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Clients first, in the order they came, then new connections.
      std::vector<Client> kept;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || serve_readable(c)) {
          kept.push_back(std::move(c));
        } else {
          ::close(c.fd);
        }
      }
      clients_ = std::move(kept);
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) {
          if (clients_.size() >= max_clients) {
            ::close(fd);
          } else {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            clients_.push_back(Client{fd, 0, false, {}});
          }
        }
      }
    }
  }

 private:
  // Reads what arrived and answers every complete request; false when the
  // connection is to be closed.
  bool serve_readable(Client& c) {
    char chunk[4096];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    if (c.stalled) {
      return true;  // a stalled connection never answers again
    }
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const auto end = c.buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        return c.buffer.size() < 65536;
      }
      const std::string head = c.buffer.substr(0, end);
      c.buffer.erase(0, end + 4);
      if (!answer_request(c, head)) {
        return false;
      }
      if (c.stalled) {
        return true;
      }
    }
  }

  bool answer_request(Client& c, const std::string& head) {
    const std::string request_line = head.substr(0, head.find("\r\n"));
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      return false;
    }
    const std::string method = request_line.substr(0, sp1);
    const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (c.number == 0) {
      c.number = ++connections_;
    }
    if (target == "/health") {
      ++health_count_;
    }
    if (target == "/api/health") {
      ++api_health_count_;
    }
    const std::string line = std::to_string(c.number) + " " + method + " " + target + "\n";
    if (::write(log_fd_, line.data(), line.size()) < 0) {
      std::perror("stand_in_server: log");
    }

    const Answer a = answer_for(profile_, target, health_count_, api_health_count_);
    if (a.stall) {
      c.stalled = true;
      return true;
    }
    if (a.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    }
    if (a.garbage) {
      send_all(c.fd, "this is not http\r\n\r\n");
      return false;
    }
    const bool sent = send_all(c.fd, render(a));
    if (sent && a.broken == Break::endless_body) {
      send_endless(c.fd);
    }
    return sent && !a.close;
  }

  std::string profile_;
  int log_fd_;
  int listen_fd_ = -1;
  std::vector<Client> clients_;
  int connections_ = 0;
  int health_count_ = 0;
  int api_health_count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !known_profile(argv[1])) {
    std::fprintf(stderr, "usage: stand_in_server <profile> <request-log>\n");
    return 2;
  }
  ::alarm(lifetime_limit_s);
  const int log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::perror("stand_in_server: open log");
    return 2;
  }
  Server server(argv[1], log_fd);
  if (!server.listen_on_loopback()) {
    std::fprintf(stderr, "stand_in_server: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return 3;
  }
  server.serve_forever();
  return 1;
}
