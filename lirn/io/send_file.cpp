#include "lirn/io/send_file.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "lirn/io/socket_ops.h"

namespace lirn::io {

ssize_t send_file_range(int socket_fd, int file_fd, std::uint64_t offset, std::size_t length) {
  // The most one sendfile() call moves on Linux.
  constexpr std::size_t kMaxCall = 0x7ffff000;
  if (length > kMaxCall) length = kMaxCall;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  off_t at = static_cast<off_t>(offset);
  const ssize_t n = ::sendfile(socket_fd, file_fd, &at, length);
  const int saved = errno;
  if (!was_pending) {
    // Whatever the call returned (EPIPE, ECONNRESET, a count before the
    // peer went), a SIGPIPE pending now is the call's own.
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

ssize_t send_before_file(int socket_fd, std::span<const iovec> segments) {
#if defined(MSG_MORE)
  msghdr message{};
  // sendmsg() only reads the segments; the system's type has no const.
  message.msg_iov = const_cast<iovec*>(segments.data());
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(segments.size());
  return ::sendmsg(socket_fd, &message, MSG_NOSIGNAL | MSG_MORE);
#else
  return send_segments(socket_fd, segments);
#endif
}

}  // namespace lirn::io
