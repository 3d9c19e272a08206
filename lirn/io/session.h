#pragma once
// What the event loop drives a connection through, whatever it speaks: the
// loop owns the socket, the session owns the protocol. The loop hands the
// session the bytes it received, tells it what of its output was sent, and
// asks what the session wants next: more bytes, to send, or to close. It
// knows nothing of requests beyond what its deadlines need.
//
// Bytes come in one of two forms, and a session takes both:
//  - readiness (epoll, poll(2)): the loop reads straight into read_space()
//    and reports the count with received(n);
//  - completion (io_uring): the backend owns the buffer the kernel filled
//    and hands it over with received(bytes); the session works on the bytes
//    where they are and copies only what it must keep beyond the call.
// Fed the same stream, either way, a session writes the same bytes.
//
// A session is constructed in place, in storage the loop keeps per slot, by
// the SessionFactory of the loop's settings; the loop destroys it when the
// connection ends (the peer went, an error, a time-out, or it asked to
// close and its output went), so its destructor is its last word. Whoever
// builds the factory owns everything protocol-wide (callbacks, parse
// records, memory pools), and it must outlive the loop.

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lirn/io/poller.h"

namespace lirn::io {

class LoopInbox;

// What a session asks of its socket next.
enum class SessionWants : std::uint8_t {
  read,   // nothing to send: read when bytes come
  write,  // output waits (output_segments()); reading stops meanwhile
  close,  // it has ended and all its output went: shut the socket down
};

struct SessionStatus {
  SessionWants wants = SessionWants::read;
  // Nothing held and nothing pending: closing now loses nothing (to make
  // room for a newcomer, or when the server drains).
  bool idle = false;
  // 0 when no request is arriving; otherwise a number that stays the same
  // while one request arrives and changes for the next, so the loop's
  // whole-request deadline is armed once per request.
  std::size_t receiving = 0;
  // A complete request waits for memory the loop's answers share: the loop
  // offers it a read again now and then (an empty read is enough), and may
  // close stalled readers to make room first.
  bool held_back = false;
};

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  virtual ~Session() = default;

  // --- input, readiness form ---
  // Where the next received bytes go; empty while the session takes none.
  virtual std::span<char> read_space() = 0;
  // `n` bytes were written at the start of read_space(); 0 when the read
  // found nothing (memory lent for it may go back).
  virtual void received(std::size_t n) = 0;

  // --- input, completion form ---
  // Bytes received into a buffer the caller owns, which it takes back when
  // this returns; the session may change them in place. Returns how many it
  // took, as repeated reads into read_space() would have: fewer than all
  // while it takes no input (its output waits, or it is closing), and the
  // caller offers the rest again once it wants to read.
  virtual std::size_t received(std::span<char> bytes) = 0;

  // --- output ---
  // What has to go to the socket next, as segments in order: as many as fit
  // into `into` are filled in, and the part filled is returned (empty when
  // nothing waits).
  virtual std::span<const iovec> output_segments(std::span<iovec> into) const = 0;
  // `n` bytes of that output went, from the first segment on.
  virtual void written(std::size_t n) = 0;
  // When output_segments() is empty but output waits: a range of an open
  // file that goes next, for sendfile(2) (written() counts its bytes as
  // any others). Length 0: none. The descriptor stays the session's.
  struct FileOutput {
    int fd = -1;
    std::uint64_t offset = 0;
    std::size_t length = 0;
  };
  virtual FileOutput output_file() const { return {}; }
  // Whether a file range follows the segments output_segments() gives:
  // they may then go with more said to follow (see send_before_file()).
  virtual bool output_file_follows() const { return false; }

  // --- state and time ---
  virtual SessionStatus status() const = 0;
  // The request being received did not arrive whole in time.
  virtual void time_out() = 0;
  // The server stops: finish what has arrived, then close.
  virtual void begin_drain() = 0;
  // True while the session holds memory beyond its own object.
  virtual bool holds_memory() const = 0;
  // Bytes of its waiting output that count against what the loop's
  // sessions may hold together (beyond the session's own allowance); 0
  // when it holds none such. When requests wait because that total is
  // spent, the loop may close the sessions holding part of it whose peers
  // have stalled longest (EventLoopSettings::close_stalled_after_ms).
  virtual std::size_t shared_output_bytes() const { return 0; }

  // --- taking over ---
  // Asked once status() says close: a session that takes the connection
  // over from here on (an upgrade, RFC 9110 §7.8, to WebSocket), made with
  // new and given the bytes that came after the upgrading request; the
  // loop serves it instead and deletes it when the connection ends. Null:
  // the connection closes.
  virtual Session* successor() { return nullptr; }
  // True for a session that keeps its connection through idle spells,
  // hearing of each by time_out() (one that took a connection over, or
  // one that carries such a session: TLS around a WebSocket). The loop
  // asks this only when a connection has been idle its whole time-out.
  virtual bool hears_idle_spells() const { return false; }
  // True for a session that takes over a connection (asked once, when it
  // does) and wants its reads reported level-triggered: for as long as
  // bytes wait, not once per arrival. Readiness backends only.
  virtual bool reads_level() const { return false; }
};

// What the loop tells a factory of a new connection.
struct SessionStart {
  std::string_view peer_address;  // as text, for example "127.0.0.1"
  // Set (from any thread, or a signal handler) once the loop drains: the
  // session may look at it before the loop gets to begin_drain().
  const std::atomic<bool>* drain_requested = nullptr;
  // The connection as the loop knows it, and the loop's inbox (which lives
  // as long as the loop): a session whose answer is made later posts it
  // there and asks the loop to look at it again (LoopInbox::resume()).
  Identity identity{};
  const std::shared_ptr<LoopInbox>* inbox = nullptr;
  // The connection's socket, for a session that sets options on it (kernel
  // TLS hands its keys to the socket); the loop alone reads and writes it.
  int fd = -1;
};

// Makes the sessions of one loop's connections.
class SessionFactory {
 public:
  SessionFactory() = default;
  SessionFactory(const SessionFactory&) = delete;
  SessionFactory& operator=(const SessionFactory&) = delete;
  virtual ~SessionFactory() = default;

  // Why the factory cannot serve (its settings), or null.
  virtual const char* invalid_setting() const { return nullptr; }
  // Size and alignment of the storage open() constructs a session in.
  virtual std::size_t session_size() const = 0;
  virtual std::size_t session_align() const = 0;
  // Constructs the session of a new connection at `place`; never fails.
  virtual Session* open(void* place, const SessionStart& start) = 0;
  // Called every few seconds: memory no session has needed for a while
  // may go back to the system.
  virtual void trim() {}
};

}  // namespace lirn::io
