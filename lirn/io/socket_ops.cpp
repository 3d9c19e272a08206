#include "lirn/io/socket_ops.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lirn::io {

namespace posix_form {

bool set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool set_nonblocking_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && set_cloexec(fd);
}

namespace {

// Closes `fd` when `ready` is false, keeping the errno of what failed.
int keep_or_close(int fd, bool ready) {
  if (ready) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

// Between the call and fcntl() another thread's fork() and exec() may take
// the descriptor along; the Linux forms close that gap.
int open_stream_socket(int family) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  return keep_or_close(fd, set_nonblocking_cloexec(fd));
}

int accept_connection(int listen_fd) {
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return -1;
  bool ready = set_nonblocking_cloexec(fd);
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  ready = ready && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
  return keep_or_close(fd, ready);
}

int accept_cloexec(int listen_fd) {
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return -1;
  return keep_or_close(fd, set_cloexec(fd));
}

namespace {

ssize_t send_message(int fd, std::span<const iovec> segments, int flags) {
  msghdr message{};
  // sendmsg() only reads the segments; the system's type has no const.
  message.msg_iov = const_cast<iovec*>(segments.data());
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(segments.size());
  return ::sendmsg(fd, &message, flags);
}

}  // namespace

ssize_t send_segments(int fd, std::span<const iovec> segments) {
  return send_message(fd, segments, kSendFlags);
}

const char* strerror_text(int result, char* buffer, std::size_t size, int error) {
  if (result != 0) std::snprintf(buffer, size, "Unknown error %d", error);
  return buffer;
}

}  // namespace posix_form

#if defined(__linux__)
namespace linux_form {

int open_stream_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int accept_connection(int listen_fd) {
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int accept_cloexec(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t send_segments(int fd, std::span<const iovec> segments) {
  return posix_form::send_message(fd, segments, MSG_NOSIGNAL);
}

}  // namespace linux_form
#endif

std::string error_text(int error) {
  char buffer[128];
  // Which strerror_r the C library declares (GNU: glibc with _GNU_SOURCE,
  // which g++ defines; XSI: musl, the BSDs, macOS) shows in what it
  // returns; overloading on that picks the matching reading, on any system.
  using gnu_form::strerror_text;
  using posix_form::strerror_text;
  return strerror_text(::strerror_r(error, buffer, sizeof buffer), buffer, sizeof buffer, error);
}

std::string failure_text(std::string_view what, int error) {
  std::string result(what);
  result += " failed: ";
  result += error_text(error);
  return result;
}

std::size_t peer_address_text(int fd, char (&out)[46]) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  const char* text = nullptr;
  if (address.ss_family == AF_INET) {
    text = ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, out,
                       sizeof out);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      text = ::inet_ntop(AF_INET, &a6.s6_addr[12], out, sizeof out);
    } else {
      text = ::inet_ntop(AF_INET6, &a6, out, sizeof out);
    }
  }
  return text != nullptr ? std::strlen(out) : 0;
}

}  // namespace lirn::io
