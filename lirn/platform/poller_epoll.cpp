// The Linux epoll backend of Poller.
#if defined(__linux__)

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lirn/platform/poller.h"

namespace lirn::platform {

namespace {

// EPOLLERR and EPOLLHUP appear in no mask because epoll reports them regardless, so even a
// descriptor watched with Interest::none can come back as failed.
std::uint32_t to_epoll(Interest interest) {
  switch (interest) {
    case Interest::none: return 0;
    case Interest::read: return EPOLLIN;
    case Interest::write: return EPOLLOUT;
    case Interest::read_edges: return EPOLLIN | EPOLLRDHUP | EPOLLET;
  }
  return 0;
}

}  // namespace

Poller::~Poller() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (poll_fd_ >= 0) ::close(poll_fd_);
}

// A failure part-way leaves what was opened so far in the members, where the destructor closes it.
bool Poller::open(std::string& error) {
  poll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd_ < 0) {
    error = std::string("epoll_create1 failed: ") + std::strerror(errno);
    return false;
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    error = std::string("eventfd failed: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  // Level-triggered, so a wake() made before wait() begins still ends that wait.
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  if (::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    error = std::string("epoll_ctl failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Poller::add(int fd, Interest interest) {
  epoll_event ev{};
  ev.events = to_epoll(interest);
  ev.data.fd = fd;
  return ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Replaces the whole mask instead of adding to it, and fails for a descriptor that is not
// registered through add().
bool Poller::modify(int fd, Interest interest) {
  epoll_event ev{};
  ev.events = to_epoll(interest);
  ev.data.fd = fd;
  return ::epoll_ctl(poll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

int Poller::wait(Readiness* out, int timeout_ms) {
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(poll_fd_, events, kMaxEvents, timeout_ms);
  // An interrupting signal looks like a time-out to the caller, not a failure.
  if (n < 0) return errno == EINTR ? 0 : -1;
  int filled = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_fd_) {
      // Reading sets the counter back to zero; left unread, it would make later waits return at
      // once. Three wake() calls leave a count of 3, and this one read clears it.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
      continue;
    }
    const std::uint32_t e = events[i].events;
    // Skipping the wake descriptor keeps the entries dense: three events including it fill out[0]
    // and out[1], and 2 is returned.
    Readiness& r = out[filled++];
    r.fd = fd;
    r.readable = (e & EPOLLIN) != 0;
    r.writable = (e & EPOLLOUT) != 0;
    r.failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
    r.peer_closed = (e & EPOLLRDHUP) != 0;
  }
  return filled;
}

void Poller::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace lirn::platform

#endif  // __linux__
