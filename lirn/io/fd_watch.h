#pragma once
// Descriptors an application owns and the event loop watches for it
// (lirn::Loop::watch()): a database client's socket, a pipe, an eventfd.
// Each watch has a callback the loop runs, on its thread, when the
// descriptor is ready for what the watch wants (reading, writing, both),
// or reports an error or hang-up. The loop never reads, writes or closes
// such a descriptor; its owner does, and cancels the watch before closing
// it.
//
// A watch is reported by an Identity of its own: its slot in this table
// with kSlotBit set and the generation of the slot's occupant. A
// connection's slot never has that bit (the connection table holds far
// fewer), so reports for connections and for watches are never taken for
// one another, and a report that waits in a batch for a watch cancelled
// since (its slot taken again, perhaps) carries the old generation and is
// dropped.
//
// Readiness is level-triggered on both backends: a descriptor is reported
// every round for as long as it is ready for what its watch wants, and an
// error or hang-up every round until the watch is cancelled.
//
// Everything here runs on the loop's thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lirn/io/poller.h"

namespace lirn::io {

class FdWatches;

// What a watch's callback is told.
struct WatchReady {
  bool readable = false;
  bool writable = false;
  // An error or a hang-up: a read or a write tells which.
  bool failed = false;
};

// A watch started with FdWatches::add(). A handle that outlives its watch
// (cancelled, or its loop ended) changes nothing. Copies name the same
// watch.
class FdWatch {
 public:
  FdWatch() = default;
  // Watches for `interest` from now on (none: only errors and hang-ups are
  // reported). False when the watch is not active, or the descriptor can
  // no longer be watched (it was closed without cancel()).
  bool want(Interest interest);
  // Stops the watch; its callback is destroyed (once it returns, when it
  // cancels its own watch). The descriptor stays open.
  void cancel();
  // True until cancelled or the loop ended.
  bool active() const;
  // True once nothing holds the watch any more (cancelled and its callback
  // returned, or the loop ended): unlike active(), any thread may ask.
  bool ended() const { return record_.expired(); }
  // What it watches for now (none once it is not active).
  Interest interest() const;

 private:
  friend class FdWatches;
  struct Record;
  explicit FdWatch(std::weak_ptr<Record> record) : record_(std::move(record)) {}
  std::weak_ptr<Record> record_;
};

class FdWatches {
 public:
  using Callback = std::function<void(WatchReady)>;
  // Set in the slot of every watch's Identity.
  static constexpr std::uint32_t kSlotBit = std::uint32_t{1} << 31;

  explicit FdWatches(Poller& poller) : poller_(poller) {}
  FdWatches(const FdWatches&) = delete;
  FdWatches& operator=(const FdWatches&) = delete;
  ~FdWatches() { close(); }

  // True for a report that belongs to a watch (the listening socket's
  // identity has the bit too, but generation 0, which no watch has).
  static bool owns(Identity id) { return (id.slot & kSlotBit) != 0 && id.generation != 0; }

  // Starts watching `fd` for `interest`; `callback` runs when it is ready.
  // On failure returns an inactive handle and sets `error` to what went
  // wrong and what to do.
  FdWatch add(int fd, Interest interest, Callback callback, std::string& error);
  // A report for a watch (owns(ready.id)): runs its callback, unless the
  // watch was cancelled since.
  void ready(const Readiness& ready);
  // The loop ends: every watch stops and its callback is destroyed. The
  // poller is not told: it goes with the loop.
  void close();
  // Watches active now.
  std::size_t size() const { return entries_.size() - free_.size(); }

 private:
  friend class FdWatch;
  struct Entry {
    std::shared_ptr<FdWatch::Record> record;
    std::uint32_t generation = 1;
  };
  // Ends `record`'s watch: the poller forgets the descriptor when it is
  // still the file the watch was started on.
  void remove(FdWatch::Record& record);
  static Identity identity(std::uint32_t index, std::uint32_t generation) {
    return Identity{.slot = kSlotBit | index, .generation = generation};
  }

  Poller& poller_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;  // indexes of entries without a watch
};

}  // namespace lirn::io
