/*
 * Timers and posted work both go through the loop's shared inbox, which each Timer also holds so
 * that it can be cancelled later. Starting a timer is refused off the loop's thread, while
 * cancelling from elsewhere is posted to it.
 */
#include "lirn/core/loop.h"

#include <stdexcept>
#include <utility>

#include "lirn/io/loop_inbox.h"

namespace lirn {

// Defaulted here because the header only declares io::LoopTimer, and unique_ptr needs the whole
// type to delete it.
Timer::Timer() = default;
Timer::~Timer() = default;
Timer::Timer(Timer&& other) noexcept = default;
Timer& Timer::operator=(Timer&& other) noexcept = default;

void Timer::cancel() {
  if (timer_ == nullptr || inbox_ == nullptr) return;
  if (inbox_->on_loop_thread()) {
    timer_->cancel();
    // Copied into the function, since this Timer may be destroyed before the loop runs it.
    return;
  }
  // The wheel is the loop's: it is told there.
  inbox_->post([timer = *timer_]() mutable { timer.cancel(); });
}

bool Timer::active() const { return timer_ != nullptr && timer_->active(); }

bool Loop::post(std::function<void()> work) const {
  return inbox_ != nullptr && inbox_->post(std::move(work));
}

bool Loop::on_loop_thread() const { return inbox_ != nullptr && inbox_->on_loop_thread(); }

namespace {

void require_loop_thread(const std::shared_ptr<io::LoopInbox>& inbox, const char* what) {
  // A null inbox passes; after() and every() return before asking.
  if (inbox != nullptr && !inbox->on_loop_thread())
    throw std::logic_error(std::string("lirn::Loop::") + what +
                           "() called from a thread other than the loop's: post() a function "
                           "that starts the timer instead");
}

}  // namespace

Timer Loop::after(std::chrono::milliseconds delay, std::function<void()> work) const {
  Timer timer;
  if (inbox_ == nullptr) return timer;
  // Checked before the inbox is touched, so a throw leaves no timer started.
  require_loop_thread(inbox_, "after");
  timer.timer_ = std::make_unique<io::LoopTimer>(inbox_->after(delay, std::move(work)));
  timer.inbox_ = inbox_;
  return timer;
}

Timer Loop::every(std::chrono::milliseconds period, std::function<void()> work) const {
  Timer timer;
  if (inbox_ == nullptr) return timer;
  require_loop_thread(inbox_, "every");
  timer.timer_ = std::make_unique<io::LoopTimer>(inbox_->every(period, std::move(work)));
  timer.inbox_ = inbox_;
  return timer;
}

}  // namespace lirn
