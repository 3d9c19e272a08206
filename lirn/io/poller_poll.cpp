// The poll(2) backend of Poller, for any POSIX system. Everything is
// level-triggered here, `read_edges` too (see poller.h), and peer_closed is
// never reported: a read finds the end instead. wake() writes to a pipe
// that every wait() watches.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "lirn/io/poller.h"
#include "lirn/io/socket_ops.h"

namespace lirn::io {

namespace {

short to_poll(Interest interest) {
  switch (interest) {
    case Interest::none: return 0;
    case Interest::read: return POLLIN;
    case Interest::write: return POLLOUT;
    case Interest::read_edges: return POLLIN;  // no edges: reported while bytes wait
    case Interest::read_write: return POLLIN | POLLOUT;
  }
  return 0;
}

// The index in the poll set of each watched descriptor, by descriptor
// number: open addressing over a power-of-two table at most half full, so
// it is sized by the descriptors watched, not by the highest number among
// them (a process of many loops hands each loop numbers from all over its
// range).
class DescriptorIndex {
 public:
  // The index of `fd`, or -1.
  int find(int fd) const {
    const std::size_t at = cell_of(fd);
    return at == kNone ? -1 : cells_[at].second;
  }
  // Room for one more descriptor; may throw std::bad_alloc.
  void reserve_one() {
    if (2 * (used_ + 1) <= cells_.size()) return;
    std::vector<std::pair<int, int>> fresh(std::max<std::size_t>(16, 2 * cells_.size()),
                                           {kEmpty, -1});
    fresh.swap(cells_);
    used_ = 0;
    for (const auto& [fd, index] : fresh) {
      if (fd != kEmpty) put(fd, index);
    }
  }
  // Sets the index of `fd`; a new one needs reserve_one() first.
  void put(int fd, int index) {
    std::size_t at = home(fd);
    while (cells_[at].first != kEmpty && cells_[at].first != fd) at = (at + 1) & mask();
    if (cells_[at].first == kEmpty) ++used_;
    cells_[at] = {fd, index};
  }
  void erase(int fd) {
    std::size_t hole = cell_of(fd);
    if (hole == kNone) return;
    cells_[hole] = {kEmpty, -1};
    --used_;
    // Entries after the hole that probed past it move back into it, so
    // that every entry stays reachable from its home cell.
    for (std::size_t at = (hole + 1) & mask(); cells_[at].first != kEmpty; at = (at + 1) & mask()) {
      const std::size_t want = home(cells_[at].first);
      const bool may_move = hole <= at ? (want <= hole || want > at) : (want <= hole && want > at);
      if (may_move) {
        cells_[hole] = cells_[at];
        cells_[at] = {kEmpty, -1};
        hole = at;
      }
    }
  }

 private:
  static constexpr int kEmpty = -1;
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t mask() const { return cells_.size() - 1; }
  std::size_t home(int fd) const {
    return (static_cast<std::uint32_t>(fd) * std::uint32_t{2654435761u}) & mask();
  }
  std::size_t cell_of(int fd) const {
    if (cells_.empty() || fd < 0) return kNone;
    for (std::size_t at = home(fd);; at = (at + 1) & mask()) {
      if (cells_[at].first == fd) return at;
      if (cells_[at].first == kEmpty) return kNone;
    }
  }

  std::vector<std::pair<int, int>> cells_;  // {descriptor, index}
  std::size_t used_ = 0;
};

}  // namespace

struct Poller::Backend {
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  // The index in `watched` of `fd`, or -1.
  int find(int fd) const { return index_of.find(fd); }
  // Forgets watched[i]: the last entry takes its place, so it costs O(1).
  void drop(std::size_t i) {
    index_of.erase(watched[i].fd);
    if (i + 1 != watched.size()) {
      watched[i] = watched.back();
      ids[i] = ids.back();
      index_of.put(watched[i].fd, static_cast<int>(i));
    }
    watched.pop_back();
    ids.pop_back();
  }
  void drain_wake_pipe() const {
    char bytes[64];
    while (::read(wake_read, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
    }
  }

  // What poll() looks at: the wake pipe's reading end, then every watched
  // descriptor in no particular order.
  std::vector<pollfd> watched;
  // The identity each entry of `watched` is reported as (the same index).
  std::vector<Identity> ids;
  // The index in `watched` by descriptor number.
  DescriptorIndex index_of;
  // Where the next report starts: with more than kMaxEvents descriptors
  // ready, the ones left out are reported first the next time.
  std::size_t next = 1;
  // Descriptors poll() found closed (POLLNVAL), dropped after a report.
  std::vector<int> closed;
  int wake_read = -1;
  int wake_write = -1;
};

const char* const Poller::kControlCall = "poll set";
const char* const Poller::kReadinessName = "poll";
const int Poller::kDescriptors = 2;

Poller::Poller() : backend_(std::make_unique<Backend>()) {}
Poller::~Poller() = default;

bool Poller::open(std::string& error, Mechanism mechanism) {
  if (mechanism == Mechanism::completion || mechanism == Mechanism::automatic)
    fallback_reason_ = kNoRing;
  Backend& b = *backend_;
  int ends[2];
  if (::pipe(ends) != 0) {
    error = failure_text("pipe", errno);
    return false;
  }
  b.wake_read = ends[0];
  b.wake_write = ends[1];
  // A full pipe already holds a wake-up, so wake() never blocks; and the
  // pipe must not outlive an exec().
  if (!posix_form::set_nonblocking_cloexec(b.wake_read) ||
      !posix_form::set_nonblocking_cloexec(b.wake_write)) {
    error = failure_text("fcntl", errno);
    return false;
  }
  pollfd wake{};
  wake.fd = b.wake_read;
  wake.events = POLLIN;
  b.watched.push_back(wake);
  b.ids.push_back(Identity{});
  b.closed.reserve(kMaxEvents);
  return true;
}

bool Poller::add(int fd, Identity id, Interest interest) {
  Backend& b = *backend_;
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  if (b.find(fd) >= 0) {
    errno = EEXIST;
    return false;
  }
  pollfd entry{};
  entry.fd = fd;
  entry.events = to_poll(interest);
  try {
    b.index_of.reserve_one();
    b.ids.reserve(b.watched.size() + 1);
    b.watched.push_back(entry);
    b.ids.push_back(id);
  } catch (const std::bad_alloc&) {
    if (b.watched.size() > b.ids.size()) b.watched.pop_back();
    errno = ENOMEM;
    return false;
  }
  b.index_of.put(fd, static_cast<int>(b.watched.size() - 1));
  return true;
}

bool Poller::modify(int fd, Identity id, Interest interest) {
  Backend& b = *backend_;
  const int i = b.find(fd);
  if (i < 0) {
    errno = ENOENT;
    return false;
  }
  b.watched[static_cast<std::size_t>(i)].events = to_poll(interest);
  b.ids[static_cast<std::size_t>(i)] = id;
  return true;
}

void Poller::remove(int fd) {
  Backend& b = *backend_;
  const int i = b.find(fd);
  if (i >= 0) b.drop(static_cast<std::size_t>(i));
}

void Poller::forget(int fd) { remove(fd); }

void Poller::forget_closed(int fd, Identity id) {
  Backend& b = *backend_;
  const int i = b.find(fd);
  if (i >= 0 && b.ids[static_cast<std::size_t>(i)] == id) b.drop(static_cast<std::size_t>(i));
}

int Poller::wait(Readiness* out, int timeout_ms) {
  Backend& b = *backend_;
  int ready = ::poll(b.watched.data(), static_cast<nfds_t>(b.watched.size()), timeout_ms);
  if (ready < 0) return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
  if (ready == 0) return 0;
  if (b.watched[0].revents != 0) {
    b.drain_wake_pipe();
    --ready;
  }
  const std::size_t count = b.watched.size() - 1;  // the watched descriptors
  if (b.next > count) b.next = 1;
  int filled = 0;
  // Round from `next`, until every ready entry is seen or `out` is full.
  for (std::size_t k = 0; k < count && ready > 0; ++k) {
    const std::size_t i = 1 + (b.next - 1 + k) % count;
    const pollfd& entry = b.watched[i];
    if (entry.revents == 0) continue;
    if (filled == kMaxEvents) {
      b.next = i;  // the first one left out
      break;
    }
    --ready;
    if ((entry.revents & POLLNVAL) != 0) {
      // Closed without remove(): not reported, and forgotten after this round.
      b.closed.push_back(entry.fd);
      continue;
    }
    Readiness& r = out[filled++];
    r.id = b.ids[i];
    r.readable = (entry.revents & POLLIN) != 0;
    r.writable = (entry.revents & POLLOUT) != 0;
    // A hang-up comes with POLLIN or POLLOUT where a read or a write can
    // still find out how the stream ended (some systems report it when only
    // the peer's side is shut): only a bare one ends the connection at once.
    r.failed = (entry.revents & POLLERR) != 0 ||
               ((entry.revents & POLLHUP) != 0 && !r.readable && !r.writable);
    r.peer_closed = false;
  }
  for (const int fd : b.closed) remove(fd);
  b.closed.clear();
  return filled;
}

void Poller::wake() {
  const char one = 1;
  [[maybe_unused]] const ssize_t r = ::write(backend_->wake_write, &one, sizeof one);
}

}  // namespace lirn::io
