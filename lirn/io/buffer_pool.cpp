#include "lirn/io/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace lirn::io {

namespace {

std::size_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

BufferPool::BufferPool(std::size_t block_size)
    : block_size_(std::max<std::size_t>(block_size, 1)),
      mapped_size_((block_size_ + page_size() - 1) / page_size() * page_size()) {}

BufferPool::~BufferPool() {
  for (std::size_t i = 0; i < kept_count_; ++i) release(kept_[i]);
}

char* BufferPool::take_new() {
  // A mapping of its own per block: trim() hands the pages back to the
  // system at once, which freed heap memory would not be, and pages are
  // taken only as bytes are written to them.
  void* block =
      ::mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Room for every block to be kept, so that give() never allocates.
  const std::size_t blocks = lent_ + kept_count_ + 1;
  if (blocks > kept_room_) {
    const std::size_t room = std::max<std::size_t>(2 * kept_room_, 16);
    std::unique_ptr<char*[]> bigger(new (std::nothrow) char*[room]);
    if (!bigger) {
      ::munmap(block, mapped_size_);
      return nullptr;
    }
    std::copy(kept_.get(), kept_.get() + kept_count_, bigger.get());
    kept_ = std::move(bigger);
    kept_room_ = room;
  }
  ++lent_;
  return static_cast<char*>(block);
}

void BufferPool::release(char* block) { ::munmap(block, mapped_size_); }

void BufferPool::trim() {
  // The blocks at the front were given back longest ago; low_water_ of
  // them were not taken since the last trim.
  const std::size_t unused = std::min(low_water_, kept_count_);
  std::for_each(kept_.get(), kept_.get() + unused, [this](char* block) { release(block); });
  std::copy(kept_.get() + unused, kept_.get() + kept_count_, kept_.get());
  kept_count_ -= unused;
  low_water_ = kept_count_;
}

}  // namespace lirn::io
