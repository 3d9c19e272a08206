#pragma once
// Descriptors of the files one loop served lately (StaticOptions::
// open_file_cache_ms), so that a file asked for again is not opened
// beneath the directory again: one fstat(2) in place of openat2(2) and
// fstat. Each loop is one thread and has a cache of its own per served
// directory; nothing is shared, nothing locked.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace lirn {

class OpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Descriptors are kept `valid` after they were opened, `max_entries` at
  // most (one at least).
  OpenFileCache(std::chrono::milliseconds valid, std::size_t max_entries)
      : valid_(valid), max_entries_(max_entries > 0 ? max_entries : 1) {}
  ~OpenFileCache();
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  // The descriptor of `path` beneath `dir_fd` (see open_beneath()), with
  // its status in `st`, or -1 when it cannot be opened. The cache keeps
  // the descriptor: the caller must not close it, and it stays open until
  // the next call at least. A descriptor opened `valid` or longer before
  // `now` is closed and the path opened anew: a file replaced or removed
  // is served until then, no longer. The status is fstat's of every call,
  // so a file changed in place has its new size and time at once.
  int open(int dir_fd, const std::string& path, struct stat& st, Clock::time_point now);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int fd = -1;
    Clock::time_point opened;
  };
  // Makes room for one entry: those past their time go, then the oldest.
  void make_room(Clock::time_point now);

  std::chrono::milliseconds valid_;
  std::size_t max_entries_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace lirn
