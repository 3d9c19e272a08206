#pragma once
// Readiness notification behind one small interface, so the event loop does
// not depend on the operating system's mechanism. poller_epoll.cpp implements
// it with Linux epoll; a kqueue backend would implement the same class.
//
// Readiness is level-triggered (a descriptor is reported for as long as it
// is ready and its interest asks for it), except for `read_edges`: that one
// reports a descriptor once when new bytes arrive, and not again for bytes
// a read left behind, so its owner must go on reading by itself after a
// read that filled its buffer, or when the peer has closed (the end of the
// stream is never reported as a second arrival). It spares the readiness machinery a second
// look at every descriptor reported, which is most of them on a busy server.

#include <cstdint>
#include <string>

namespace lirn::platform {

enum class Interest : std::uint8_t { none = 0, read = 1, write = 2, read_edges = 3 };

struct Readiness {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool failed = false;  // error or hang-up: the connection cannot continue
  // The peer will send nothing more (reported with `read_edges` only): after
  // the bytes still to be read, a read finds the end.
  bool peer_closed = false;
};

class Poller {
 public:
  static constexpr int kMaxEvents = 256;  // reported per wait()

  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Sets the poller up; on failure returns false and sets `error`.
  bool open(std::string& error);
  // Starts watching `fd`. Closing a descriptor stops watching it.
  bool add(int fd, Interest interest);
  bool modify(int fd, Interest interest);
  // Waits at most `timeout_ms` for readiness and fills `out` (kMaxEvents
  // entries). Returns the number filled, 0 on time-out or wake(), -1 on failure.
  int wait(Readiness* out, int timeout_ms);
  // Makes a wait() in progress, or the next one, return. Any thread may call it.
  void wake();

 private:
  int poll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace lirn::platform
