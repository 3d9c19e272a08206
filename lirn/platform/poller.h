#pragma once
// Readiness notification behind one small interface, so the event loop does
// not depend on the operating system's mechanism. poller_epoll.cpp implements
// it with Linux epoll; a kqueue backend would implement the same class.
//
// Readiness is level-triggered: a descriptor is reported for as long as it
// is ready and its interest asks for it.

#include <cstdint>
#include <string>

namespace lirn::platform {

enum class Interest : std::uint8_t { none = 0, read = 1, write = 2 };

struct Readiness {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool failed = false;  // error or hang-up: the connection cannot continue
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
