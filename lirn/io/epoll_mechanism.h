#pragma once
// The Linux epoll readiness mechanism, as one object: Poller's epoll
// backend (poller_epoll.cpp) is this alone, and the io_uring build
// (poller_uring.cpp) keeps it for the loops that serve on readiness (the
// setting asks for epoll, or io_uring cannot be set up).
#if defined(__linux__)

#include <string>

#include "lirn/io/poller.h"

namespace lirn::io {

struct EpollMechanism {
  EpollMechanism() = default;
  EpollMechanism(const EpollMechanism&) = delete;
  EpollMechanism& operator=(const EpollMechanism&) = delete;
  ~EpollMechanism();

  // `with_wake`: with the eventfd that wake() writes to.
  bool open(std::string& error, bool with_wake = true);
  bool add(int fd, Identity id, Interest interest);
  bool modify(int fd, Identity id, Interest interest);
  void forget(int fd);
  // At most `max` reports.
  int wait(Readiness* out, int timeout_ms, int max = Poller::kMaxEvents);
  void wake();

  int poll_fd = -1;
  int wake_fd = -1;  // an eventfd, watched for reading
};

}  // namespace lirn::io

#endif  // __linux__
