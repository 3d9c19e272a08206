/*
 * Hands out connection slots by number from a free list, which grow() refills one block at a time
 * when take() finds it empty. free_slot() ends the session and puts the number back on the list.
 * grow() reserves vector room before it allocates a block, so no later push can throw. open() has
 * to come first: with the initial capacity of 0, take() returns null.
 */
#include "lirn/io/connection_table.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace lirn::io {

void ConnectionTable::BlockDeleter::operator()(Block* block) const {
  // Sessions are destroyed while their storage still exists; slots without one are skipped by
  // destroy_session().
  for (Slot& slot : block->slots) {
    destroy_session(slot);
  }
  ::operator delete[](block->sessions, std::align_val_t(align));
  delete block;
}

ConnectionTable::~ConnectionTable() = default;

bool ConnectionTable::open(int capacity, std::size_t session_size, std::size_t session_align,
                           std::string& error) {
  if (capacity <= 0) {
    error = "no connection slots";
    return false;
  }
  capacity_ = static_cast<std::uint32_t>(capacity);
  session_align_ = std::max<std::size_t>(session_align, alignof(std::max_align_t));
  // Rounds up to a multiple of the alignment so that each session in the array is aligned: 100
  // bytes at 16 give (100 + 15) / 16 * 16 = 112.
  session_stride_ = (std::max<std::size_t>(session_size, 1) + session_align_ - 1) / session_align_ *
                    session_align_;
  return true;
}

bool ConnectionTable::grow() {
  // With a capacity of 100, the first call lists slots 0 to 63 and the second 64 to 99; size() is
  // then 128 and a third stops here.
  if (size() >= capacity_) return false;
  try {
    // Both grow geometrically: a table of many blocks is not copied for each.
    if (blocks_.size() == blocks_.capacity()) {
      blocks_.reserve(std::max<std::size_t>(8, 2 * blocks_.size()));
    }
    const std::size_t slots = static_cast<std::size_t>(size()) + kBlock;
    if (free_.capacity() < slots) free_.reserve(std::max(slots, 2 * free_.capacity()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto* sessions = static_cast<unsigned char*>(
      ::operator new[](kBlock* session_stride_, std::align_val_t(session_align_), std::nothrow));
  if (sessions == nullptr) return false;
  Block* block = new (std::nothrow) Block;
  if (block == nullptr) {
    ::operator delete[](sessions, std::align_val_t(session_align_));
    return false;
  }
  block->sessions = sessions;
  const std::uint32_t first = size();
  for (std::uint32_t i = 0; i < kBlock; ++i) block->slots[i].index = first + i;
  blocks_.emplace_back(block, BlockDeleter{session_align_});
  // The block's lowest slot is given out first; none past the capacity
  // (the last block may reach beyond it).
  for (std::uint32_t i = std::min(kBlock, capacity_ - first); i > 0; --i)
    free_.push_back(first + i - 1);
  return true;
}

ConnectionTable::Slot* ConnectionTable::take(int fd) {
  if (free_.empty() && !grow()) return nullptr;
  Slot& slot = (*this)[free_.back()];
  free_.pop_back();
  slot.fd = fd;
  // Reports still queued for the slot's previous connection no longer match.
  ++slot.generation;
  return &slot;
}

// Leaves the generation and the timers alone, so a caller that armed timers cancels them first.
void ConnectionTable::free_slot(Slot& slot) {
  destroy_session(slot);
  slot.session = nullptr;
  slot.state = SlotState::free;
  slot.interest = Interest::none;
  slot.fd = -1;
  slot.read_again = false;
  slot.peer_closed = false;
  slot.read_interest = Interest::read_edges;
  slot.send_due = false;
  slot.held_since_ms = 0;
  slot.request_deadline_ms = 0;
  slot.deadline_request = 0;
  // Reserved in grow(): pushing never allocates.
  free_.push_back(slot.index);
}

std::size_t ConnectionTable::bytes_held() const {
  return blocks_.size() * (sizeof(Block) + kBlock * session_stride_) +
         blocks_.capacity() * sizeof(BlockPtr) + free_.capacity() * sizeof(std::uint32_t);
}

}  // namespace lirn::io
