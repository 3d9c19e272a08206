#pragma once
// What the event loop keeps per descriptor: a slot found by the descriptor's
// number. The slot is all an idle connection costs the process; the memory
// for requests and answers in progress is lent by the loop's pools.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lirn/http1/connection.h"
#include "lirn/io/event_loop.h"
#include "lirn/io/poller.h"

namespace lirn::io {

class ConnectionTable {
 public:
  enum class SlotState : std::uint8_t { free, open, lingering };

  // Everything the loop keeps for one descriptor.
  struct Slot {
    SlotState state = SlotState::free;
    Interest interest = Interest::none;
    // Idle deadline of an open connection (moved on every readiness), or the
    // end of a lingering close (never moved).
    std::int64_t expires_ms = 0;
    // On the list of connections to read again without a new readiness.
    bool read_again = false;
    // The peer has closed its side: reads go on until they find the end.
    bool peer_closed = false;
    // The whole-request deadline of the request being received (0: none),
    // and the answer count when it was set, which tells a request answered
    // since from the one still arriving.
    std::int64_t request_deadline_ms = 0;
    std::size_t deadline_answers = 0;
    std::optional<http1::Connection> connection;
  };

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  // Closing the descriptors is the owner's job.
  ~ConnectionTable() = default;

  // A slot for every descriptor number below `descriptors`. On failure
  // returns false and sets `error`.
  bool open(int descriptors, std::string& error);

  bool serves(int fd) const { return fd >= 0 && fd < descriptors_; }
  int descriptors() const { return descriptors_; }
  Slot& operator[](int fd) { return slots_[fd]; }

  // No slot above it is in use; bounds the scans over the table. Raised by
  // whoever opens a slot, lowered by whoever has scanned the table.
  int highest_fd() const { return highest_fd_; }
  void set_highest_fd(int fd) { highest_fd_ = fd; }

  // Back to `free`, its connection gone.
  void free_slot(int fd);

 private:
  int descriptors_ = 0;
  std::unique_ptr<Slot[]> slots_;
  int highest_fd_ = -1;
};

}  // namespace lirn::io
