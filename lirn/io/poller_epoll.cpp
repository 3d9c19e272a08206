// The Linux epoll backend of Poller: the epoll mechanism alone.
#if defined(__linux__)

#include "lirn/io/epoll_mechanism.h"

namespace lirn::io {

struct Poller::Backend {
  EpollMechanism epoll;
};

const char* const Poller::kControlCall = "epoll_ctl";
const char* const Poller::kReadinessName = "epoll";
const int Poller::kDescriptors = 2;

Poller::Poller() : backend_(std::make_unique<Backend>()) {}
Poller::~Poller() = default;

bool Poller::open(std::string& error, Mechanism mechanism) {
  if (mechanism == Mechanism::completion || mechanism == Mechanism::automatic)
    fallback_reason_ = kNoRing;
  return backend_->epoll.open(error);
}

bool Poller::add(int fd, Identity id, Interest interest) {
  return backend_->epoll.add(fd, id, interest);
}

bool Poller::modify(int fd, Identity id, Interest interest) {
  return backend_->epoll.modify(fd, id, interest);
}

// Closing the descriptor removes it; an EPOLL_CTL_DEL first would only add a call.
void Poller::remove(int) {}

void Poller::forget(int fd) { backend_->epoll.forget(fd); }

void Poller::forget_closed(int, Identity) {}

int Poller::wait(Readiness* out, int timeout_ms) { return backend_->epoll.wait(out, timeout_ms); }

void Poller::wake() { backend_->epoll.wake(); }

}  // namespace lirn::io

#endif  // __linux__
