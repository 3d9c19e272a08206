#pragma once
// The event loop's accept path: the listening socket, connections taken off
// its queue in batches, and what happens when the descriptor table is full
// (a waiting connection shed with the spare descriptor, or accepting paused
// until the next tick).

#include <cstdint>
#include <string>

#include "lirn/io/event_loop.h"
#include "lirn/io/poller.h"

namespace lirn::io {

class Acceptor {
 public:
  // Connections taken per readiness of the listening socket; the rest wait for
  // the next round, so a flood of connects cannot starve open connections.
  static constexpr int kAcceptBatch = 64;
  // Batches accept_waiting() takes at most: more than any listen queue holds
  // (Linux caps the backlog at net.core.somaxconn, 4,096 by default).
  static constexpr int kMaxWaitingBatches = 1024;
  // What the listening socket's reports carry: a slot no connection has.
  static constexpr Identity kId{.slot = ~std::uint32_t{0}, .generation = 0};

  explicit Acceptor(Poller& poller) : poller_(poller) {}
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor();  // closes the listening socket and the spare descriptor

  // Opens the listening socket (see open_listen_socket()); on failure
  // returns false and sets `error`.
  bool open(const std::string& host, int port, AddressFamily family, int backlog, bool reuse_port,
            std::string& error);
  // Closes the listening socket: new connections go elsewhere (or are
  // refused) from now on.
  void close();
  // Watches the listening socket for waiting connections.
  bool start(std::string& error);

  int fd() const { return listen_fd_; }
  int port() const { return port_; }

  // Takes up to kAcceptBatch waiting connections and hands each descriptor
  // (non-blocking, close-on-exec) to `take(fd)`, which owns it from then on.
  // When the process is out of descriptors and a connection waits,
  // `make_room()` is asked to close some (true when it did); the newcomer is
  // handed to `take` then, and shed (closed at once) when nothing could go.
  // True when the whole batch was taken: more may be waiting.
  template <typename Take, typename MakeRoom>
  bool accept_batch(Take&& take, MakeRoom&& make_room) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd = accept_one();
      if (fd == kNone) return false;
      if (fd == kOutOfDescriptors) {
        const int waiting = take_with_spare();
        if (waiting < 0) return false;  // none waits, or none can be taken
        // The spare comes back after the newcomer's number is free again
        // (shed) or others are (room made).
        const bool room = make_room();
        if (!room) ::close(waiting);
        restore_spare();
        if (room) take(waiting);
        continue;
      }
      if (fd >= 0) take(fd);
    }
    return true;
  }

  // Takes every connection waiting in the queue now, batch after batch, as
  // accept_batch() does: before the listening socket closes, whose queue the
  // system would reset. Bounded: the queue holds at most the backlog.
  template <typename Take, typename MakeRoom>
  void accept_waiting(Take&& take, MakeRoom&& make_room) {
    for (int batch = 0; batch < kMaxWaitingBatches && accept_batch(take, make_room); ++batch) {
    }
  }

  // Watches the listening socket again if accepting was paused.
  void resume();

 private:
  // accept_one() took no connection, and none is to be taken this round.
  static constexpr int kNone = -1;
  // accept_one() took no connection, but the next attempt may.
  static constexpr int kRetry = -2;
  // accept_one() found the process out of descriptors: whether a
  // connection waits is not known yet.
  static constexpr int kOutOfDescriptors = -3;
  int accept_one();
  // Out of descriptors: gives the spare descriptor up to take the waiting
  // connection off the queue (the caller then restores the spare), or
  // returns kNone when none waits (spare restored, or accepting paused when
  // it cannot be).
  int take_with_spare();
  void restore_spare();
  void pause();

  Poller& poller_;
  int listen_fd_ = -1;
  int spare_fd_ = -1;  // held in reserve so a full descriptor table can still shed a connection
  int port_ = 0;
  bool paused_ = false;
};

}  // namespace lirn::io
