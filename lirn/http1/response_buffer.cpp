#include "lirn/http1/response_buffer.h"

namespace lirn::http1 {

char* ResponseBuffer::extend_spilled(std::size_t n) {
  if (!spilled_ && region_ == nullptr && pool_ != nullptr) {
    // The first bytes since everything went out: a block for them (end_ is 0).
    region_ = pool_->take();
    if (region_ != nullptr) {
      capacity_ = pool_->block_size();
      if (n <= capacity_) {
        end_ = n;
        return region_;
      }
    }
  }
  if (!spilled_) {
    spill_.reserve(end_ + n);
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
  if (begin_ == sent_end_ && sent_end_ == end_) start_over();
}

void ResponseBuffer::discard_unsent() {
  end_ = sent_end_;
  if (begin_ == end_) start_over();
}

void ResponseBuffer::start_over() {
  // Everything is out: start again at the beginning of the region.
  begin_ = sent_end_ = end_ = 0;
  if (spilled_) {
    spilled_ = false;
    std::vector<char>().swap(spill_);
  }
  give_back_region();
}

void ResponseBuffer::give_back_region() {
  if (pool_ == nullptr || region_ == nullptr) return;
  pool_->give(region_);
  region_ = nullptr;
  capacity_ = 0;
}

}  // namespace lirn::http1
