#include "lirn/io/fd_watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "lirn/io/console.h"
#include "lirn/io/socket_ops.h"

namespace lirn::io {

struct FdWatch::Record {
  int fd = -1;
  Interest interest = Interest::none;
  FdWatches::Callback callback;
  FdWatches* owner = nullptr;  // null once the watch has ended
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  // The file the descriptor named when the watch began: a descriptor closed
  // without cancel() may have been given to a connection since, whose
  // registration must not be changed or dropped in the watch's name.
  dev_t device = 0;
  ino_t inode = 0;

  bool same_file() const {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_dev == device && now.st_ino == inode;
  }
};

bool FdWatch::want(Interest interest) {
  const std::shared_ptr<Record> record = record_.lock();
  if (record == nullptr || record->owner == nullptr) return false;
  if (record->interest == interest) return true;  // no system call when nothing changes
  if (!record->same_file()) return false;
  if (!record->owner->poller_.modify(
          record->fd, FdWatches::identity(record->index, record->generation), interest)) {
    return false;
  }
  record->interest = interest;
  return true;
}

void FdWatch::cancel() {
  const std::shared_ptr<Record> record = record_.lock();
  record_.reset();
  if (record != nullptr && record->owner != nullptr) record->owner->remove(*record);
  // `record` goes last, and with it the callback (unless its own run holds it).
}

bool FdWatch::active() const {
  const std::shared_ptr<Record> record = record_.lock();
  return record != nullptr && record->owner != nullptr;
}

Interest FdWatch::interest() const {
  const std::shared_ptr<Record> record = record_.lock();
  return record != nullptr && record->owner != nullptr ? record->interest : Interest::none;
}

FdWatch FdWatches::add(int fd, Interest interest, Callback callback, std::string& error) {
  const std::string which = "descriptor " + std::to_string(fd);
  struct stat file {};
  if (fd < 0 || ::fstat(fd, &file) != 0) {
    error = which + " is not open: watch a descriptor the application has opened (and close it " +
            "only after cancelling its watch)";
    return FdWatch{};
  }
  if (free_.empty() && entries_.size() >= kSlotBit - 1) {
    error = "too many descriptors watched at once: cancel watches that are done";
    return FdWatch{};
  }
  auto record = std::make_shared<FdWatch::Record>();
  record->fd = fd;
  record->interest = interest;
  record->callback = std::move(callback);
  record->device = file.st_dev;
  record->inode = file.st_ino;
  std::uint32_t index = 0;
  if (free_.empty()) {
    // Room on the free list for every entry, so that remove() never fails.
    free_.reserve(entries_.size() + 1);
    entries_.emplace_back();
    index = static_cast<std::uint32_t>(entries_.size() - 1);
  } else {
    index = free_.back();
    free_.pop_back();
  }
  Entry& entry = entries_[index];
  record->index = index;
  record->generation = entry.generation;
  if (!poller_.add(fd, identity(index, entry.generation), interest)) {
    const int failure = errno;
    free_.push_back(index);
    if (failure == EEXIST) {
      error = which +
              " is watched already (by another watch, or it is one of the loop's own): one watch "
              "per descriptor; change what it waits for with want()";
    } else if (failure == EPERM) {
      error = which +
              " cannot be watched: it is a regular file or a directory, which is always ready; "
              "read it directly";
    } else {
      error = which + " cannot be watched: " + failure_text(Poller::kControlCall, failure);
    }
    return FdWatch{};
  }
  record->owner = this;
  entry.record = record;
  return FdWatch{record};
}

void FdWatches::remove(FdWatch::Record& record) {
  if (record.same_file()) {
    poller_.forget(record.fd);
  } else {
    poller_.forget_closed(record.fd, identity(record.index, record.generation));
  }
  Entry& entry = entries_[record.index];
  // The entry's own reference goes when this returns, after the table is
  // settled: the callback it destroys may end or start other watches.
  const std::shared_ptr<FdWatch::Record> held = std::move(entry.record);
  entry.record = nullptr;
  // A report still waiting for this watch carries the old generation; 0
  // is never one (owns()).
  if (++entry.generation == 0) entry.generation = 1;
  record.owner = nullptr;
  free_.push_back(record.index);  // within the room add() made: it cannot throw
}

void FdWatches::ready(const Readiness& ready) {
  const std::uint32_t index = ready.id.slot & ~kSlotBit;
  if (index >= entries_.size()) return;
  // A copy: the callback may cancel its own watch, which drops the
  // table's reference, and must go on running meanwhile.
  const std::shared_ptr<FdWatch::Record> record = entries_[index].record;
  if (record == nullptr || record->generation != ready.id.generation) return;
  try {
    record->callback(
        WatchReady{.readable = ready.readable, .writable = ready.writable, .failed = ready.failed});
  } catch (...) {
    console_line(ConsoleStream::err,
                 "[lirn] A descriptor watch's function threw; ignored (catch inside it)\n");
  }
}

void FdWatches::close() {
  std::vector<Entry> ended;
  ended.swap(entries_);
  free_.clear();
  for (Entry& entry : ended) {
    if (entry.record != nullptr) entry.record->owner = nullptr;
  }
  // Destroyed once the table is empty: a callback's captures may cancel
  // their own watches (nothing then) or hold answers that write on going.
  ended.clear();
}

}  // namespace lirn::io
