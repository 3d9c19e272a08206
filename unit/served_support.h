#pragma once
// Shared by the tests that serve an application on a free loopback port and
// talk to it over real sockets: a client connection, sending, waiting for
// the port or for any other condition (bounded), and reading an answer's
// head lines back. How each test frames and reads its answers stays in its
// own file: they read different things (whole answers, head and body apart,
// status and body).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "lirn/app.h"
#include "lirn/io/poller.h"
#include "lirn/server/server_settings.h"

namespace lirn::served_support {

// A loopback client of `port` whose receives wait 5 s at most, so that a
// server that never answers fails the test instead of hanging it; -1 when
// nothing listens there.
inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

// Whether all of `text` went out (no SIGPIPE when the server has gone).
inline bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Waits (5 s at most) for `done`; whether it came.
template <typename Done>
bool eventually(Done done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The port `app` serves on once its listen() (on another thread) has bound
// it, waiting 5 s at most; 0 when the time runs out or listen() returns
// first, as it does when it refuses its settings (`returned`, when given,
// says that it did).
inline int bound_port_of(const Lirn& app, const std::atomic<bool>* returned = nullptr) {
  eventually([&] { return app.bound_port() != 0 || (returned != nullptr && returned->load()); });
  return app.bound_port();
}

// The value of the head line `name` ("Date") of `answer` (a whole answer or
// its head through the blank line), or "" when there is none.
inline std::string field(const std::string& answer, const std::string& name) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  const std::size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > head_end) return "";
  const std::size_t value = at + 4 + name.size();
  return answer.substr(value, answer.find("\r\n", value) - value);
}

// How often `what` occurs in `text`, overlapping occurrences counted.
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `settings` serving on this build's own backend: "uring" when the test
// binary was built with -DLIRN_POLLER=uring, as it is (epoll by default)
// otherwise, so that a ring build's served tests run on io_uring rather than
// on ServerSettings::poller's default. The environment variable
// LIRN_TEST_POLLER ("epoll" or "uring"), when set, names the backend
// instead: one ring build then runs the same tests on each of its backends
// (scripts/test.sh's ThreadSanitizer stage does). Defined in
// served_backend.cpp, the one file whose flags differ between the builds.
ServerSettings on_build_backend(ServerSettings settings);

// What the loop tests' own loops (EventLoopSettings::poller) wait with:
// the build's default, or what LIRN_TEST_POLLER names ("epoll": readiness,
// "uring": completion), as for on_build_backend.
io::Mechanism on_build_mechanism();

// LIRN_TEST_POLLER's value, or nullptr when it is not set. Any other value
// than "epoll" or "uring" ends the tests at once with a line that says so.
const char* named_test_poller();

}  // namespace lirn::served_support
