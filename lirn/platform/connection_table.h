#pragma once
// What the event loop keeps per descriptor: a slot found by the descriptor's
// number, and the connection's two buffers in one arena reserved for every
// descriptor the loop serves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lirn/platform/connection.h"
#include "lirn/platform/event_loop.h"
#include "lirn/platform/poller.h"

namespace lirn::platform {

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
    std::optional<Connection> connection;
  };

  // Largest request or response region; guards the arena size computation
  // against absurd settings.
  static constexpr std::size_t kMaxRegionSize = std::size_t{64} << 20;

  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ~ConnectionTable();  // releases the buffers; closing the descriptors is the owner's job

  // Reserves the buffers of every descriptor number below `descriptors`:
  // `request_size` and `response_size` bytes each (at most kMaxRegionSize).
  // On failure returns false and sets `error`.
  bool open(int descriptors, std::size_t request_size, std::size_t response_size,
            std::string& error);

  bool serves(int fd) const { return fd >= 0 && fd < descriptors_; }
  int descriptors() const { return descriptors_; }
  Slot& operator[](int fd) { return slots_[fd]; }

  std::span<char> request_region(int fd) {
    return {arena_ + static_cast<std::size_t>(fd) * read_stride_, request_size_};
  }
  std::span<char> response_region(int fd) {
    return {arena_ + static_cast<std::size_t>(descriptors_) * read_stride_ +
                static_cast<std::size_t>(fd) * write_stride_,
            response_size_};
  }

  // No slot above it is in use; bounds the scans over the table. Raised by
  // whoever opens a slot, lowered by whoever has scanned the table.
  int highest_fd() const { return highest_fd_; }
  void set_highest_fd(int fd) { highest_fd_ = fd; }

  // Back to `free`, its connection gone.
  void free_slot(int fd);

 private:
  int descriptors_ = 0;
  char* arena_ = nullptr;
  std::size_t arena_size_ = 0;
  std::size_t request_size_ = 0;
  std::size_t response_size_ = 0;
  std::size_t read_stride_ = 0;
  std::size_t write_stride_ = 0;
  std::unique_ptr<Slot[]> slots_;
  int highest_fd_ = -1;
};

}  // namespace lirn::platform
