#pragma once
// Readiness notification behind one small interface, so the event loop does
// not depend on the operating system's mechanism. It has three backends:
// poller_epoll.cpp (Linux, the default there), poller_poll.cpp (any POSIX
// system) and poller_uring.cpp (Linux io_uring, which also holds epoll and
// chooses between them when the loop opens it); a kqueue backend would be
// one more file implementing this class. The build takes one of them
// (LIRN_POLLER).
//
// Readiness is level-triggered (a descriptor is reported for as long as it
// is ready and its interest asks for it), except for `read_edges`: that one
// reports a descriptor once when new bytes arrive, and not again for bytes
// a read left behind, so its owner must go on reading by itself after a
// read that filled its buffer, or when the peer has closed (the end of the
// stream is never reported as a second arrival). It spares the readiness machinery a second
// look at every descriptor reported, which is most of them on a busy server.
// A backend without edges (poll) reports `read_edges` level-triggered: more
// reports than the owner needs (it may have read the bytes already by the
// time it looks), so a read that finds nothing yet (EAGAIN) is no end.
//
// The seam between policy and backend. Everything the loop decides lives in
// event_loop.cpp and is the same whatever the backend: the connection
// table, deadlines, making room (longest idle first), draining, lingering
// after a closing answer, reading again after a read that filled its
// buffer. A backend only waits and reports, each report naming its
// connection by Identity. Readiness backends (these two) report "readable",
// "writable" and "hung up"; the loop then makes the calls itself, reading
// straight into Session::read_space() and sending Session::output_segments()
// (one send, or one gathered sendmsg when there are several).
//
// A completion backend (io_uring) plugs into the same loop by reporting what
// has already happened instead of what may be done:
//  - accepting: the listening socket is watched by an epoll instance the
//    ring polls, and the loop's acceptor takes the connections with
//    accept4() as on readiness (a multishot accept would take descriptors
//    past a lowered RLIMIT_NOFILE, where the acceptor sheds newcomers with
//    its spare descriptor). A report with `accepted` set carries a
//    descriptor a completion backend accepted itself.
//  - receiving: one multishot receive per connection into a ring of
//    provided buffers (IORING_OP_RECV with IOSQE_BUFFER_SELECT). A
//    completion carries the buffer's id and length; the loop hands the bytes
//    to Session::received(bytes), which answers them in place and copies
//    only what it must keep, and the buffer goes back to the ring at once.
//    Bytes the session did not take (its output waits) stay with the
//    connection, buffer and all, until it wants to read again (kept(),
//    consumed()); a connection that keeps a few buffers has its multishot
//    receive cancelled, and submitted again once it has taken them: that
//    is the backpressure that "reading stops while answers wait" gives
//    here. A completion with 0 bytes is the peer's end, kept in order
//    after the bytes; one without IORING_CQE_F_MORE (the ring ran out of
//    buffers, or an error) ends the multishot receive: re-arm it once
//    buffers are back, or close on a real error.
//  - sending: the loop's flush() lists the connection, and once the
//    round's reports are handled every listed output_segments() (a sendmsg
//    for several) is submitted, in one io_uring_submit, at most one send
//    per connection. A send is submitted with MSG_DONTWAIT, so it completes
//    in the submission (-EAGAIN when the socket is full: the loop then
//    waits for writability), and the kernel never reads a session's output
//    after the submit, however the session appends to it. A send's
//    completion carries the count for Session::written(); a short one is
//    submitted again for the rest. A file range goes with sendfile() from
//    the loop's thread, as on readiness.
//  - Identity: each submission's user_data is Identity::packed(); a
//    completion whose generation is not the slot's belongs to a connection
//    closed since (its buffer still goes back to the ring). A connection is
//    closed only after its submissions are cancelled or completed.
//  - wake(): a write to an eventfd that a multishot poll is kept
//    submitted on.
// Deadlines do not move to the backend: the wait's time-out is the loop's
// next timer, as with epoll.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace lirn::io {

// read_write: both, level-triggered (a descriptor an application watches
// through lirn::Loop::watch(); connections never want both at once).
enum class Interest : std::uint8_t {
  none = 0,
  read = 1,
  write = 2,
  read_edges = 3,
  read_write = 4
};

// Whom a report is for, as its owner named it when it added the descriptor:
// a slot of the owner's and the generation of the slot's occupant. Never a
// bare descriptor number: a connection closed while its reports wait in a
// batch, whose number a newcomer took at once, has a report that carries
// the old generation, and its owner drops it.
struct Identity {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
  std::uint64_t packed() const { return std::uint64_t{generation} << 32 | slot; }
  static Identity unpacked(std::uint64_t bits) {
    return Identity{static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  }
};

struct Readiness {
  Identity id;
  bool readable = false;
  bool writable = false;
  bool failed = false;  // error or hang-up: the connection cannot continue
  // The peer will send nothing more (reported with `read_edges` only, and
  // only by backends that can tell): after the bytes still to be read, a read
  // finds the end.
  bool peer_closed = false;
  // Completion backends only (Poller::completes()). For the listening
  // socket: the descriptor of a connection accepted (-1: none). For a
  // connection: `sent` when a send submitted with Poller::send() has
  // completed, `result` its byte count or -errno.
  int accepted = -1;
  bool sent = false;
  int result = 0;
};

// What a loop asks Poller::open() to set up.
enum class Mechanism : std::uint8_t {
  // The build's own: completion on a -DLIRN_POLLER=uring build, else readiness.
  build_default,
  readiness,   // epoll (poll(2) on a build that takes poll)
  completion,  // io_uring, else readiness with a line saying why
  automatic,   // io_uring where it can be set up, else readiness
};

class Poller {
 public:
  static constexpr int kMaxEvents = 256;  // reported per wait()
  // The name error texts give what add() and modify() do: the system call
  // they make ("epoll_ctl"), or what they change ("poll set").
  static const char* const kControlCall;
  // Descriptors the poller holds: its wait and its wake-up (epoll,
  // poll(2)); the ring, its wake-up and the epoll instance it polls for
  // the listening socket and watches (io_uring).
  static const int kDescriptors;
  // The readiness mechanism's name, as lines and tests give it ("epoll", "poll").
  static const char* const kReadinessName;
  // Why a build without the io_uring backend serves on readiness when a
  // loop asks for io_uring.
  static constexpr const char* kNoRing =
      "this build has no io_uring backend: configure with -DLIRN_POLLER=uring";

  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Sets the poller up with `mechanism`; on failure returns false and sets
  // `error`. A completion mechanism that cannot be had is no failure: the
  // poller sets up readiness instead and fallback_reason() says why.
  bool open(std::string& error, Mechanism mechanism = Mechanism::readiness);
  // After open(): why io_uring was asked for and not set up ("" when it
  // was, or was not asked for).
  const std::string& fallback_reason() const { return fallback_reason_; }
  // True when open() set up a completion mechanism: the loop then sends
  // with send(), takes received bytes from kept(), and gets accepted
  // descriptors in reports, instead of making those calls itself.
  bool completes() const { return completes_; }
  // Starts watching `fd`, reported as `id`; false (errno set) if it is
  // watched already or cannot be.
  bool add(int fd, Identity id, Interest interest);
  // Changes what a watched `fd` is watched for (still reported as `id`);
  // false (errno set) on failure.
  bool modify(int fd, Identity id, Interest interest);
  // Forgets `fd`, which its owner is about to close: call it before closing
  // a watched descriptor. epoll forgets a closed descriptor by itself, so
  // there this does nothing; poll would go on looking at the number, and at
  // the next descriptor given it.
  void remove(int fd);
  // Stops watching `fd`, which stays open: epoll too is told (a descriptor
  // the application owns and may watch again later, or keep open). Nothing
  // for a descriptor that is not watched.
  void forget(int fd);
  // `fd` was closed while watched as `id`, and its number may name another
  // descriptor now: forgets what is left of the old one, and leaves
  // whatever watches the number now alone. epoll forgot it at the close;
  // poll still holds the number until it reports it closed, and drops it
  // here only if it is still reported as `id`.
  void forget_closed(int fd, Identity id);
  // Waits at most `timeout_ms` for readiness and fills `out` (kMaxEvents
  // entries). Returns the number filled, 0 on time-out or wake(), -1 on failure.
  int wait(Readiness* out, int timeout_ms);
  // Makes a wait() in progress, or the next one, return. Any thread may call it.
  void wake();

  // The connection `fd` (`id`) is about to be closed. Readiness: remove().
  // Completion: its submissions are cancelled first (the kernel no longer
  // touches its memory once this returns) and bytes kept for it go back.
  void close_connection(int fd, Identity id);

  // --- completion backends only (completes()) ---
  // Bytes received for connection `id` and not yet taken, in order: the
  // first run of them (empty when none waits).
  std::span<char> kept(Identity id) const;
  // Bytes kept, or the peer's end, wait for connection `id`.
  bool input_pending(Identity id) const;
  // The peer's end has come for connection `id` after the bytes kept.
  bool input_ended(Identity id) const;
  // `n` bytes of kept(id) were taken; a buffer all taken goes back.
  void consumed(Identity id, std::size_t n);
  // Submits `segments` to be sent on `fd` without waiting for room (a full
  // socket completes it with -EAGAIN): the kernel reads the bytes when the
  // submission goes in, so they need stay only until the next wait() or
  // submit(). False when nothing could be submitted.
  bool send(int fd, Identity id, std::span<const iovec> segments);
  // A send of `id` is submitted and has not completed.
  bool sending(Identity id) const;
  // Reports `fd` writable once it is (one report).
  void want_writable(int fd, Identity id);
  // Hands what has been prepared to the kernel now, not at the next wait().
  void submit();

 private:
  bool completes_ = false;
  std::string fallback_reason_;
  struct Backend;  // the mechanism's own state, defined with its code
  std::unique_ptr<Backend> backend_;
};

}  // namespace lirn::io
