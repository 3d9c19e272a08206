#include "lirn/io/event_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "lirn/io/acceptor.h"
#include "lirn/io/buffer_pool.h"
#include "lirn/io/connection_table.h"
#include "lirn/io/console.h"
#include "lirn/io/fd_watch.h"
#include "lirn/io/loop_inbox.h"
#include "lirn/io/mailbox.h"
#include "lirn/io/poller.h"
#include "lirn/io/send_file.h"
#include "lirn/io/session.h"
#include "lirn/io/socket_ops.h"
#include "lirn/io/timer_wheel.h"

namespace lirn::io {

namespace {

// Sends per readiness of one connection: answers held back by a full
// batch are written in further rounds, up to this many.
constexpr int kMaxWriteRounds = 8;
// Housekeeping (a paused accept resumed, the table's bound lowered) runs
// this often; the wait never sleeps longer.
constexpr std::int64_t kTickMs = 1000;
// Blocks that no connection took for this long go back to the system.
constexpr std::int64_t kTrimMs = 10000;
// Idle connections closed at once when the table is full and a newcomer
// waits: the longest idle first, a few at a time, so that a burst of
// newcomers does not scan the table for every one (fewer for a small
// limit: State::evict_batch).
constexpr int kEvictBatch = 16;
// How long a connection that answered "close" keeps reading and discarding
// after its answer, so the client's unread bytes do not turn the close into
// a reset that destroys the answer (RFC 9112, section 9.6).
constexpr std::int64_t kLingerMs = 2000;
// In the drain grace, no connection open is not yet the end: a balancer
// that still sends here opens connections far more often than this (every
// answer of the grace closes its connection, so each request comes on a new
// one). Closing the listening socket while it does would refuse the next
// ones and reset those already queued in it.
constexpr std::int64_t kGraceQuietMs = 100;

std::int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Loops still to be created before the one whose first wait fails (tests only).
std::atomic<int> g_fail_first_wait_in{0};

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

const char* invalid_setting(const EventLoopSettings& s) {
  if (s.sessions == nullptr) return "no session factory";
  if (const char* problem = s.sessions->invalid_setting()) return problem;
  if (s.port < 0 || s.port > 65535) return "port out of range";
  if (s.timeout_secs <= 0) return "idle time-out not positive";
  if (s.request_timeout_secs <= 0) return "request deadline not positive";
  if (s.send_timeout_secs <= 0) return "send time-out not positive";
  if (s.close_stalled_after_ms < 0) return "stalled reader time negative";
  if (s.max_connections <= 0) return "connection limit not positive";
  if (s.backlog <= 0) return "listen backlog not positive";
  if (s.drain_timeout_secs < 0) return "drain time negative";
  if (s.drain_grace_ms < 0) return "drain grace negative";
  if (s.drain_grace_ms > static_cast<std::int64_t>(s.drain_timeout_secs) * 1000)
    return "drain grace longer than the drain time";
  if (s.discard_read == 0) return "discarding read size not positive";
  return nullptr;
}

}  // namespace

// The loop proper: it waits for readiness, hands each to the listening
// socket or the connection it belongs to, reads again what the readiness
// will not report again, writes answers, lingers after a closing answer,
// runs the work other threads post, and fires its timers: every deadline
// of a connection is a timer of the loop's wheel, so nothing scans the
// table to find the ones due.
struct EventLoop::State {
  using Slot = ConnectionTable::Slot;
  using SlotState = ConnectionTable::SlotState;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Serves until stopped or drained (returns "") or until it cannot go on
  // (returns why).
  std::string serve();
  // After serve() failed: nobody accepts or serves from now on.
  void close_all();
  void handle(const Readiness& ready);
  // Takes `fd` as a new connection; false when it was closed instead.
  bool open_connection(int fd);
  // Counts one more connection against max_connections; false when the
  // limit is reached.
  bool count_connection();
  // The table is full: closes up to evict_batch idle connections (no
  // request in progress, no answer pending) or lingering ones, the longest
  // idle first. True when it closed any.
  bool make_room();
  // Arms or clears the whole-request deadline after the session has taken
  // bytes (`receiving`: SessionStatus::receiving).
  void track_request(Slot& slot, std::size_t receiving);
  void connection_ready(int fd, Slot& slot, const Readiness& ready);
  void lingering_ready(int fd, Slot& slot, const Readiness& ready);
  // `sent`: bytes of the output went just now (a send completed).
  void flush(int fd, Slot& slot, bool sent = false);
  // Writes the output with system calls of the loop's own until it is all
  // out, the socket is full or kMaxWriteRounds have gone; false when the
  // connection was closed. `status` is set when it was asked for.
  bool write_now(int fd, Slot& slot, bool& sent, SessionStatus& status, bool& status_known);
  // Completion backends (Poller::completes()): what the report of `slot`
  // says has happened (a send completed, bytes kept for it, its end), or
  // a look at what is kept (a read again).
  void completion_ready(int fd, Slot& slot, const Readiness& ready);
  // Completion backends: the output of every connection listed by flush()
  // is submitted, as it is now (whatever the sessions appended since), so
  // that the kernel reads it while the submission goes in.
  void submit_sends();
  // The session in `slot` holds a complete request back for want of the
  // memory the sessions' output shares (`status`: its status now): room is
  // made for it at once by closing stalled readers, or it is listed to be
  // offered room again at the next tick.
  void hold(Slot& slot, SessionStatus status);
  // The held request of `slot`, waiting since `since_ms`, offered room
  // again (housekeeping()).
  void offer_room(Slot& slot, std::int64_t since_ms);
  // Closes stalled readers for the held request of `slot` until it is
  // answered or no reader may be closed for it; its status then.
  SessionStatus make_room_for(Slot& slot, SessionStatus status, std::int64_t since_ms);
  // Closes the open connection other than `except` whose waiting output
  // holds part of what the sessions share and whose peer has taken none of
  // it for the longest, if that is at least `stalled_for_ms` (the most held
  // among equals). False when there is none.
  bool close_stalled_reader(const Slot& except, std::int64_t stalled_for_ms);
  // After a held request was answered or refused in a way other than a
  // read: its output goes out in the next round.
  void flush_next_round(Slot& slot);
  // Reads once more from every listed connection (its last read filled the
  // buffer, or its peer has closed), as a new readiness would; a connection
  // may go on the list again.
  void read_again();
  void start_lingering(int fd, Slot& slot);
  bool set_interest(int fd, Slot& slot, Interest interest);
  // What the poller reports the connection in `slot` as.
  static Identity identity(const Slot& slot) {
    return Identity{.slot = slot.index, .generation = slot.generation};
  }
  void close_slot(Slot& slot);
  // Timers: a connection's idle deadline or lingering end, its
  // whole-request deadline, the drain time, and the periodic housekeeping.
  // A connection's timers are tagged with its slot.
  void expiry_due(Slot& slot);
  // The session of `slot` has ended and `next` takes the connection over.
  void take_over(int fd, Slot& slot, Session* next);
  void request_overdue(Slot& slot);
  void housekeeping();
  static void on_expiry(void* state, TimerWheel::Timer& timer) {
    State& s = *static_cast<State*>(state);
    s.expiry_due(s.table[timer.tag]);
  }
  static void on_request_deadline(void* state, TimerWheel::Timer& timer) {
    State& s = *static_cast<State*>(state);
    s.request_overdue(s.table[timer.tag]);
  }
  // LoopInbox::resume(): read and flush the connection next round.
  static void resume_session(void* state, Identity id);
  static void on_housekeeping(void* state, TimerWheel::Timer&) {
    static_cast<State*>(state)->housekeeping();
  }
  static void on_trim(void* state, TimerWheel::Timer&) {
    static_cast<State*>(state)->sessions->trim();
  }
  static void on_drain_time(void* state, TimerWheel::Timer&) {
    static_cast<State*>(state)->drain_expired = true;
  }
  static void on_grace_end(void* state, TimerWheel::Timer&) {
    static_cast<State*>(state)->grace_over = true;
  }
  // Only wakes the loop, which then looks whether the grace can end.
  static void on_grace_quiet(void*, TimerWheel::Timer&) {}
  // How long the next wait may sleep: until the wheel's next slot that
  // holds a timer or the application's next timer (to the millisecond),
  // and never past a housekeeping tick.
  int wait_ms() const {
    std::int64_t wait = timers.next_wait(now_ms);
    const std::int64_t fine = inbox->next_timer_wait();
    if (fine >= 0 && (wait < 0 || fine < wait)) wait = fine;
    if (wait < 0) wait = kTickMs;
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, kTickMs));
  }
  // Starts a drain (see EventLoop::drain()): the grace, if there is one.
  void begin_drain();
  // Ends the grace (or, without one, begins the drain proper): the
  // listening socket closes and idle connections close.
  void end_grace();
  // While draining: true once no connection is left, or the drain time is
  // up. Ends the grace once it is over, or when no connection is left.
  bool drained();

  EventLoopSettings settings;
  SessionFactory* sessions = nullptr;
  std::int64_t timeout_ms = 0;
  std::int64_t request_timeout_ms = 0;
  std::int64_t send_timeout_ms = 0;
  std::int64_t stalled_ms = 0;  // close_stalled_after_ms; 0: stalled readers are not closed
  // Where lingering connections' bytes are read and dropped.
  std::unique_ptr<char[]> discard;
  std::size_t discard_size = 0;
  Poller poller;
  // Work other threads hand the loop, and the flags of stop() and drain().
  Mailbox mailbox{poller};
  // Work, timers and answers that come later, from handlers (see
  // loop_inbox.h); shared, since what holds it may outlive the loop.
  std::shared_ptr<LoopInbox> inbox = std::make_shared<LoopInbox>();
  // Descriptors the application owns and the loop watches for it.
  FdWatches watches{poller};
  Acceptor acceptor{poller};
  ConnectionTable table;
  int connections = 0;  // slots in use, open or lingering
  // What connections count against: this loop's alone, or the process's.
  std::atomic<int> own_count{0};
  std::atomic<int>* connection_count = &own_count;
  // Closed by make_room() at a time.
  int evict_batch = kEvictBatch;
  // Tests only: the first wait fails.
  bool fail_first_wait = false;
  std::int64_t now_ms = 0;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> drain_requested{false};
  bool draining = false;
  bool drain_expired = false;
  // Draining, and still serving kept and new connections (drain_grace_ms).
  bool in_grace = false;
  bool grace_over = false;
  // When the listening socket last reported a newcomer.
  std::int64_t last_arrival_ms = 0;
  Readiness events[Poller::kMaxEvents];
  // Connections to read again (see read_again()), and the round being read.
  std::vector<Identity> unread;
  std::vector<Identity> unread_now;
  // Connections whose complete requests wait for the answers' memory
  // (SessionStatus::held_back): offered room again at the next tick. Each
  // is listed once (Slot::held_since_ms); the round being offered.
  std::vector<Identity> held;
  std::vector<Identity> held_now;
  // Completion backends: connections whose output goes with the round's
  // sends (Slot::send_due).
  std::vector<Identity> sends_due;
  TimerWheel::Timer housekeeping_timer{on_housekeeping, this};
  TimerWheel::Timer trim_timer{on_trim, this};
  TimerWheel::Timer drain_timer{on_drain_time, this};
  TimerWheel::Timer grace_timer{on_grace_end, this};
  TimerWheel::Timer grace_quiet_timer{on_grace_quiet, this};
  // Last: it disarms, when it goes, every timer still armed, and all of
  // them are declared above.
  TimerWheel timers;
};

EventLoop::State::~State() {
  // Sessions go first: one waiting for an answer hears that its
  // connection went while the inbox still takes work.
  close_all();
  inbox->close();
}

void EventLoop::State::resume_session(void* state, Identity id) {
  State& s = *static_cast<State*>(state);
  if (id.slot >= s.table.size()) return;
  Slot& slot = s.table[id.slot];
  if (slot.generation != id.generation || slot.state != SlotState::open) return;
  s.flush_next_round(slot);
}

void EventLoop::State::close_all() {
  acceptor.close();
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    if (table[i].state != SlotState::free) close_slot(table[i]);
  }
}

EventLoopOrError EventLoop::create(const EventLoopSettings& settings) {
  if (const char* problem = invalid_setting(settings))
    return std::string("invalid settings: ") + problem;

  auto state = std::make_unique<State>();
  State& s = *state;
  s.settings = settings;
  s.sessions = settings.sessions;
  s.timeout_ms = static_cast<std::int64_t>(settings.timeout_secs) * 1000;
  s.request_timeout_ms = static_cast<std::int64_t>(settings.request_timeout_secs) * 1000;
  s.send_timeout_ms = static_cast<std::int64_t>(settings.send_timeout_secs) * 1000;
  s.stalled_ms = settings.close_stalled_after_ms;
  s.discard_size = std::min<std::size_t>(settings.discard_read, 64 * 1024);
  s.discard = std::make_unique_for_overwrite<char[]>(s.discard_size);

  std::string error;
  if (!s.poller.open(error, settings.poller)) return error;
  if (!s.poller.fallback_reason().empty()) {
    // Said once per process, not once per loop: every loop has the same reason.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      console_linef(ConsoleStream::err, "[lirn] io_uring not used (%s); serving on %s\n",
                    s.poller.fallback_reason().c_str(), Poller::kReadinessName);
    }
  }
  if (!s.acceptor.open(settings.host, settings.port, settings.family, settings.backlog,
                       settings.reuse_port, error)) {
    return error;
  }
  if (!s.table.open(settings.max_connections, s.sessions->session_size(),
                    s.sessions->session_align(), error)) {
    return error;
  }
  if (settings.shared_connections != nullptr) s.connection_count = settings.shared_connections;
  s.evict_batch = std::clamp(settings.max_connections / 64, 1, kEvictBatch);
  if (!s.acceptor.start(error)) return error;
  int due = g_fail_first_wait_in.load();
  while (due > 0 && !g_fail_first_wait_in.compare_exchange_weak(due, due - 1)) {
  }
  s.fail_first_wait = due == 1;
  s.inbox->open(s.poller, s.timers, s.now_ms, State::resume_session, &s);
  s.inbox->open_watches(s.watches);
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(state)));
}

EventLoop::EventLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventLoop::~EventLoop() = default;

int EventLoop::port() const { return state_->acceptor.port(); }

std::string EventLoop::run() {
  std::string why;
  try {
    why = state_->serve();
  } catch (const std::exception& e) {
    why = std::string("exception: ") + e.what();
  } catch (...) {
    why = "exception of unknown type";
  }
  // The system must not queue connections for a loop that takes none.
  if (!why.empty()) state_->close_all();
  return why;
}

std::size_t EventLoop::table_bytes() const { return state_->table.bytes_held(); }

const std::int64_t* EventLoop::clock_ms() const { return &state_->now_ms; }

const std::shared_ptr<LoopInbox>& EventLoop::inbox() const { return state_->inbox; }

void EventLoop::fail_first_wait_for_testing(int nth) { g_fail_first_wait_in.store(nth); }

const int EventLoop::kOwnDescriptors = Poller::kDescriptors + 2;

const char* EventLoop::mechanism() const {
  return state_->poller.completes() ? "io_uring" : Poller::kReadinessName;
}

void EventLoop::stop() { state_->mailbox.raise(state_->stop_requested); }

// A lock-free store and a write(): both safe in a signal handler.
void EventLoop::drain() { state_->mailbox.raise(state_->drain_requested); }

std::string EventLoop::State::serve() {
  std::string why;
  inbox->serve_on_this_thread();
  now_ms = monotonic_ms();
  timers.advance(now_ms);  // catches up with the time since the last run
  timers.start(housekeeping_timer, now_ms + kTickMs, kTickMs);
  timers.start(trim_timer, now_ms + kTrimMs, kTrimMs);
  while (!stop_requested.load(std::memory_order_relaxed)) {
    if (drain_requested.load(std::memory_order_relaxed) && !draining) begin_drain();
    if (draining && drained()) break;
    // Connections with bytes left to read, and work posted on this thread
    // (which woke nothing), must not wait for other readiness.
    submit_sends();  // sends listed by timers (completion backends)
    const auto timeout = unread.empty() && !inbox->work_waiting() ? wait_ms() : 0;
    int n = poller.wait(events, timeout);
    if (fail_first_wait) {
      fail_first_wait = false;
      n = -1;
      errno = EIO;
    }
    if (n < 0) {
      // The poller itself is broken; nothing can be served.
      why = failure_text("readiness wait", errno);
      break;
    }
    now_ms = monotonic_ms();
    for (int i = 0; i < n; ++i) handle(events[i]);
    read_again();
    if (poller.completes()) {
      // The reports' sends go in together, before other work changes
      // the sessions' output.
      submit_sends();
      poller.submit();
    }
    mailbox.run();
    inbox->run();
    inbox->fire_timers();
    timers.advance(now_ms);
  }
  stop_requested.store(false, std::memory_order_relaxed);
  if (draining) {
    // Connections still busy when the drain time is up are closed.
    for (std::uint32_t i = 0; i < table.size(); ++i) {
      if (table[i].state != SlotState::free) close_slot(table[i]);
    }
  }
  return why;
}

void EventLoop::State::begin_drain() {
  draining = true;
  if (settings.drain_timeout_secs == 0) {
    drain_expired = true;  // busy connections close at once
  } else {
    timers.start(drain_timer,
                 now_ms + static_cast<std::int64_t>(settings.drain_timeout_secs) * 1000);
  }
  if (settings.drain_grace_ms > 0 && !drain_expired) {
    // The grace: a client whose next request is on its way, or a balancer
    // that has not yet seen this server go (its health checks take a few
    // rounds), is answered rather than reset. The listening socket stays
    // open too: a connection refused now would be an error for a client
    // without retries, and closing a socket that shares its port
    // (SO_REUSEPORT) resets the connections queued in it. Every answer
    // from now on says "Connection: close"; new connections see the drain
    // flag (SessionStart::drain_requested).
    in_grace = true;
    timers.start(grace_timer, now_ms + settings.drain_grace_ms);
    for (std::uint32_t i = 0; i < table.size(); ++i) {
      if (table[i].state == SlotState::open) table[i].session->begin_drain();
    }
    return;
  }
  end_grace();
}

void EventLoop::State::end_grace() {
  in_grace = false;
  timers.cancel(grace_timer);
  timers.cancel(grace_quiet_timer);
  // Connections the system has completed but the loop not yet taken would
  // be reset with the listening socket: take them first.
  acceptor.accept_waiting([this](int fd) { open_connection(fd); }, [this] { return make_room(); });
  // A load balancer's next connection attempt goes elsewhere.
  acceptor.close();
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    Slot& slot = table[i];
    if (slot.state != SlotState::open) continue;
    const int fd = slot.fd;
    slot.session->begin_drain();
    if (!slot.session->status().idle) continue;
    // Bytes that arrived since the last wait (a request sent just now, or
    // the first of a connection just taken) are read as a new readiness
    // would read them, and answered saying "Connection: close": closing
    // with them unread would reset the connection instead.
    connection_ready(fd, slot, Readiness{.id = identity(slot), .readable = true});
    if (slot.state == SlotState::open && slot.session->status().idle) close_slot(slot);
  }
}

bool EventLoop::State::drained() {
  if (in_grace) {
    if (!grace_over && !drain_expired) {
      if (connections > 0) return false;
      // Nothing left to serve and nothing coming: the drain ends early.
      // Connections waiting to be taken are served in the grace like the
      // others.
      if (now_ms < last_arrival_ms + kGraceQuietMs) {
        timers.start(grace_quiet_timer, last_arrival_ms + kGraceQuietMs);
        return false;
      }
      acceptor.accept_waiting([this](int fd) { open_connection(fd); },
                              [this] { return make_room(); });
      if (connections > 0) {
        last_arrival_ms = now_ms;
        return false;
      }
    }
    end_grace();
  }
  return drain_expired || connections == 0;
}

void EventLoop::State::handle(const Readiness& ready) {
  if (ready.id == Acceptor::kId) {
    last_arrival_ms = now_ms;
    if (ready.accepted >= 0) {  // a completion backend accepted it already
      open_connection(ready.accepted);
      return;
    }
    acceptor.accept_batch([this](int fd) { open_connection(fd); }, [this] { return make_room(); });
    return;
  }
  // The generation tells the slot's connection from an earlier one it had.
  if (ready.id.slot >= table.size()) {
    // Beyond every connection's slot: a descriptor the application watches.
    if (FdWatches::owns(ready.id)) watches.ready(ready);
    return;
  }
  Slot& slot = table[ready.id.slot];
  if (slot.generation != ready.id.generation) return;  // for a connection closed since
  switch (slot.state) {
    case SlotState::free: return;
    case SlotState::open: connection_ready(slot.fd, slot, ready); return;
    case SlotState::lingering: lingering_ready(slot.fd, slot, ready); return;
  }
}

bool EventLoop::State::count_connection() {
  // Taken, then given back when it went past the limit: the loops sharing
  // the count never hold more than max_connections between them.
  if (connection_count->fetch_add(1, std::memory_order_relaxed) < settings.max_connections) {
    return true;
  }
  connection_count->fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool EventLoop::State::open_connection(int fd) {
  // At the limit, the longest idle make room; with none, the newcomer goes.
  if (!count_connection() && !(make_room() && count_connection())) {
    ::close(fd);
    return false;
  }
  const std::uint32_t slots_before = table.size();
  Slot* const taken = table.take(fd);
  if (taken == nullptr) {
    connection_count->fetch_sub(1, std::memory_order_relaxed);
    ::close(fd);
    return false;
  }
  Slot& slot = *taken;
  if (table.size() != slots_before) {
    // A connection is listed at most once; one closed and its slot taken
    // again within one round may leave a stale entry beside its new one.
    // So the lists never grow while serving, only with the table.
    try {
      unread.reserve(2 * static_cast<std::size_t>(table.size()));
      unread_now.reserve(2 * static_cast<std::size_t>(table.size()));
      if (poller.completes()) sends_due.reserve(2 * static_cast<std::size_t>(table.size()));
    } catch (const std::bad_alloc&) {
      table.free_slot(slot);
      connection_count->fetch_sub(1, std::memory_order_relaxed);
      ::close(fd);
      return false;
    }
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Reported once per arrival of bytes; a read that fills the buffer puts
  // the connection on the list to read again (connection_ready()).
  if (!poller.add(fd, identity(slot), Interest::read_edges)) {
    table.free_slot(slot);
    connection_count->fetch_sub(1, std::memory_order_relaxed);
    ::close(fd);
    return false;
  }
  slot.state = SlotState::open;
  slot.interest = Interest::read_edges;
  slot.expires_ms = now_ms + timeout_ms;
  slot.expiry.callback = on_expiry;
  slot.expiry.argument = this;
  slot.expiry.tag = slot.index;
  slot.request_timer.callback = on_request_deadline;
  slot.request_timer.argument = this;
  slot.request_timer.tag = slot.index;
  timers.start(slot.expiry, slot.expires_ms);
  ++connections;
  char peer[46];
  slot.session = sessions->open(
      table.session_storage(slot),
      SessionStart{.peer_address = std::string_view(peer, peer_address_text(fd, peer)),
                   .drain_requested = &drain_requested,
                   .identity = identity(slot),
                   .inbox = &inbox,
                   .fd = fd});
  return true;
}

void EventLoop::State::connection_ready(int fd, Slot& slot, const Readiness& ready) {
  if (poller.completes()) {
    completion_ready(fd, slot, ready);
    return;
  }
  if (ready.failed) {
    close_slot(slot);
    return;
  }
  slot.peer_closed = slot.peer_closed || ready.peer_closed;
  Session& session = *slot.session;
  bool filled = false;
  if (ready.readable) {
    // One read per readiness, so that other connections get their turn
    // first. No room means the session takes no input now (its output
    // waits) or is closing (memory for the read could not be had, or a
    // body passed the budget): its refusal, if any, goes out below.
    const std::span<char> space = session.read_space();
    if (!space.empty()) {
      const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n > 0) {
        // Only bytes that came move the idle deadline, not a look that found none.
        slot.expires_ms = now_ms + timeout_ms;
        filled = static_cast<std::size_t>(n) == space.size();
        session.received(static_cast<std::size_t>(n));
      } else if (n == 0 || !would_block(errno)) {
        // The client closed (no answer is pending while reading) or failed.
        close_slot(slot);
        return;
      } else {
        session.received(std::size_t{0});  // nothing came: memory lent for the read goes back
      }
    }
  }
  flush(fd, slot);
  // A read that filled the buffer may have left bytes behind, and a peer
  // that closed has left the end of the stream: the edge-triggered interest
  // reports neither again, so read once more after this round. A connection
  // waiting to write is reported again when it goes back to reading, since
  // changing the interest looks at the socket anew.
  if ((filled || slot.peer_closed) && slot.state == SlotState::open &&
      slot.interest == Interest::read_edges && !slot.read_again) {
    slot.read_again = true;
    unread.push_back(identity(slot));
  }
}

void EventLoop::State::track_request(Slot& slot, std::size_t receiving) {
  if (receiving == 0) {
    if (slot.request_deadline_ms != 0) {
      slot.request_deadline_ms = 0;
      timers.cancel(slot.request_timer);
    }
    return;
  }
  // Armed at the first bytes of a request, and not moved by later ones:
  // only a request answered since makes the one arriving now a new one.
  if (slot.request_deadline_ms == 0 || slot.deadline_request != receiving) {
    slot.request_deadline_ms = now_ms + request_timeout_ms;
    slot.deadline_request = receiving;
    timers.start(slot.request_timer, slot.request_deadline_ms);
  }
}

bool EventLoop::State::make_room() {
  // The longest idle have the earliest idle deadline. The timers do not
  // know it (they move lazily, see expiry_due()), so this scans the table;
  // it runs only when the table is full and a newcomer waits.
  // A lingering connection has answered already, and goes first (its end
  // is never later than an idle deadline).
  std::array<std::uint32_t, kEvictBatch> oldest{};
  int found = 0;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    Slot& slot = table[i];
    if (slot.state == SlotState::free) continue;
    if (slot.state == SlotState::open) {
      if (!slot.session->status().idle) continue;
      // Bytes that have arrived but are not read yet are a request beginning.
      if (poller.completes() && poller.input_pending(identity(slot))) continue;
      char byte = 0;
      if (::recv(slot.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    }
    if (found < evict_batch) {
      oldest[found++] = i;
    } else {
      // Replace the most recently active of those kept, if this one is older.
      int newest = 0;
      for (int i = 1; i < found; ++i) {
        if (table[oldest[i]].expires_ms > table[oldest[newest]].expires_ms) newest = i;
      }
      if (slot.expires_ms < table[oldest[newest]].expires_ms) oldest[newest] = i;
    }
  }
  for (int i = 0; i < found; ++i) close_slot(table[oldest[i]]);
  return found > 0;
}

void EventLoop::State::read_again() {
  if (unread.empty()) return;
  // Connections listed while this round reads wait for the next one.
  unread_now.swap(unread);
  for (const Identity id : unread_now) {
    Slot& slot = table[id.slot];
    // Closed since it was listed (and perhaps taken by a newcomer).
    if (!slot.read_again || slot.generation != id.generation) continue;
    slot.read_again = false;
    if (slot.state == SlotState::open) {
      connection_ready(slot.fd, slot, Readiness{.id = id, .readable = true});
    }
  }
  unread_now.clear();
}

bool EventLoop::State::write_now(int fd, Slot& slot, bool& sent, SessionStatus& status,
                                 bool& status_known) {
  Session& session = *slot.session;
  std::array<iovec, kMaxSendSegments> room;
  for (int round = 0; round < kMaxWriteRounds; ++round) {
    const std::span<const iovec> segments = session.output_segments(room);
    std::size_t size = 0;
    ssize_t n = 0;
    if (segments.empty()) [[unlikely]] {
      // A file range at the head of the output, or nothing at all.
      const Session::FileOutput file = session.output_file();
      if (file.length == 0) break;
      size = file.length;
      n = send_file_range(fd, file.fd, file.offset, size);
      if (n == 0) {
        // The file ended before its length (it shrank while being sent):
        // the answer cannot be completed with the bytes it announced.
        close_slot(slot);
        return false;
      }
    } else if (session.output_file_follows()) [[unlikely]] {
      // A file's head (or a part's): in one packet with the file's first bytes.
      for (const iovec& segment : segments) size += segment.iov_len;
      n = send_before_file(fd, segments);
    } else if (size = segments[0].iov_len; segments.size() == 1) {
      // Nearly always one segment (small answers share a block): a plain
      // send, else one gathered send of as many as the array holds. A
      // client that reset the connection gives EPIPE, not SIGPIPE.
      n = send_no_signal(fd, segments[0].iov_base, size);
    } else {
      for (std::size_t i = 1; i < segments.size(); ++i) size += segments[i].iov_len;
      n = send_segments(fd, segments);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      close_slot(slot);
      return false;
    }
    slot.expires_ms = now_ms + timeout_ms;  // bytes went: not idle
    sent = true;
    session.written(static_cast<std::size_t>(n));
    // A short send means the socket buffer is full: wait for writability
    // rather than make a call that would only fail.
    if (static_cast<std::size_t>(n) < size) break;
    // All went: another round only when answers were made behind them
    // (requests held back by those just written), not to find none.
    status = session.status();
    if (status.wants != SessionWants::write) {
      status_known = true;
      break;
    }
  }
  return true;
}

void EventLoop::State::completion_ready(int fd, Slot& slot, const Readiness& ready) {
  const Identity id = identity(slot);
  Session& session = *slot.session;
  if (ready.sent) {
    if (ready.result < 0) {
      if (ready.result != -EAGAIN && ready.result != -EINTR) {
        close_slot(slot);  // the peer reset the connection, or the like
        return;
      }
      // The socket is full: the output goes again once there is room.
      poller.want_writable(fd, id);
      return;
    }
    // Bytes went: not idle. The timer is set anew, as the send time-out
    // that was armed while they waited is further off than the idle
    // deadline (flush() arms the send time-out again if more waits).
    slot.expires_ms = now_ms + timeout_ms;
    timers.start(slot.expiry, slot.expires_ms);
    session.written(static_cast<std::size_t>(ready.result));
    flush(fd, slot, ready.result > 0);
    return;
  }
  if (ready.failed) {
    close_slot(slot);
    return;
  }
  if (ready.writable) {
    flush(fd, slot);
    return;
  }
  // While its answers wait, a session is given nothing, as readiness
  // stops reading: what comes is kept (and the receive stops once enough
  // is), and offered once it reads again (flush()).
  if (slot.interest == Interest::write) return;
  // The bytes kept, in order, for as long as the session takes them all:
  // one that takes fewer takes no input now (its output waits), and is
  // offered the rest once it reads again.
  bool took = false;
  for (std::span<char> kept = poller.kept(id); !kept.empty(); kept = poller.kept(id)) {
    const std::size_t n = session.received(kept);
    if (n > 0) {
      took = true;
      poller.consumed(id, n);
    }
    if (n < kept.size()) break;
  }
  if (took) {
    // Only bytes that came move the idle deadline.
    slot.expires_ms = now_ms + timeout_ms;
  } else if (!poller.input_pending(id)) {
    // A look with nothing kept (a request held back, offered room): an
    // empty read, as on readiness.
    if (!session.read_space().empty()) session.received(std::size_t{0});
  }
  flush(fd, slot);
  // The peer's end, once everything before it was taken and answered: as
  // a read that finds the end, when the session would read.
  if (slot.state == SlotState::open && poller.input_ended(id) && !slot.send_due &&
      !poller.sending(id) && slot.session->status().wants == SessionWants::read &&
      !slot.session->read_space().empty()) {
    close_slot(slot);
  }
}

void EventLoop::State::submit_sends() {
  if (sends_due.empty()) return;
  std::array<iovec, kMaxSendSegments> room;
  for (const Identity id : sends_due) {
    Slot& slot = table[id.slot];
    if (slot.generation != id.generation || !slot.send_due) continue;
    slot.send_due = false;
    if (slot.state != SlotState::open) continue;
    const std::span<const iovec> segments = slot.session->output_segments(room);
    if (segments.empty() || slot.session->output_file_follows()) {
      flush_next_round(slot);  // what waits changed since: looked at anew
      continue;
    }
    if (!poller.send(slot.fd, id, segments)) close_slot(slot);
  }
  sends_due.clear();
}

void EventLoop::State::flush(int fd, Slot& slot, bool sent) {
  Session& session = *slot.session;
  SessionStatus status;
  bool status_known = false;
  if (!poller.completes()) {
    if (!write_now(fd, slot, sent, status, status_known)) return;
  } else if (!slot.send_due && !poller.sending(identity(slot))) {
    std::array<iovec, 1> first;
    if (!session.output_segments(first).empty() && !session.output_file_follows()) {
      // Bytes in memory: submitted with the round's other sends.
      slot.send_due = true;
      sends_due.push_back(identity(slot));
    } else if (!write_now(fd, slot, sent, status, status_known)) {
      // A file's range, or a file's head: sendfile() and send() as on
      // readiness, from the loop's thread.
      return;
    }
  }
  if (!status_known) status = session.status();
  if (status.wants == SessionWants::close) {
    if (Session* next = session.successor()) [[unlikely]] {
      take_over(fd, slot, next);
      return;
    }
    start_lingering(fd, slot);
    return;
  }
  if (draining && !in_grace && status.idle) {
    // Its last answer has gone while the server drains: nothing more comes.
    close_slot(slot);
    return;
  }
  if (status.wants == SessionWants::write && (sent || slot.interest != Interest::write)) {
    // Answers wait: a peer that takes none of their bytes for the send
    // time-out is closed on.
    slot.expires_ms = now_ms + send_timeout_ms;
    timers.start(slot.expiry, slot.expires_ms);
  }
  // Completion backends: bytes kept while answers waited are offered once
  // the session reads again (no new completion comes for them), and a
  // file answer the socket had no room for waits for writability.
  const bool offer_kept = poller.completes() && slot.interest == Interest::write &&
                          status.wants != SessionWants::write &&
                          poller.input_pending(identity(slot));
  if (poller.completes() && status.wants == SessionWants::write && !slot.send_due &&
      !poller.sending(identity(slot))) {
    poller.want_writable(fd, identity(slot));
  }
  // Writability is watched only while answers wait, and reading stops
  // meanwhile, so a client that does not read cannot make the loop buffer more.
  if (!set_interest(fd, slot,
                    status.wants == SessionWants::write ? Interest::write : slot.read_interest)) {
    return;
  }
  if (offer_kept) flush_next_round(slot);
  track_request(slot, status.receiving);
  if (status.held_back) [[unlikely]]
    hold(slot, status);
}

// A slow-read attack (many clients that ask for large answers and take
// them a few bytes at a time, or not at all) spends the answers' total
// and would keep every request after it waiting, health checks too, for
// as long as it lasts. With close_stalled_after_ms, room is made by
// closing readers, the one that has taken no byte for the longest first:
// at once, when it has taken nothing for that long (such a reader holds
// memory others need and is not keeping up); otherwise once the request
// has waited that long, whatever the time (waiting longer would let the
// attack decide who is served). So no request waits much longer than
// close_stalled_after_ms and a tick, and readers that keep up go last.
// Only a session with nothing pending asks for room; one whose earlier
// answers wait asks again once they have gone.
void EventLoop::State::hold(Slot& slot, SessionStatus status) {
  if (slot.held_since_ms != 0) return;  // listed already: the tick offers it room
  if (stalled_ms > 0) {
    status = make_room_for(slot, status, now_ms);
    if (status.wants != SessionWants::read) {
      flush_next_round(slot);
      return;
    }
    if (!status.held_back) return;
  }
  slot.held_since_ms = now_ms;
  held.push_back(identity(slot));
}

void EventLoop::State::offer_room(Slot& slot, std::int64_t since_ms) {
  slot.session->received(std::size_t{0});  // an empty read: answered if it now can be
  SessionStatus status = slot.session->status();
  status = make_room_for(slot, status, since_ms);
  if (status.wants != SessionWants::read) {
    flush_next_round(slot);
  } else if (status.held_back) {
    slot.held_since_ms = since_ms;  // its wait goes on from when it began
    held.push_back(identity(slot));
  }
}

SessionStatus EventLoop::State::make_room_for(Slot& slot, SessionStatus status,
                                              std::int64_t since_ms) {
  while (status.held_back && status.wants == SessionWants::read) {
    const std::int64_t stalled_for = now_ms - since_ms >= stalled_ms ? 0 : stalled_ms;
    if (!close_stalled_reader(slot, stalled_for)) break;
    slot.session->received(std::size_t{0});
    status = slot.session->status();
  }
  return status;
}

bool EventLoop::State::close_stalled_reader(const Slot& except, std::int64_t stalled_for_ms) {
  // Runs only while requests wait for the answers' memory: the scan of
  // the table costs ordinary serving nothing.
  Slot* worst = nullptr;
  std::size_t worst_bytes = 0;
  std::int64_t worst_since = 0;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    Slot& slot = table[i];
    if (slot.state != SlotState::open || slot.interest != Interest::write || &slot == &except)
      continue;
    // While output waits, the deadline is the send time-out from the last
    // bytes the peer took (flush()).
    const std::int64_t since = slot.expires_ms - send_timeout_ms;
    if (now_ms - since < stalled_for_ms || (worst != nullptr && since > worst_since)) continue;
    const std::size_t bytes = slot.session->shared_output_bytes();
    if (bytes == 0 || (worst != nullptr && since == worst_since && bytes <= worst_bytes)) continue;
    worst = &slot;
    worst_bytes = bytes;
    worst_since = since;
  }
  if (worst == nullptr) return false;
  close_slot(*worst);
  return true;
}

void EventLoop::State::flush_next_round(Slot& slot) {
  if (slot.read_again) return;
  slot.read_again = true;
  unread.push_back(identity(slot));
}

void EventLoop::State::start_lingering(int fd, Slot& slot) {
  // The FIN goes out after the answer; the client sees the end at once.
  ::shutdown(fd, SHUT_WR);
  table.end_session(slot);
  slot.state = SlotState::lingering;
  slot.expires_ms = now_ms + kLingerMs;
  timers.start(slot.expiry, slot.expires_ms);
  timers.cancel(slot.request_timer);
  slot.request_deadline_ms = 0;
  // Level-triggered: whatever one discarding read leaves is reported again.
  set_interest(fd, slot, Interest::read);
}

void EventLoop::State::take_over(int fd, Slot& slot, Session* next) {
  table.replace_session(slot, next);
  if (next->reads_level() && !poller.completes()) slot.read_interest = Interest::read;
  track_request(slot, 0);
  flush(fd, slot);
  // Bytes may wait in the socket that the session before left unread, and
  // the edge-triggered interest reports none of them again.
  if (slot.state == SlotState::open && !slot.read_again) {
    slot.read_again = true;
    unread.push_back(identity(slot));
  }
}

void EventLoop::State::lingering_ready(int fd, Slot& slot, const Readiness& ready) {
  if (ready.failed) {
    close_slot(slot);
    return;
  }
  if (poller.completes()) {
    // What the receive kept is dropped; the end closes.
    const Identity id = identity(slot);
    for (std::span<char> kept = poller.kept(id); !kept.empty(); kept = poller.kept(id)) {
      poller.consumed(id, kept.size());
    }
    if (poller.input_ended(id)) close_slot(slot);
    return;
  }
  if (!ready.readable) return;
  // Read and drop: its connection has ended.
  const ssize_t n = ::recv(fd, discard.get(), discard_size, 0);
  if (n == 0 || (n < 0 && !would_block(errno))) close_slot(slot);
}

bool EventLoop::State::set_interest(int fd, Slot& slot, Interest interest) {
  if (slot.interest == interest) return true;  // no system call when nothing changes
  if (!poller.modify(fd, identity(slot), interest)) {
    close_slot(slot);
    return false;
  }
  slot.interest = interest;
  return true;
}

void EventLoop::State::close_slot(Slot& slot) {
  const int fd = slot.fd;
  poller.close_connection(fd, identity(slot));
  timers.cancel(slot.expiry);
  timers.cancel(slot.request_timer);
  // The session ends before the socket closes, so that whatever waits on
  // it (a reply given later, a job on the worker pool) hears the
  // connection is gone before its peer can see the close.
  table.free_slot(slot);
  ::close(fd);
  --connections;
  connection_count->fetch_sub(1, std::memory_order_relaxed);
}

void EventLoop::State::expiry_due(Slot& slot) {
  if (slot.state == SlotState::open && now_ms < slot.expires_ms) {
    timers.start(slot.expiry, slot.expires_ms);  // bytes came or went since it was set
    return;
  }
  if (slot.state == SlotState::open &&
      (slot.session_on_heap || slot.session->hears_idle_spells()) &&
      slot.session->status().wants != SessionWants::write) [[unlikely]] {
    // A session that took a connection over (a WebSocket) keeps it while
    // it likes: it hears of each idle spell (time_out()) and says, by its
    // status, when to close. One whose output waits on a peer that takes
    // none of it is closed on like any other.
    slot.session->time_out();
    slot.expires_ms = now_ms + timeout_ms;
    timers.start(slot.expiry, slot.expires_ms);
    flush(slot.fd, slot);
    return;
  }
  close_slot(slot);  // idle too long, or its lingering is over
}

void EventLoop::State::request_overdue(Slot& slot) {
  if (slot.state != SlotState::open) return;
  // An idle deadline passed as well ends the connection without an answer.
  if (now_ms >= slot.expires_ms) {
    close_slot(slot);
    return;
  }
  // 408 goes out, and the connection closes once it is written.
  slot.session->time_out();
  slot.request_deadline_ms = 0;
  flush(slot.fd, slot);
}

void EventLoop::State::housekeeping() {
  acceptor.resume();
  // Requests held back for the answers' memory are offered room again;
  // without closing stalled readers, as a read would. The latest first:
  // the room closing a reader makes goes to one request, and while an
  // attack lasts, its own requests came before the ordinary client's.
  held_now.swap(held);
  for (auto at = held_now.rbegin(); at != held_now.rend(); ++at) {
    const Identity id = *at;
    Slot& slot = table[id.slot];
    if (slot.state != SlotState::open || slot.generation != id.generation) continue;
    const std::int64_t since = slot.held_since_ms;
    slot.held_since_ms = 0;
    if (stalled_ms > 0) {
      offer_room(slot, since);
    } else if (!slot.read_again) {
      slot.read_again = true;
      unread.push_back(id);
    }
  }
  held_now.clear();
}

}  // namespace lirn::io
