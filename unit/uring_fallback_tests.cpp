// A server asked for io_uring where the system refuses it serves on epoll
// and says why in one line: here a child process whose seccomp filter
// makes io_uring_setup fail with EPERM (as a container runtime's default
// profile does), and whose standard error the test reads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <variant>

#include "lirn/http1/connection_factory.h"
#include "lirn/io/event_loop.h"

namespace lirn::io {
namespace {

int answer(void*, const http1::ParsedRequest& request, http1::ResponseBuffer& response) {
  response.status_200();
  response.body(request.target);
  return response.send();
}

// Everything the child has to say, on its standard output, for the parent.
void say(const std::string& text) {
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// The child: io_uring_setup refused, a loop asked for io_uring, one request.
[[noreturn]] void serve_refused(Mechanism mechanism) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr ||
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0) != 0 ||
      seccomp_load(filter) != 0) {
    say("no filter\n");
    ::_exit(2);
  }
  seccomp_release(filter);
  http1::ConnectionFactory factory(http1::ConnectionSettings{.on_request = answer});
  EventLoopSettings settings;
  settings.port = 0;
  settings.family = AddressFamily::ipv4;
  settings.host = "127.0.0.1";
  settings.poller = mechanism;
  settings.sessions = &factory;
  EventLoopOrError created = EventLoop::create(settings);
  if (auto* error = std::get_if<std::string>(&created)) {
    say("create: " + *error + "\n");
    ::_exit(3);
  }
  EventLoop& loop = *std::get<std::unique_ptr<EventLoop>>(created);
  say(std::string("mechanism ") + loop.mechanism() + "\n");
  std::thread served([&] { loop.run(); });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(loop.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /served HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[512];
    while (got.find("/served") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  say(got.find("\r\n\r\n/served") != std::string::npos ? "answered\n" : "unanswered\n");
  loop.stop();
  served.join();
  ::_exit(0);
}

struct ChildOutput {
  std::string out;
  std::string err;
  int status = -1;
};

ChildOutput run_child(Mechanism mechanism) {
  int out[2];
  int err[2];
  ChildOutput result;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return result;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    serve_refused(mechanism);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The child's writes are small: read standard output to its end, then
  // standard error (neither pipe fills).
  for (const auto& [fd, text] : {std::pair{out[0], &result.out}, std::pair{err[0], &result.err}}) {
    char buffer[1024];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text->append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  ::waitpid(child, &result.status, 0);
  return result;
}

TEST(UringFallback, RefusedIoUringServesOnEpollSayingWhy) {
  for (const Mechanism mechanism : {Mechanism::completion, Mechanism::automatic}) {
    SCOPED_TRACE(mechanism == Mechanism::completion ? "uring" : "auto");
    const ChildOutput child = run_child(mechanism);
    ASSERT_TRUE(WIFEXITED(child.status)) << child.out << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out << child.err;
    EXPECT_EQ(child.out, "mechanism epoll\nanswered\n");
    EXPECT_EQ(child.err,
              "[lirn] io_uring not used (io_uring_setup failed: Operation not permitted); "
              "serving on epoll\n");
  }
}

}  // namespace
}  // namespace lirn::io
