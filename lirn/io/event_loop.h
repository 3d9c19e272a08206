#pragma once
// A single-threaded, readiness-based event loop. It accepts connections,
// hands each to a session its settings' factory makes (see session.h),
// moves bytes between the sockets and the sessions, and closes connections
// when their session is done, on client close, error or idle time-out. It
// knows nothing of the protocol the sessions speak.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "lirn/io/session.h"

namespace lirn::io {

class LoopInbox;

enum class AddressFamily { ipv4, ipv6 };

struct EventLoopSettings {
  int port = 0;
  std::string host;                            // empty: the wildcard address of the family
  AddressFamily family = AddressFamily::ipv6;  // IPv6 also accepts IPv4 (v6-only off)
  // Makes every connection's session; must outlive the loop.
  SessionFactory* sessions = nullptr;
  int timeout_secs = 120;  // idle time-out of a connection between requests
  // Whole-request deadline: from the first byte of a request until its body
  // has arrived, not moved by later bytes; past it, 408 and close.
  int request_timeout_secs = 60;
  // A connection whose answers wait and whose peer takes none of their
  // bytes for this long is closed.
  int send_timeout_secs = 60;
  // When a complete request waits because the output its sessions hold
  // together is spent (SessionStatus::held_back), the loop makes room for
  // it by closing connections whose waiting output holds part of that
  // total (Session::shared_output_bytes()), the one whose peer has taken
  // no byte of it for the longest first: at once, if that peer has taken
  // nothing for this long; else, once the request itself has waited this
  // long, whatever the time (requests waiting are offered room every
  // second, the latest first). So no request waits much longer than this
  // and a second, and readers that keep up go last. 0: requests wait until
  // output goes (or their connection meets a time-out), however long the
  // readers stall.
  int close_stalled_after_ms = 0;
  // Bytes one read takes from a connection lingering after its close, whose
  // bytes are dropped (at most 64 KiB are used).
  std::size_t discard_read = 8192;
  // Connections the loop holds at once, open or lingering after a closing
  // answer (with `shared_connections`, the loops sharing it hold together):
  // one more makes room by closing the longest idle, or is closed.
  int max_connections = 1024;
  // Counts the connections of several loops against one max_connections
  // (every loop of a process is given the same counter); null: the loop
  // counts its own. Must outlive the loop.
  std::atomic<int>* shared_connections = nullptr;
  int backlog = 128;            // connections the system queues before they are accepted
  bool reuse_port = false;      // other sockets may listen on the port too (SO_REUSEPORT)
  int drain_timeout_secs = 10;  // how long drain() lets busy connections finish
  // How long drain() goes on serving as before, every answer saying
  // "Connection: close": kept connections and new ones are read and their
  // next request answered (0: idle connections close at once). At most
  // drain_timeout_secs.
  int drain_grace_ms = 0;
  // What the loop waits with. build_default: io_uring on a build
  // configured with -DLIRN_POLLER=uring (as completion), else readiness.
  // readiness: epoll (poll(2) on a build that takes poll). completion: io_uring, on a build
  // configured with -DLIRN_POLLER=uring; where the ring cannot be set up (a kernel without it,
  // io_uring_setup refused by seccomp or kernel.io_uring_disabled), the loop serves on epoll and
  // says why once on standard error. automatic: the same, for a loop that takes whichever it can
  // have.
  Mechanism poller = Mechanism::build_default;
};

class EventLoop;

// The loop, or the text saying why the listening socket could not be set up.
using EventLoopOrError = std::variant<std::unique_ptr<EventLoop>, std::string>;

class EventLoop {
 public:
  // Descriptors a process of one loop is fitted to unless its settings say
  // otherwise (listen(":9999")).
  static constexpr int kMaxDescriptors = 1024;
  // Descriptors a loop holds besides its connections: its poller's
  // (Poller::kDescriptors), its listening socket and a spare.
  static const int kOwnDescriptors;

  // Binds and listens, and sets up the connection table (which grows as
  // connections come). On failure nothing is left open and the text says
  // what failed, for example "bind failed: Address already in use".
  static EventLoopOrError create(const EventLoopSettings& settings);

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();  // closes the listening socket and every connection

  // The port the listening socket is bound to (the chosen one for port 0).
  int port() const;

  // Serves on the calling thread until stop() or the end of a drain;
  // without either, forever. Returns "" then. It returns early only when it
  // cannot go on (the readiness mechanism fails, or an exception escapes a
  // session): the listening socket and every connection are closed at once
  // and the text says why.
  std::string run();
  // Makes run() return soon, connections and all. Any thread may call it,
  // also the callback.
  void stop();
  // Stops serving gracefully. For drain_grace_ms the loop goes on
  // accepting and reading, and answers every request saying "Connection:
  // close" (a connection closes after its answer); then the listening
  // socket closes and idle connections close. Requests already received
  // are answered (the last one on each connection saying "Connection:
  // close"), answers finish writing, and run() returns once no connection
  // is left (during the grace too) or drain_timeout_secs have passed
  // (connections still busy then are closed). Any thread may call it, and
  // a signal handler: it only stores a flag and wakes the loop.
  void drain();

  // Bytes the loop's connection table holds now (slots and session storage).
  std::size_t table_bytes() const;

  // The loop's reading of the monotonic clock in milliseconds, taken once
  // after every wait: what code on the loop's thread may take for "now"
  // without reading a clock of its own. Valid as long as the loop; read
  // only on the loop's thread.
  const std::int64_t* clock_ms() const;

  // Where other threads post work to this loop, and where code on the
  // loop's thread starts timers (see loop_inbox.h). It outlives the loop
  // for whoever keeps a copy: posting then does nothing.
  const std::shared_ptr<LoopInbox>& inbox() const;

  // What the loop waits with: "io_uring", "epoll" or "poll".
  const char* mechanism() const;

  // Tests only: the `nth` loop created from now on (1: the next) finds its
  // first wait failed, as if the readiness mechanism had broken.
  static void fail_first_wait_for_testing(int nth);

 private:
  struct State;  // the loop's internals, defined with the loop's code
  explicit EventLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lirn::io
