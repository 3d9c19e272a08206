// The Linux epoll mechanism (see epoll_mechanism.h).
#if defined(__linux__)

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "lirn/io/epoll_mechanism.h"
#include "lirn/io/socket_ops.h"

namespace lirn::io {

namespace {

// What the wake-up eventfd is registered as: no owner's identity (the
// owner's slots and generations never both reach the top value).
constexpr std::uint64_t kWakeId = ~std::uint64_t{0};

std::uint32_t to_epoll(Interest interest) {
  switch (interest) {
    case Interest::none: return 0;
    case Interest::read: return EPOLLIN;
    case Interest::write: return EPOLLOUT;
    // Edge-triggered: arriving bytes are reported once, so the caller must read again itself if it
    // leaves some behind. EPOLLRDHUP adds the peer's half-close.
    case Interest::read_edges: return EPOLLIN | EPOLLRDHUP | EPOLLET;
    case Interest::read_write: return EPOLLIN | EPOLLOUT;
  }
  return 0;
}

}  // namespace

// Both start at -1, so this also cleans up after an open() that failed halfway.
EpollMechanism::~EpollMechanism() {
  if (wake_fd >= 0) ::close(wake_fd);
  if (poll_fd >= 0) ::close(poll_fd);
}

bool EpollMechanism::open(std::string& error, bool with_wake) {
  poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0) {
    error = failure_text("epoll_create1", errno);
    return false;
  }
  if (!with_wake) return true;
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    error = failure_text("eventfd", errno);
    return false;
  }
  epoll_event ev{};
  // Level-triggered: the eventfd is reported until wait() reads its counter, so a wake() that
  // comes before the wait is not lost.
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(poll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    error = failure_text("epoll_ctl", errno);
    return false;
  }
  return true;
}

bool EpollMechanism::add(int fd, Identity id, Interest interest) {
  epoll_event ev{};
  ev.events = to_epoll(interest);
  ev.data.u64 = id.packed();
  return ::epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EpollMechanism::modify(int fd, Identity id, Interest interest) {
  epoll_event ev{};
  ev.events = to_epoll(interest);
  // EPOLL_CTL_MOD replaces the stored data along with the events, so the identity is passed again.
  ev.data.u64 = id.packed();
  return ::epoll_ctl(poll_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EpollMechanism::forget(int fd) {
  epoll_event ev{};  // ignored, but kernels before 2.6.9 wanted one
  ::epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd, &ev);
}

int EpollMechanism::wait(Readiness* out, int timeout_ms, int max) {
  epoll_event events[Poller::kMaxEvents];
  const int n = ::epoll_wait(poll_fd, events, std::min(max, Poller::kMaxEvents), timeout_ms);
  // A signal counts as a wait with no reports; on -1 errno is left for the caller.
  if (n < 0) return errno == EINTR ? 0 : -1;
  int filled = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t id = events[i].data.u64;
    // Wake-ups are drained here and take no place in `out`: three events with one wake-up among
    // them return 2, and a wake-up alone returns 0.
    if (id == kWakeId) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
      continue;
    }
    const std::uint32_t e = events[i].events;
    Readiness& r = out[filled++];
    r.id = Identity::unpacked(id);
    r.readable = (e & EPOLLIN) != 0;
    r.writable = (e & EPOLLOUT) != 0;
    // epoll reports these two without being asked, so a descriptor with Interest::none can still
    // fail.
    r.failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
    r.peer_closed = (e & EPOLLRDHUP) != 0;
  }
  return filled;
}

void EpollMechanism::wake() {
  // An eventfd takes 8-byte writes and adds them up: several calls before a wait are cleared by
  // one read.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = ::write(wake_fd, &one, sizeof one);
}

}  // namespace lirn::io

#endif  // __linux__
