// The Linux epoll backend of Poller.
#if defined(__linux__)

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lirn/io/poller.h"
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
    case Interest::read_edges: return EPOLLIN | EPOLLRDHUP | EPOLLET;
    case Interest::read_write: return EPOLLIN | EPOLLOUT;
  }
  return 0;
}

}  // namespace

struct Poller::Backend {
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (poll_fd >= 0) ::close(poll_fd);
  }

  int poll_fd = -1;
  int wake_fd = -1;  // an eventfd, watched for reading
};

const char* const Poller::kControlCall = "epoll_ctl";

Poller::Poller() : backend_(std::make_unique<Backend>()) {}
Poller::~Poller() = default;

bool Poller::open(std::string& error) {
  Backend& b = *backend_;
  b.poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (b.poll_fd < 0) {
    error = failure_text("epoll_create1", errno);
    return false;
  }
  b.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (b.wake_fd < 0) {
    error = failure_text("eventfd", errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(b.poll_fd, EPOLL_CTL_ADD, b.wake_fd, &ev) != 0) {
    error = failure_text("epoll_ctl", errno);
    return false;
  }
  return true;
}

bool Poller::add(int fd, Identity id, Interest interest) {
  epoll_event ev{};
  ev.events = to_epoll(interest);
  ev.data.u64 = id.packed();
  return ::epoll_ctl(backend_->poll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Poller::modify(int fd, Identity id, Interest interest) {
  epoll_event ev{};
  ev.events = to_epoll(interest);
  ev.data.u64 = id.packed();
  return ::epoll_ctl(backend_->poll_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

// Closing the descriptor removes it; an EPOLL_CTL_DEL first would only add a call.
void Poller::remove(int) {}

void Poller::forget(int fd) {
  epoll_event ev{};  // ignored, but kernels before 2.6.9 wanted one
  ::epoll_ctl(backend_->poll_fd, EPOLL_CTL_DEL, fd, &ev);
}

void Poller::forget_closed(int, Identity) {}

int Poller::wait(Readiness* out, int timeout_ms) {
  epoll_event events[kMaxEvents];
  const int wake_fd = backend_->wake_fd;
  const int n = ::epoll_wait(backend_->poll_fd, events, kMaxEvents, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  int filled = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t id = events[i].data.u64;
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
    r.failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
    r.peer_closed = (e & EPOLLRDHUP) != 0;
  }
  return filled;
}

void Poller::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = ::write(backend_->wake_fd, &one, sizeof one);
}

}  // namespace lirn::io

#endif  // __linux__
