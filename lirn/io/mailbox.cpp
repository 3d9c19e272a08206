#include "lirn/io/mailbox.h"

namespace lirn::io {

void Mailbox::post(Work work, void* argument) {
  bool was_empty = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    was_empty = posted_.empty();
    posted_.push_back(Posted{work, argument});
  }
  // One wake-up per batch: a non-empty mailbox has woken the loop already,
  // and the loop takes the whole batch at once.
  if (was_empty) poller_.wake();
}

std::size_t Mailbox::run() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (posted_.empty()) return 0;
    running_.swap(posted_);
  }
  for (const Posted& p : running_) p.work(p.argument);
  const std::size_t ran = running_.size();
  running_.clear();
  return ran;
}

}  // namespace lirn::io
