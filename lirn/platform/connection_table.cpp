#include "lirn/platform/connection_table.h"

#include <sys/mman.h>

#include <cerrno>

#include "lirn/platform/socket_ops.h"

namespace lirn::platform {

namespace {

// Each buffer starts on a page of its own, so a connection touches only its
// own pages and the pages nobody touches never become resident.
constexpr std::size_t kPageSize = 4096;

// Untouched pages of the arena take no memory on any system; where it has
// MAP_NORESERVE, the arena also claims no swap reservation.
#if defined(MAP_NORESERVE)
constexpr int kNoReserve = MAP_NORESERVE;
#else
constexpr int kNoReserve = 0;
#endif

std::size_t round_to_pages(std::size_t n) { return (n + kPageSize - 1) / kPageSize * kPageSize; }

}  // namespace

ConnectionTable::~ConnectionTable() {
  slots_.reset();
  if (arena_ != nullptr) ::munmap(arena_, arena_size_);
}

bool ConnectionTable::open(int descriptors, std::size_t request_size, std::size_t response_size,
                           std::string& error) {
  descriptors_ = descriptors;
  // One anonymous mapping for every connection's buffers: allocated once,
  // and only the pages connections actually touch take memory.
  request_size_ = request_size;
  response_size_ = response_size;
  read_stride_ = round_to_pages(request_size);
  write_stride_ = round_to_pages(response_size);
  arena_size_ = static_cast<std::size_t>(descriptors_) * (read_stride_ + write_stride_);
  void* arena = ::mmap(nullptr, arena_size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | kNoReserve, -1, 0);
  if (arena == MAP_FAILED) {
    error = failure_text("mmap", errno);
    return false;
  }
  arena_ = static_cast<char*>(arena);
  slots_ = std::make_unique<Slot[]>(static_cast<std::size_t>(descriptors_));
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

}  // namespace lirn::platform
