#include "lirn/io/connection_table.h"

#include <new>

namespace lirn::io {

bool ConnectionTable::open(int descriptors, std::string& error) {
  slots_.reset(new (std::nothrow) Slot[static_cast<std::size_t>(descriptors)]);
  if (!slots_) {
    error = "no memory for " + std::to_string(descriptors) + " connection slots";
    return false;
  }
  descriptors_ = descriptors;
  return true;
}

void ConnectionTable::free_slot(int fd) {
  Slot& slot = slots_[fd];
  slot.connection.reset();
  slot.state = SlotState::free;
  slot.interest = Interest::none;
  slot.read_again = false;
  slot.peer_closed = false;
  slot.request_deadline_ms = 0;
  slot.deadline_answers = 0;
}

}  // namespace lirn::io
