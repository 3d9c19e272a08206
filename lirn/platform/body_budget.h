#pragma once
// The memory that request bodies may take beyond their connections' own
// request regions, all together: one budget per event loop, so that every
// slot receiving a large body at once cannot exhaust the machine. A
// connection takes what a body needs before it reads it, and gives it back
// when the request has been answered.

#include <cstddef>

namespace lirn::platform {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes when that many are left; false (and nothing taken) when not.
  bool take(std::size_t n) {
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void give_back(std::size_t n) { used_ -= n < used_ ? n : used_; }

  std::size_t used() const { return used_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace lirn::platform
