#pragma once
// What the event loop keeps per connection: a slot, and beside it the
// storage its session is constructed in. Slots are numbered by the table,
// not by descriptor: the poller reports a connection by its slot and
// generation (Identity), and the slot names its descriptor. The table
// grows in blocks of kBlock slots as connections come, up to its capacity,
// and a block never moves (sessions are constructed in place), so a loop
// holds memory for the connections it has had at once, not for every
// number it might be given. The memory for requests and answers in
// progress is lent by the sessions' pools.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lirn/io/poller.h"
#include "lirn/io/session.h"
#include "lirn/io/timer_wheel.h"

namespace lirn::io {

class ConnectionTable {
 public:
  enum class SlotState : std::uint8_t { free, open, lingering };
  // Slots added at a time.
  static constexpr std::uint32_t kBlock = 64;

  // Everything the loop keeps for one connection.
  struct Slot {
    SlotState state = SlotState::free;
    Interest interest = Interest::none;
    // The connection's descriptor (-1 while free).
    int fd = -1;
    // The slot's own number in the table.
    std::uint32_t index = 0;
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
    // The session was made with new (a successor that took the connection
    // over, see Session::successor()), not in the table's storage.
    bool session_on_heap = false;
    // The peer has closed its side: reads go on until they find the end.
    bool peer_closed = false;
    // Completion backends: its output is listed to be sent with the
    // round's other sends (EventLoop's submit_sends()).
    bool send_due = false;
    // The interest while the session reads: edge-triggered, or level for a
    // session that asks for it (Session::reads_level()).
    Interest read_interest = Interest::read_edges;
    // Since when the session's complete request has waited for the memory
    // the sessions' answers share, while it is on the loop's list of those
    // (0: it is not).
    std::int64_t held_since_ms = 0;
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

  // At most `capacity` slots, each with room for a session of
  // `session_size` bytes aligned to `session_align`; none is allocated yet.
  // On failure returns false and sets `error`.
  bool open(int capacity, std::size_t session_size, std::size_t session_align, std::string& error);

  // Slots allocated so far (every scan of the table looks at these), and
  // the most there may be.
  std::uint32_t size() const { return static_cast<std::uint32_t>(blocks_.size()) * kBlock; }
  std::uint32_t capacity() const { return capacity_; }
  Slot& operator[](std::uint32_t index) { return blocks_[index / kBlock]->slots[index % kBlock]; }
  // Where the session of `slot` is constructed.
  void* session_storage(const Slot& slot) {
    return blocks_[slot.index / kBlock]->sessions + (slot.index % kBlock) * session_stride_;
  }

  // A free slot for descriptor `fd` (still `free`, its generation counted
  // on), allocating a block when every slot is taken; null when the table
  // is at its capacity or no memory can be had.
  Slot* take(int fd);

  // Destroys the slot's session; the slot stays in use (lingering).
  void end_session(Slot& slot) {
    destroy_session(slot);
    slot.session = nullptr;
  }
  // Back to `free`, its session destroyed; the next take() may give it out.
  void free_slot(Slot& slot);
  // Ends the slot's session and serves `next` (made with new) in its place.
  void replace_session(Slot& slot, Session* next) {
    destroy_session(slot);
    slot.session = next;
    slot.session_on_heap = true;
  }
  static void destroy_session(Slot& slot) {
    if (slot.session == nullptr) return;
    if (slot.session_on_heap) {
      delete slot.session;
      slot.session_on_heap = false;
    } else {
      slot.session->~Session();
    }
  }

  // Bytes the table holds: its slots and their session storage.
  std::size_t bytes_held() const;

 private:
  struct Block {
    Slot slots[kBlock];
    unsigned char* sessions = nullptr;  // kBlock sessions, one stride apart
  };
  struct BlockDeleter {
    std::size_t align;
    void operator()(Block* block) const;
  };
  using BlockPtr = std::unique_ptr<Block, BlockDeleter>;
  bool grow();

  std::vector<BlockPtr> blocks_;
  // Free slots' numbers; the last freed is given out first, so a busy
  // table keeps using the same warm slots.
  std::vector<std::uint32_t> free_;
  std::uint32_t capacity_ = 0;
  std::size_t session_stride_ = 0;
  std::size_t session_align_ = 0;
};

}  // namespace lirn::io
