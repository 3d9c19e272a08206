#pragma once
// The memory that request bodies may take beyond their connections' own
// request regions, all together: one budget per event loop, so that every
// slot receiving a large body at once cannot exhaust the machine. A
// connection takes memory for a body as its bytes arrive, a step at a time
// (never for what a head merely announces), and gives it back when the
// request has been answered.

#include <cstddef>
#include <memory>

namespace lirn::http1 {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes when that many are left; false (and nothing taken) when not.
  bool take(std::size_t n) {
    if (n > limit_ - used_) return false;
    used_ += n;
    if (used_ > peak_) peak_ = used_;
    return true;
  }
  // The most taken at once since the last call (and what is taken now).
  std::size_t take_peak() {
    const std::size_t peak = peak_;
    peak_ = used_;
    return peak;
  }
  void give_back(std::size_t n) { used_ -= n < used_ ? n : used_; }

  std::size_t used() const { return used_; }

  // Bytes of the buffers kept for the next large requests.
  std::size_t kept_bytes() const {
    std::size_t bytes = 0;
    for (const Kept& kept : kept_) bytes += kept.memory ? kept.capacity : 0;
    return bytes;
  }
  // Frees the kept buffers when none was taken again since the last call:
  // large requests have stopped coming.
  void trim() {
    if (!reused_) {
      for (Kept& kept : kept_) {
        kept.memory.reset();
        kept.capacity = 0;
      }
    }
    reused_ = false;
  }

  // Memory for a large request: one handed back before when it is large
  // enough (its pages are still the process's: a fresh one would fault
  // them in again for every request), else new. `capacity` says how large
  // the one handed out is.
  std::unique_ptr<char[]> take_buffer(std::size_t& capacity) {
    for (Kept& kept : kept_) {
      if (kept.memory && kept.capacity >= capacity && kept.capacity <= 4 * capacity) {
        capacity = kept.capacity;
        reused_ = true;
        return std::move(kept.memory);
      }
    }
    return std::make_unique_for_overwrite<char[]>(capacity);
  }
  // Keeps a few buffers for the next large requests (replacing the
  // smallest); the rest goes back to the system.
  void give_buffer(std::unique_ptr<char[]> memory, std::size_t capacity) {
    Kept* smallest = &kept_[0];
    for (Kept& kept : kept_) {
      if (!kept.memory) {
        smallest = &kept;
        break;
      }
      if (kept.capacity < smallest->capacity) smallest = &kept;
    }
    if (!smallest->memory || smallest->capacity < capacity) {
      smallest->memory = std::move(memory);
      smallest->capacity = capacity;
    }
  }

 private:
  struct Kept {
    std::unique_ptr<char[]> memory;
    std::size_t capacity = 0;
  };
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  bool reused_ = false;  // a kept buffer was taken since the last trim()
  Kept kept_[4];
};

}  // namespace lirn::http1
