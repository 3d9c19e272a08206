#pragma once
// The memory that answers not yet taken by their sockets may hold, all
// together: one budget per event loop, so that many clients that read
// slowly (or never) cannot make the loop hold an answer for each of them.
// Each connection's pending answers up to a small allowance (what a batch
// of ordinary answers takes) are not counted; beyond it, all its pending
// bytes are, until the last of them has been written (the memory of a
// moved-in body goes only then). While the total is spent, requests wait
// before they are answered, until answers going out make room again, or
// the loop closes readers that have stalled to make it
// (io::EventLoopSettings::close_stalled_after_ms).

#include <cstddef>

namespace lirn::http1 {

class OutputBudget {
 public:
  explicit OutputBudget(std::size_t limit) : limit_(limit) {}
  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  // True while no further answer may be made.
  bool spent() const { return used_ >= limit_; }
  // A connection's counted bytes went from `before` to `after`.
  void recount(std::size_t before, std::size_t after) {
    used_ = used_ - before + after;
    if (used_ > peak_) peak_ = used_;
  }
  // The most counted at once since the last call (and the count now).
  std::size_t take_peak() {
    const std::size_t peak = peak_;
    peak_ = used_;
    return peak;
  }

  std::size_t used() const { return used_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace lirn::http1
