#pragma once
// What the event loop keeps per descriptor: a slot found by the descriptor's
// number, and beside it the storage its session is constructed in. The slot
// is all an idle connection costs the process; the memory for requests and
// answers in progress is lent by the sessions' pools.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lirn/io/poller.h"
#include "lirn/io/session.h"
#include "lirn/io/timer_wheel.h"

namespace lirn::io {

class ConnectionTable {
 public:
  enum class SlotState : std::uint8_t { free, open, lingering };

  // Everything the loop keeps for one descriptor.
  struct Slot {
    SlotState state = SlotState::free;
    Interest interest = Interest::none;
    // Counts the connections the slot has had: reports and lists name a
    // connection by slot and generation (see Identity in poller.h).
    std::uint32_t generation = 0;
    // Idle deadline of an open connection (moved whenever bytes come or go),
    // or the end of a lingering close (never moved); and its timer, which
    // is not moved with it: when it fires before a moved deadline, it is
    // started again for that one.
    std::int64_t expires_ms = 0;
    TimerWheel::Timer expiry;
    // On the list of connections to read again without a new readiness.
    bool read_again = false;
    // The peer has closed its side: reads go on until they find the end.
    bool peer_closed = false;
    // The whole-request deadline of the request being received (0: none),
    // and the session's number for that request (SessionStatus::receiving).
    std::int64_t request_deadline_ms = 0;
    std::size_t deadline_request = 0;
    TimerWheel::Timer request_timer;
    // The open connection's session, in the table's storage for this slot.
    Session* session = nullptr;
  };

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  // Closing the descriptors is the owner's job; sessions still open are
  // destroyed.
  ~ConnectionTable();

  // A slot for every descriptor number below `descriptors`, each with room
  // for a session of `session_size` bytes aligned to `session_align`. On
  // failure returns false and sets `error`.
  bool open(int descriptors, std::size_t session_size, std::size_t session_align,
            std::string& error);

  bool serves(int fd) const { return fd >= 0 && fd < descriptors_; }
  int descriptors() const { return descriptors_; }
  Slot& operator[](int fd) { return slots_[fd]; }
  // Where the session of slot `fd` is constructed.
  void* session_storage(int fd) {
    return sessions_ + static_cast<std::size_t>(fd) * session_stride_;
  }

  // No slot above it is in use; bounds the scans over the table. Raised by
  // whoever opens a slot, lowered by whoever has scanned the table.
  int highest_fd() const { return highest_fd_; }
  void set_highest_fd(int fd) { highest_fd_ = fd; }

  // Destroys the slot's session; the slot stays in use (lingering).
  void end_session(int fd) {
    Slot& slot = slots_[fd];
    if (slot.session != nullptr) slot.session->~Session();
    slot.session = nullptr;
  }
  // Back to `free`, its session destroyed.
  void free_slot(int fd);

 private:
  int descriptors_ = 0;
  std::unique_ptr<Slot[]> slots_;
  // Pages are touched only as connections take slots, so a large table of
  // mostly unused numbers costs address space, not memory.
  unsigned char* sessions_ = nullptr;
  std::size_t session_stride_ = 0;
  std::size_t session_align_ = 0;
  int highest_fd_ = -1;
};

}  // namespace lirn::io
