#include "lirn/io/connection_table.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace lirn::io {

ConnectionTable::~ConnectionTable() {
  for (int fd = 0; fd < descriptors_; ++fd) {
    if (slots_[fd].session != nullptr) slots_[fd].session->~Session();
  }
  if (sessions_ != nullptr) ::operator delete[](sessions_, std::align_val_t(session_align_));
}

bool ConnectionTable::open(int descriptors, std::size_t session_size, std::size_t session_align,
                           std::string& error) {
  const auto count = static_cast<std::size_t>(descriptors);
  const std::size_t align = std::max<std::size_t>(session_align, alignof(std::max_align_t));
  const std::size_t stride = (std::max<std::size_t>(session_size, 1) + align - 1) / align * align;
  slots_.reset(new (std::nothrow) Slot[count]);
  sessions_ = static_cast<unsigned char*>(
      ::operator new[](count* stride, std::align_val_t(align), std::nothrow));
  session_align_ = align;
  if (!slots_ || sessions_ == nullptr) {
    error = "no memory for " + std::to_string(descriptors) + " connection slots";
    return false;
  }
  session_stride_ = stride;
  descriptors_ = descriptors;
  return true;
}

void ConnectionTable::free_slot(int fd) {
  Slot& slot = slots_[fd];
  if (slot.session != nullptr) slot.session->~Session();
  slot.session = nullptr;
  slot.state = SlotState::free;
  slot.interest = Interest::none;
  slot.read_again = false;
  slot.peer_closed = false;
  slot.request_deadline_ms = 0;
  slot.deadline_request = 0;
}

}  // namespace lirn::io
