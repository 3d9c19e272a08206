/*
 * One map owns the descriptors: whatever leaves it is closed first, and the destructor closes the
 * rest.
 */
#include "lirn/server/open_file_cache.h"

#include <unistd.h>

#include "lirn/server/file_path.h"

namespace lirn {

OpenFileCache::~OpenFileCache() {
  for (auto& [path, entry] : entries_) ::close(entry.fd);
}

int OpenFileCache::open(int dir_fd, const std::string& path, struct stat& st,
                        Clock::time_point now) {
  if (const auto found = entries_.find(path); found != entries_.end()) {
    if (now - found->second.opened < valid_ && ::fstat(found->second.fd, &st) == 0)
      return found->second.fd;
    ::close(found->second.fd);
    // Erased before the path is opened anew, as emplace() below would keep the old entry and the
    // new descriptor would have no owner.
    entries_.erase(found);
  }
  const int fd = open_beneath(dir_fd, path);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  // After the open, so a failed one evicts nothing; before the insertion, so the descriptor
  // returned is not the one closed.
  if (entries_.size() >= max_entries_) make_room(now);
  entries_.emplace(path, Entry{fd, now});
  return fd;
}

void OpenFileCache::make_room(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.opened >= valid_) {
      ::close(it->second.fd);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() < max_entries_) return;
  // Age counts from opening, not last use: hits do not renew an entry.
  auto oldest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.opened < oldest->second.opened) oldest = it;
  }
  ::close(oldest->second.fd);
  entries_.erase(oldest);
}

}  // namespace lirn
