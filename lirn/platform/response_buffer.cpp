/*
 * Tracks answers by offsets into the region or the heap copy, so spilling moves the bytes without
 * changing any position, and both are reset once everything is written.
 */
#include "lirn/platform/response_buffer.h"

namespace lirn::platform {

char* ResponseBuffer::extend_spilled(std::size_t n) {
  if (!spilled_) {
    spill_.reserve(end_ + n);
    // With end_ at 90 and n at 20, 90 bytes move here and the caller writes from offset 90.
    spill_.assign(region_, region_ + end_);
    spilled_ = true;
  }
  spill_.resize(end_ + n);
  char* p = spill_.data() + end_;
  end_ += n;
  return p;
}

int ResponseBuffer::send() {
  const std::size_t size = end_ - sent_end_;
  sent_end_ = end_;
  ++answers_;
  return static_cast<int>(size);
}

void ResponseBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == sent_end_ && sent_end_ == end_) {
    // Everything is out: start again at the beginning of the region.
    begin_ = sent_end_ = end_ = 0;
    if (spilled_) {
      spilled_ = false;
      // Swapping frees the memory; clear() would keep the capacity.
      std::vector<char>().swap(spill_);
    }
  }
}

void ResponseBuffer::discard_unsent() { end_ = sent_end_; }

}  // namespace lirn::platform
