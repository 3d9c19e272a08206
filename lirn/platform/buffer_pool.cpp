#include "lirn/platform/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace lirn::platform {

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
  for (char* block : kept_) release(block);
}

char* BufferPool::take_new() {
  // A mapping of its own per block: trim() hands the pages back to the
  // system at once, which freed heap memory would not be, and pages are
  // taken only as bytes are written to them.
  void* block =
      ::mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Room for every block to be kept, so that give() never allocates.
  try {
    kept_.reserve(lent_ + kept_.size() + 1);
  } catch (...) {
    ::munmap(block, mapped_size_);
    return nullptr;
  }
  ++lent_;
  return static_cast<char*>(block);
}

void BufferPool::release(char* block) { ::munmap(block, mapped_size_); }

void BufferPool::trim() {
  // The blocks at the front were given back longest ago; low_water_ of
  // them were not taken since the last trim.
  const auto unused = static_cast<std::ptrdiff_t>(std::min(low_water_, kept_.size()));
  std::for_each(kept_.begin(), kept_.begin() + unused, [this](char* block) { release(block); });
  kept_.erase(kept_.begin(), kept_.begin() + unused);
  low_water_ = kept_.size();
}

}  // namespace lirn::platform
