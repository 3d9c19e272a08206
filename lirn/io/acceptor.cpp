#include "lirn/io/acceptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lirn/io/listen_socket.h"
#include "lirn/io/socket_ops.h"

namespace lirn::io {

Acceptor::~Acceptor() {
  if (listen_fd_ >= 0) {
    poller_.remove(listen_fd_);
    ::close(listen_fd_);
  }
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

bool Acceptor::open(const std::string& host, int port, AddressFamily family, int backlog,
                    bool reuse_port, std::string& error) {
  listen_fd_ = open_listen_socket(host, port, family, backlog, reuse_port, port_, error);
  if (listen_fd_ < 0) return false;
  // Without a spare descriptor a full table pauses accepting instead.
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

bool Acceptor::start(std::string& error) {
  if (poller_.add(listen_fd_, kId, Interest::read)) return true;
  error = failure_text(Poller::kControlCall, errno);
  return false;
}

int Acceptor::accept_one() {
  const int fd = accept_connection(listen_fd_);
  if (fd >= 0) return fd;
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) return kNone;
  if (error == EINTR || error == ECONNABORTED || error == EPROTO) return kRetry;
  // The descriptor is allocated before the queue is looked at, so this says
  // nothing about whether a connection is waiting.
  if (error == EMFILE || error == ENFILE) return kOutOfDescriptors;
  // Out of memory or the like: a level-triggered listener would be reported
  // again at once, so stop watching it for a tick.
  pause();
  return kNone;
}

// The descriptor table is full: give the spare descriptor up for a moment to
// take the waiting connection off the queue, rather than leave the listener
// ready and the loop spinning on it.
int Acceptor::take_with_spare() {
  if (spare_fd_ < 0) {
    pause();
    return kNone;
  }
  ::close(spare_fd_);
  spare_fd_ = -1;
  const int fd = accept_connection(listen_fd_);
  const int error = errno;
  if (fd >= 0) return fd;
  restore_spare();
  if (error != EAGAIN && error != EWOULDBLOCK) pause();
  return kNone;
}

void Acceptor::restore_spare() {
  if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Without it the next shortage pauses accepting instead.
}

void Acceptor::close() {
  if (listen_fd_ < 0) return;
  poller_.remove(listen_fd_);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void Acceptor::pause() {
  if (listen_fd_ < 0) return;
  if (!paused_ && poller_.modify(listen_fd_, kId, Interest::none)) paused_ = true;
}

void Acceptor::resume() {
  if (listen_fd_ < 0) return;
  if (paused_ && poller_.modify(listen_fd_, kId, Interest::read)) paused_ = false;
}

}  // namespace lirn::io
