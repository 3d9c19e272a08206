/*
 * Puts the application's Watch handles in front of the loop's own table of descriptors.
 * Loop::watch() registers a descriptor there and returns a handle holding the registration and a
 * share of the loop's inbox. The inbox later tells which thread a call is on: want() throws on a
 * foreign one, while cancel() posts its work to the loop instead.
 */
#include "lirn/core/watch.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "lirn/core/loop.h"
#include "lirn/io/fd_watch.h"
#include "lirn/io/loop_inbox.h"

namespace lirn {

namespace {

io::Interest to_io(Interest interest) {
  switch (interest) {
    case Interest::none: return io::Interest::none;
    case Interest::read: return io::Interest::read;
    case Interest::write: return io::Interest::write;
    case Interest::read_write: return io::Interest::read_write;
  }
  return io::Interest::none;
}

Interest from_io(io::Interest interest) {
  switch (interest) {
    case io::Interest::read: return Interest::read;
    case io::Interest::write: return Interest::write;
    case io::Interest::read_write: return Interest::read_write;
    case io::Interest::none:
    case io::Interest::read_edges: return Interest::none;  // never a watch's
  }
  return Interest::none;
}

// A null inbox passes unchecked, so callers deal with an empty handle themselves.
void require_loop_thread(const std::shared_ptr<io::LoopInbox>& inbox, const char* what) {
  if (inbox != nullptr && !inbox->on_loop_thread())
    throw std::logic_error(std::string(what) +
                           " called from a thread other than the loop's: post() a function "
                           "that calls it instead");
}

}  // namespace

Watch::Watch() = default;
Watch::~Watch() { cancel(); }
Watch::Watch(Watch&& other) noexcept = default;

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    // Has to come before the moves: cancel() needs the old registration together with the inbox of
    // the loop it belongs to.
    cancel();
    watch_ = std::move(other.watch_);
    inbox_ = std::move(other.inbox_);
  }
  return *this;
}

bool Watch::want(Interest interest) {
  // Tested before the thread check, so a cancelled or empty handle answers false from another
  // thread too, without throwing.
  if (watch_ == nullptr || watch_->ended()) return false;
  require_loop_thread(inbox_, "lirn::Watch::want()");
  return watch_->want(to_io(interest));
}

void Watch::cancel() {
  if (watch_ == nullptr || inbox_ == nullptr) return;
  // Emptying watch_ first makes a second cancel(), or the destructor after one, return at the
  // check above. The posted function below takes its own copy, as this local is gone by the time
  // it runs.
  const std::unique_ptr<io::FdWatch> watch = std::move(watch_);
  if (inbox_->on_loop_thread()) {
    watch->cancel();
    return;
  }
  // The loop's table is the loop's: it is told there (nothing once it has ended).
  inbox_->post([watch = *watch]() mutable { watch.cancel(); });
}

bool Watch::active() const { return watch_ != nullptr && watch_->active(); }

Interest Watch::interest() const {
  return watch_ == nullptr ? Interest::none : from_io(watch_->interest());
}

Watch Loop::watch(int fd, Interest interest, std::function<void(Ready)> on_ready) const {
  Watch watch;
  if (inbox_ == nullptr) return watch;
  require_loop_thread(inbox_, "lirn::Loop::watch()");
  if (!on_ready)
    throw std::invalid_argument(
        "lirn::Loop::watch(): no function to run when the descriptor is ready: pass one");
  io::FdWatches* const watches = inbox_->watches();
  if (watches == nullptr) return watch;  // the loop has ended
  std::string error;
  // The wrapper owns on_ready and turns the loop's readiness flags into the public Ready.
  io::FdWatch started = watches->add(
      fd, to_io(interest),
      [on_ready = std::move(on_ready)](io::WatchReady ready) {
        on_ready(
            Ready{.readable = ready.readable, .writable = ready.writable, .failed = ready.failed});
      },
      error);
  // A refused descriptor shows as an inactive registration, with the reason in `error`. The handle
  // is still empty here, so the throw leaves it nothing to cancel.
  if (!started.active()) throw std::invalid_argument("lirn::Loop::watch(): " + error);
  watch.watch_ = std::make_unique<io::FdWatch>(std::move(started));
  watch.inbox_ = inbox_;
  return watch;
}

}  // namespace lirn
