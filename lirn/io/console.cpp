#include "lirn/io/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

namespace lirn::io {
namespace {

// POSIX guarantees that a pipe write of at most PIPE_BUF bytes is atomic,
// and it is at least 512; Linux and the BSDs have 4096. A pipe that polls
// writable has room for one such write.
constexpr std::size_t kMaxLine = 4096;

std::atomic<std::size_t> g_dropped{0};

int descriptor_of(ConsoleStream stream) {
  return stream == ConsoleStream::out ? STDOUT_FILENO : STDERR_FILENO;
}

bool ready_for_writing(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLOUT;
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

// SIGPIPE held off for this thread while it lives: a reader that has gone
// gives EPIPE instead of ending the process, and the signal the write
// raised is taken back unless it was already pending for another reason.
class SigpipeHeldOff {
 public:
  SigpipeHeldOff() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_mask_);
  }
  ~SigpipeHeldOff() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }
  SigpipeHeldOff(const SigpipeHeldOff&) = delete;
  SigpipeHeldOff& operator=(const SigpipeHeldOff&) = delete;

  // Called after a write that failed with EPIPE.
  void take_back_raised_signal() {
    if (was_pending_) return;
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_only_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  SigpipeHeldOff held;
  ssize_t n = 0;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) held.take_back_raised_signal();
  return n;
}

// Writes `size` bytes in one call when that cannot block; false when not.
bool write_at_once(int fd, const char* data, std::size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;  // closed: nowhere to write
  ssize_t n = 0;
  if (S_ISSOCK(st.st_mode)) {
    // A socket (a journal's stream, say) takes a non-blocking send without
    // its flags being changed.
#if defined(MSG_NOSIGNAL)
    constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
    constexpr int kFlags = MSG_DONTWAIT;
#endif
    do {
      n = ::send(fd, data, size, kFlags);
    } while (n < 0 && errno == EINTR);
  } else {
    if (!ready_for_writing(fd)) return false;
    n = write_without_sigpipe(fd, data, size);
  }
  return n == static_cast<ssize_t>(size);
}

// Text the application's own stdio has buffered for standard output goes
// first, so that lines keep their order; only when it can go at once. The
// stream's lock is held while its buffer is looked at, since another thread
// (an event loop's, or one of the application's) may be writing to it; when
// that thread holds it, the line goes without waiting, its text after.
void flush_buffered_stdout() {
#if defined(__GLIBC__)
  if (::ftrylockfile(stdout) != 0) return;
  if (__fpending(stdout) != 0 && ready_for_writing(STDOUT_FILENO)) {
    SigpipeHeldOff held;
    if (::fflush_unlocked(stdout) != 0 && errno == EPIPE) held.take_back_raised_signal();
  }
  ::funlockfile(stdout);
#endif
}

}  // namespace

bool console_line(ConsoleStream stream, std::string_view line) {
  const int fd = descriptor_of(stream);
  if (stream == ConsoleStream::out) flush_buffered_stdout();
  char text[kMaxLine];
  std::size_t size = 0;
  // The count of dropped lines goes in the same write as the line, so that
  // it cannot be separated from it.
  const std::size_t dropped = g_dropped.exchange(0, std::memory_order_relaxed);
  if (dropped > 0) {
    const int n = std::snprintf(text, sizeof text, "[lirn] %zu console line%s dropped\n", dropped,
                                dropped == 1 ? "" : "s");
    size = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  const std::size_t room = sizeof text - size;
  const std::size_t take = line.size() < room ? line.size() : room;
  std::memcpy(text + size, line.data(), take);
  size += take;
  if (write_at_once(fd, text, size)) return true;
  g_dropped.fetch_add(dropped + 1, std::memory_order_relaxed);
  return false;
}

bool console_linef(ConsoleStream stream, const char* format, ...) {
  char text[kMaxLine];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return false;
  const std::size_t size =
      static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
  return console_line(stream, std::string_view(text, size));
}

void keep_standard_descriptors_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, the ones below being open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace lirn::io
