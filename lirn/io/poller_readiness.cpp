// What the readiness-only backends (epoll, poll) answer to the completion
// half of Poller: they never complete anything (completes() is false), so
// the loop never asks, and closing a connection is remove().
#include "lirn/io/poller.h"

namespace lirn::io {

void Poller::close_connection(int fd, Identity) { remove(fd); }
std::span<char> Poller::kept(Identity) const { return {}; }
bool Poller::input_pending(Identity) const { return false; }
bool Poller::input_ended(Identity) const { return false; }
void Poller::consumed(Identity, std::size_t) {}
bool Poller::send(int, Identity, std::span<const iovec>) { return false; }
bool Poller::sending(Identity) const { return false; }
void Poller::want_writable(int, Identity) {}
void Poller::submit() {}

}  // namespace lirn::io
