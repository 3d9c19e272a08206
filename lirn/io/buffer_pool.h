#pragma once
// Blocks of memory of one size that an event loop lends to its connections
// only while they need them: for the bytes of a request not yet answered,
// or of answers not yet written. An idle connection holds none, so memory
// follows the work in progress, not the number of open connections.
//
// The block given back last is the first taken again: under load the same
// few blocks serve every connection in turn and stay in cache. Blocks that
// no connection needed for a while go back to the system (trim()).

#include <cstddef>
#include <memory>

namespace lirn::io {

class BufferPool {
 public:
  // Largest block size a server setting may ask for.
  static constexpr std::size_t kMaxBlockSize = std::size_t{64} << 20;

  // Blocks of `block_size` bytes (more than 0).
  explicit BufferPool(std::size_t block_size);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Frees the blocks kept; every block lent must have been given back.
  ~BufferPool();

  std::size_t block_size() const { return block_size_; }

  // A block of block_size() bytes, the one given back most recently when
  // any is kept; null when the system has no memory for a new one.
  char* take() {
    if (kept_count_ > 0) [[likely]] {
      char* block = kept_[--kept_count_];
      if (kept_count_ < low_water_) low_water_ = kept_count_;
      ++lent_;
      return block;
    }
    return take_new();
  }
  // Gives back a block take() returned. (There is room: take_new() makes
  // room for every block in existence.)
  void give(char* block) {
    kept_[kept_count_++] = block;
    --lent_;
  }

  // Returns to the system the blocks that stayed kept, untaken, since the
  // last trim: what the connections of the last interval needed stays.
  void trim();

  // Blocks lent and not given back; blocks kept for the next take().
  std::size_t lent() const { return lent_; }
  std::size_t kept() const { return kept_count_; }

 private:
  char* take_new();
  void release(char* block);

  std::size_t block_size_;
  std::size_t mapped_size_;  // block_size_ rounded up to whole pages
  // The kept blocks, most recently given back last, in room for
  // kept_room_ of them.
  std::unique_ptr<char*[]> kept_;
  std::size_t kept_count_ = 0;
  std::size_t kept_room_ = 0;
  // The fewest blocks kept at any time since the last trim(): that many
  // were never needed in the interval.
  std::size_t low_water_ = 0;
  std::size_t lent_ = 0;
};

}  // namespace lirn::io
