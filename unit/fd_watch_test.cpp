// Descriptors the application owns, watched by the loop (lirn::Loop::watch):
// a pipe made readable from another thread wakes the callback, write
// interest comes and goes, a callback cancels its own watch and starts
// others, hang-ups and errors are reported, many watches at once, and a
// watch never takes a report meant for an earlier occupant of its slot or
// for a descriptor closed without cancel().

#include "lirn/core/watch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lirn/core/loop.h"
#include "lirn/io/acceptor.h"
#include "lirn/io/event_loop.h"
#include "lirn/io/fd_watch.h"
#include "lirn/io/loop_inbox.h"
#include "served_support.h"

namespace lirn {
namespace {

using namespace std::chrono_literals;

// Both ends of a pipe, non-blocking, closed when it goes (unless closed before).
struct Pipe {
  Pipe() {
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return ends[0]; }
  int write_end() const { return ends[1]; }
  void close_read() {
    if (ends[0] >= 0) ::close(ends[0]);
    ends[0] = -1;
  }
  void close_write() {
    if (ends[1] >= 0) ::close(ends[1]);
    ends[1] = -1;
  }
  bool put(char byte = 'x') const { return ::write(ends[1], &byte, 1) == 1; }
  // Bytes read until none is left.
  int drain() const {
    char bytes[256];
    int total = 0;
    for (ssize_t n; (n = ::read(ends[0], bytes, sizeof bytes)) > 0;) total += static_cast<int>(n);
    return total;
  }
  int ends[2] = {-1, -1};
};

// What callbacks have seen, waited for from the test's thread.
struct Seen {
  void add(const Ready& ready) {
    const std::lock_guard lock(mutex);
    ++calls;
    readable += ready.readable ? 1 : 0;
    writable += ready.writable ? 1 : 0;
    failed += ready.failed ? 1 : 0;
    changed.notify_all();
  }
  // True once `calls` reaches `n` (5 s at most).
  bool wait_for_calls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return calls >= n; });
  }
  int count() {
    const std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  int readable = 0;
  int writable = 0;
  int failed = 0;
};

class EventLoopWatch : public testing::Test {
 protected:
  // A loop with no connections, served on a thread of the test.
  void SetUp() override {
    io::EventLoopSettings settings;
    // The build's backend, or the one LIRN_TEST_POLLER names (served_support.h).
    settings.poller = lirn::served_support::on_build_mechanism();
    settings.host = "127.0.0.1";
    settings.family = io::AddressFamily::ipv4;
    settings.sessions = &factory_;
    io::EventLoopOrError made = io::EventLoop::create(settings);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<io::EventLoop>>(made));
    loop_ = std::move(std::get<std::unique_ptr<io::EventLoop>>(made));
    handle_ = Loop(loop_->inbox());
    thread_ = std::thread([this] { loop_->run(); });
  }
  void TearDown() override {
    if (loop_ != nullptr) loop_->stop();
    if (thread_.joinable()) thread_.join();
    loop_.reset();
  }

  // Runs `work` on the loop and waits for it (5 s at most).
  bool on_loop(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!handle_.post([work = std::move(work), done] {
          work();
          done->set_value();
        })) {
      return false;
    }
    return finished.wait_for(5s) == std::future_status::ready;
  }

  // Waits until the loop has gone `n` times round its wait: every
  // descriptor ready meanwhile has been reported (and its callback run)
  // by then. Work posted from posted work runs in the next round.
  bool rounds(int n) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto step = std::make_shared<std::function<void(int)>>();
    *step = [this, done, step](int left) {
      if (left == 0) {
        done->set_value();
        *step = nullptr;  // no cycle left behind
        return;
      }
      handle_.post([step, left] { (*step)(left - 1); });
    };
    if (!handle_.post([step, n] { (*step)(n); })) return false;
    return finished.wait_for(5s) == std::future_status::ready;
  }

  struct NoSessions final : io::SessionFactory {
    std::size_t session_size() const override { return 1; }
    std::size_t session_align() const override { return 1; }
    io::Session* open(void*, const io::SessionStart&) override { return nullptr; }
  } factory_;
  std::unique_ptr<io::EventLoop> loop_;
  Loop handle_;
  std::thread thread_;
};

TEST_F(EventLoopWatch, APipeMadeReadableFromAnotherThreadWakesTheCallback) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end(), 0);
  Seen seen;
  std::atomic<bool> on_loop_thread{false};
  int read_bytes = 0;  // the loop's thread only
  Watch watch;
  ASSERT_TRUE(on_loop([&] {
    watch = handle_.watch(pipe.read_end(), Interest::read, [&](Ready ready) {
      on_loop_thread = handle_.on_loop_thread();
      read_bytes += pipe.drain();
      seen.add(ready);
    });
  }));
  EXPECT_TRUE(rounds(2));
  EXPECT_EQ(seen.count(), 0);  // nothing to read yet
  std::thread writer([&] { EXPECT_TRUE(pipe.put()); });
  writer.join();
  ASSERT_TRUE(seen.wait_for_calls(1));
  EXPECT_TRUE(on_loop_thread.load());
  EXPECT_TRUE(rounds(2));  // drained: not reported again
  EXPECT_EQ(seen.count(), 1);
  EXPECT_EQ(seen.readable, 1);
  EXPECT_EQ(seen.failed, 0);
  bool active = false;
  Interest interest = Interest::none;
  ASSERT_TRUE(on_loop([&] {
    active = watch.active();
    interest = watch.interest();
    EXPECT_EQ(read_bytes, 1);
    watch.cancel();
  }));
  EXPECT_TRUE(active);
  EXPECT_EQ(interest, Interest::read);
}

TEST_F(EventLoopWatch, WriteInterestComesAndGoes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  Seen seen;
  Watch watch;
  // Writable at once, but only read is wanted: silent.
  ASSERT_TRUE(on_loop([&] {
    watch = handle_.watch(pair[0], Interest::read, [&](Ready ready) {
      seen.add(ready);
      // As a client does once its output has gone: back to reading.
      if (ready.writable) {
        EXPECT_TRUE(watch.want(Interest::read));
      }
    });
  }));
  EXPECT_TRUE(rounds(3));
  EXPECT_EQ(seen.count(), 0);
  ASSERT_TRUE(on_loop([&] { EXPECT_TRUE(watch.want(Interest::write)); }));
  ASSERT_TRUE(seen.wait_for_calls(1));
  EXPECT_TRUE(rounds(3));  // the callback took write interest away
  {
    const std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.writable, 1);
    EXPECT_EQ(seen.readable, 0);
  }
  Interest interest = Interest::none;
  ASSERT_TRUE(on_loop([&] { interest = watch.interest(); }));
  EXPECT_EQ(interest, Interest::read);
  // Both at once, with a byte waiting: one report says both.
  ASSERT_EQ(::write(pair[1], "y", 1), 1);
  ASSERT_TRUE(on_loop([&] { EXPECT_TRUE(watch.want(Interest::read | Interest::write)); }));
  ASSERT_TRUE(seen.wait_for_calls(2));
  ASSERT_TRUE(on_loop([&] { watch.cancel(); }));
  {
    const std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.writable, 2);
    EXPECT_GE(seen.readable, 1);
  }
  // A cancelled watch wants nothing more.
  ASSERT_TRUE(on_loop([&] {
    EXPECT_FALSE(watch.want(Interest::read));
    EXPECT_EQ(watch.interest(), Interest::none);
  }));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(EventLoopWatch, ACallbackCancelsItsOwnWatchAndStartsAnother) {
  Pipe first;
  Pipe second;
  Seen seen_first;
  Seen seen_second;
  Watch watch;
  Watch next;
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> captured_alive = captured;
  bool alive_while_running = false;  // the loop's thread only
  ASSERT_TRUE(on_loop([&, captured = std::move(captured)]() mutable {
    watch = handle_.watch(first.read_end(), Interest::read,
                          [&, captured = std::move(captured)](Ready ready) {
                            watch.cancel();
                            // Its captures live on until it returns.
                            alive_while_running = *captured == 7;
                            seen_first.add(ready);
                            next = handle_.watch(second.read_end(), Interest::read, [&](Ready r) {
                              second.drain();
                              seen_second.add(r);
                            });
                          });
  }));
  ASSERT_TRUE(first.put());
  ASSERT_TRUE(seen_first.wait_for_calls(1));
  ASSERT_TRUE(second.put());
  ASSERT_TRUE(seen_second.wait_for_calls(1));
  // The first pipe was never read: a watch still on it would be told every round.
  EXPECT_TRUE(rounds(3));
  EXPECT_EQ(seen_first.count(), 1);
  bool first_active = true;
  bool next_active = false;
  ASSERT_TRUE(on_loop([&] {
    first_active = watch.active();
    next_active = next.active();
    next = Watch{};  // assigning over a watch cancels it
    EXPECT_TRUE(alive_while_running);
  }));
  EXPECT_FALSE(first_active);
  EXPECT_TRUE(next_active);
  EXPECT_TRUE(captured_alive.expired());  // destroyed once the callback returned
  ASSERT_TRUE(second.put());
  EXPECT_TRUE(rounds(3));
  EXPECT_EQ(seen_second.count(), 1);
}

TEST_F(EventLoopWatch, HangupsAreReportedUntilCancelled) {
  // A pipe whose writer has gone, with a byte still in it, then empty; and
  // one that never had any.
  Pipe with_byte;
  Pipe empty;
  ASSERT_TRUE(with_byte.put('z'));
  with_byte.close_write();
  empty.close_write();
  Seen seen_with_byte;
  Seen seen_empty;
  std::string got;  // the loop's thread only
  Watch watch_with_byte;
  Watch watch_empty;
  ASSERT_TRUE(on_loop([&] {
    watch_with_byte = handle_.watch(with_byte.read_end(), Interest::read, [&](Ready ready) {
      seen_with_byte.add(ready);
      char byte = 0;
      const ssize_t n = ::read(with_byte.read_end(), &byte, 1);
      if (n == 1) got += byte;
      // The end of the stream: what an owner does on hang-up.
      if (n == 0 && seen_with_byte.count() >= 2) watch_with_byte.cancel();
    });
    // Interest none: hang-ups are still told.
    watch_empty = handle_.watch(empty.read_end(), Interest::none,
                                [&](Ready ready) { seen_empty.add(ready); });
  }));
  ASSERT_TRUE(seen_with_byte.wait_for_calls(2));
  ASSERT_TRUE(seen_empty.wait_for_calls(3));  // level-triggered: every round
  ASSERT_TRUE(on_loop([&] {
    watch_empty.cancel();
    EXPECT_EQ(got, "z");
    EXPECT_FALSE(watch_with_byte.active());
  }));
  const int empty_calls = seen_empty.count();
  EXPECT_TRUE(rounds(3));
  EXPECT_EQ(seen_empty.count(), empty_calls);
  const std::lock_guard lock(seen_empty.mutex);
  EXPECT_EQ(seen_empty.failed, seen_empty.calls);
  EXPECT_EQ(seen_empty.readable + seen_empty.writable, 0);
}

TEST_F(EventLoopWatch, ManyWatchesEachHearOnlyTheirOwn) {
  constexpr int kPipes = 200;
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < kPipes; ++i) {
    pipes.push_back(std::make_unique<Pipe>());
    ASSERT_GE(pipes.back()->read_end(), 0);
  }
  std::vector<int> calls(kPipes, 0);  // the loop's thread only
  std::vector<Watch> watches(kPipes);
  Seen seen;
  ASSERT_TRUE(on_loop([&] {
    for (int i = 0; i < kPipes; ++i) {
      watches[i] = handle_.watch(pipes[i]->read_end(), Interest::read, [&, i](Ready ready) {
        pipes[i]->drain();
        ++calls[i];
        seen.add(ready);
      });
    }
    // Every third is cancelled before anything arrives.
    for (int i = 0; i < kPipes; i += 3) watches[i].cancel();
  }));
  std::thread writer([&] {
    for (int i = 0; i < kPipes; ++i) EXPECT_TRUE(pipes[i]->put());
  });
  writer.join();
  const int expected = kPipes - (kPipes + 2) / 3;
  ASSERT_TRUE(seen.wait_for_calls(expected));
  EXPECT_TRUE(rounds(2));
  ASSERT_TRUE(on_loop([&] {
    for (int i = 0; i < kPipes; ++i) EXPECT_EQ(calls[i], i % 3 == 0 ? 0 : 1) << "pipe " << i;
    watches.clear();  // destroying them cancels them
  }));
  // Written again: nobody watches now.
  for (int i = 1; i < kPipes; i += 3) EXPECT_TRUE(pipes[i]->put());
  EXPECT_TRUE(rounds(2));
  EXPECT_EQ(seen.count(), expected);
}

TEST_F(EventLoopWatch, AReportForACancelledWatchDoesNotReachItsSlotsNextWatch) {
  // Two pipes readable in the same round; whichever callback runs first
  // cancels the other watch and starts a third (on a quiet pipe) that
  // takes its slot. The other's report, in the same batch, must be dropped.
  Pipe a;
  Pipe b;
  Pipe quiet;
  ASSERT_TRUE(a.put());
  ASSERT_TRUE(b.put());
  Seen seen;
  Seen seen_quiet;
  std::array<Watch, 2> pair;
  Watch replacement;
  ASSERT_TRUE(on_loop([&] {
    for (int i = 0; i < 2; ++i) {
      pair[i] =
          handle_.watch(i == 0 ? a.read_end() : b.read_end(), Interest::read, [&, i](Ready ready) {
            seen.add(ready);
            pair[i].cancel();
            if (!pair[1 - i].active()) return;
            pair[1 - i].cancel();
            replacement = handle_.watch(quiet.read_end(), Interest::read,
                                        [&](Ready r) { seen_quiet.add(r); });
          });
    }
  }));
  ASSERT_TRUE(seen.wait_for_calls(1));
  EXPECT_TRUE(rounds(3));
  EXPECT_EQ(seen.count(), 1);
  EXPECT_EQ(seen_quiet.count(), 0);
  ASSERT_TRUE(on_loop([&] { replacement.cancel(); }));
}

TEST(EventLoopWatchIdentity, NoConnectionOrListeningSocketIsTakenForAWatch) {
  using io::FdWatches;
  using io::Identity;
  struct Case {
    const char* what;
    Identity id;
    bool watch;
  };
  const Case cases[] = {
      {"the listening socket", io::Acceptor::kId, false},
      {"a connection's first slot", Identity{.slot = 0, .generation = 1}, false},
      {"a connection's slot, late generation", Identity{.slot = 70000, .generation = ~0u}, false},
      {"the highest slot without the bit",
       Identity{.slot = FdWatches::kSlotBit - 1, .generation = 3}, false},
      {"a watch's first slot", Identity{.slot = FdWatches::kSlotBit, .generation = 1}, true},
      {"a watch's slot, generation wrapped past 0",
       Identity{.slot = FdWatches::kSlotBit | 5, .generation = 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(FdWatches::owns(c.id), c.watch) << c.what;
}

TEST_F(EventLoopWatch, ADescriptorClosedWithoutCancelLeavesTheLoopAndItsNumberAlone) {
  auto first = std::make_unique<Pipe>();
  const int number = first->read_end();
  Seen seen_first;
  Watch stale;
  ASSERT_TRUE(on_loop([&] {
    stale = handle_.watch(number, Interest::read, [&](Ready ready) { seen_first.add(ready); });
  }));
  first.reset();  // closed, watch and all: what the rules say not to do
  EXPECT_TRUE(rounds(3));
  // The lowest free number: the one just closed.
  Pipe second;
  ASSERT_EQ(second.read_end(), number);
  Seen seen_second;
  Watch fresh;
  ASSERT_TRUE(on_loop([&] {
    fresh = handle_.watch(second.read_end(), Interest::read,
                          [&](Ready ready) { seen_second.add(ready); });
    // The stale watch no longer names the file it began on: it changes
    // nothing of the number's new registration.
    EXPECT_FALSE(stale.want(Interest::write));
    stale.cancel();
  }));
  ASSERT_TRUE(second.put());
  ASSERT_TRUE(seen_second.wait_for_calls(1));
  EXPECT_EQ(seen_first.count(), 0);
  ASSERT_TRUE(on_loop([&] { fresh.cancel(); }));
}

TEST_F(EventLoopWatch, ADescriptorReplacedUnderItsWatchCanBeWatchedAnew) {
  // As a client library does while it connects: it closes its socket and
  // opens another, which takes the same number, before the loop has looked
  // again; its owner cancels the old watch and watches the new socket.
  auto first = std::make_unique<Pipe>();
  const int number = first->read_end();
  std::unique_ptr<Pipe> second;
  Seen seen_old;
  Seen seen_new;
  Watch watch;
  ASSERT_TRUE(on_loop([&] {
    watch = handle_.watch(number, Interest::read, [&](Ready ready) { seen_old.add(ready); });
  }));
  ASSERT_TRUE(on_loop([&] {
    first.reset();
    second = std::make_unique<Pipe>();
    EXPECT_EQ(second->read_end(), number);
    watch.cancel();
    watch = handle_.watch(second->read_end(), Interest::read, [&](Ready ready) {
      second->drain();
      seen_new.add(ready);
    });
  }));
  ASSERT_TRUE(second->put());
  ASSERT_TRUE(seen_new.wait_for_calls(1));
  EXPECT_EQ(seen_old.count(), 0);
  ASSERT_TRUE(on_loop([&] { watch.cancel(); }));
}

TEST_F(EventLoopWatch, WhatCannotBeWatchedSaysWhy) {
  Pipe pipe;
  std::vector<std::string> errors;
  Watch watch;
  ASSERT_TRUE(on_loop([&] {
    const auto refused = [&](int fd, std::function<void(Ready)> callback) {
      try {
        Watch never = handle_.watch(fd, Interest::read, std::move(callback));
        errors.push_back("");
      } catch (const std::invalid_argument& e) {
        errors.push_back(e.what());
      }
    };
    watch = handle_.watch(pipe.read_end(), Interest::read, [](Ready) {});
    refused(-1, [](Ready) {});
    refused(pipe.read_end(), [](Ready) {});  // watched already
    refused(pipe.write_end(), nullptr);      // no callback
  }));
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("descriptor -1 is not open"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("is watched already"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("no function"), std::string::npos) << errors[2];
  // Off the loop's thread: a logic error that says what to do instead.
  try {
    handle_.watch(pipe.write_end(), Interest::write, [](Ready) {});
    ADD_FAILURE() << "watch() from another thread was taken";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("post()"), std::string::npos) << e.what();
  }
  EXPECT_THROW(watch.want(Interest::write), std::logic_error);
}

TEST_F(EventLoopWatch, CancelFromAnotherThreadIsDoneOnTheLoop) {
  Pipe pipe;
  Seen seen;
  Watch watch;
  ASSERT_TRUE(on_loop([&] {
    watch = handle_.watch(pipe.read_end(), Interest::read, [&](Ready ready) {
      pipe.drain();
      seen.add(ready);
    });
  }));
  watch.cancel();  // posted to the loop, before the rounds below
  EXPECT_FALSE(watch.active());
  EXPECT_TRUE(rounds(2));
  EXPECT_TRUE(pipe.put());
  EXPECT_TRUE(rounds(3));
  EXPECT_EQ(seen.count(), 0);
}

TEST_F(EventLoopWatch, WatchesEndWithTheirLoop) {
  Pipe pipe;
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> alive = captured;
  Watch watch;
  ASSERT_TRUE(on_loop([&, captured = std::move(captured)]() mutable {
    watch = handle_.watch(pipe.read_end(), Interest::read,
                          [captured = std::move(captured)](Ready) { ADD_FAILURE(); });
  }));
  loop_->stop();
  thread_.join();
  loop_.reset();
  EXPECT_TRUE(alive.expired());  // the callback went with the loop, unrun
  EXPECT_FALSE(watch.active());
  EXPECT_FALSE(watch.want(Interest::read));
  watch.cancel();  // nothing to cancel, and no harm
  // A Loop without a loop watches nothing.
  EXPECT_FALSE(Loop{}.watch(pipe.read_end(), Interest::read, [](Ready) {}).active());
}

}  // namespace
}  // namespace lirn
