#pragma once
// Readiness notification behind one small interface, so the event loop does
// not depend on the operating system's mechanism. It has two backends:
// poller_epoll.cpp (Linux, the default there) and poller_poll.cpp (any POSIX
// system); a kqueue backend would be one more file implementing this class.
// The build takes one of them (LIRN_POLLER).
//
// Readiness is level-triggered (a descriptor is reported for as long as it
// is ready and its interest asks for it), except for `read_edges`: that one
// reports a descriptor once when new bytes arrive, and not again for bytes
// a read left behind, so its owner must go on reading by itself after a
// read that filled its buffer, or when the peer has closed (the end of the
// stream is never reported as a second arrival). It spares the readiness machinery a second
// look at every descriptor reported, which is most of them on a busy server.
// A backend without edges (poll) reports `read_edges` level-triggered: more
// reports than the owner needs (it may have read the bytes already by the
// time it looks), so a read that finds nothing yet (EAGAIN) is no end.

#include <cstdint>
#include <memory>
#include <string>

namespace lirn::io {

enum class Interest : std::uint8_t { none = 0, read = 1, write = 2, read_edges = 3 };

// Whom a report is for, as its owner named it when it added the descriptor:
// a slot of the owner's and the generation of the slot's occupant. Never a
// bare descriptor number: a connection closed while its reports wait in a
// batch, whose number a newcomer took at once, has a report that carries
// the old generation, and its owner drops it.
struct Identity {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
  std::uint64_t packed() const { return std::uint64_t{generation} << 32 | slot; }
  static Identity unpacked(std::uint64_t bits) {
    return Identity{static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  }
};

struct Readiness {
  Identity id;
  bool readable = false;
  bool writable = false;
  bool failed = false;  // error or hang-up: the connection cannot continue
  // The peer will send nothing more (reported with `read_edges` only, and
  // only by backends that can tell): after the bytes still to be read, a read
  // finds the end.
  bool peer_closed = false;
};

class Poller {
 public:
  static constexpr int kMaxEvents = 256;  // reported per wait()
  // The name error texts give what add() and modify() do: the system call
  // they make ("epoll_ctl"), or what they change ("poll set").
  static const char* const kControlCall;

  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Sets the poller up; on failure returns false and sets `error`.
  bool open(std::string& error);
  // Starts watching `fd`, reported as `id`; false (errno set) if it is
  // watched already or cannot be.
  bool add(int fd, Identity id, Interest interest);
  // Changes what a watched `fd` is watched for (still reported as `id`);
  // false (errno set) on failure.
  bool modify(int fd, Identity id, Interest interest);
  // Forgets `fd`, which its owner is about to close: call it before closing
  // a watched descriptor. epoll forgets a closed descriptor by itself, so
  // there this does nothing; poll would go on looking at the number, and at
  // the next descriptor given it.
  void remove(int fd);
  // Waits at most `timeout_ms` for readiness and fills `out` (kMaxEvents
  // entries). Returns the number filled, 0 on time-out or wake(), -1 on failure.
  int wait(Readiness* out, int timeout_ms);
  // Makes a wait() in progress, or the next one, return. Any thread may call it.
  void wake();

 private:
  struct Backend;  // the mechanism's own state, defined with its code
  std::unique_ptr<Backend> backend_;
};

}  // namespace lirn::io
