// The io_uring backend of Poller, with epoll beside it: open() sets up a
// ring (Mechanism::completion or automatic) or epoll (readiness, or when
// the ring cannot be had: io_uring_setup refused by seccomp or
// kernel.io_uring_disabled, a kernel without it, or one that lacks an
// operation the loop needs).
//
// On the ring (see poller.h for the plan the loop follows):
//  - the listening socket is watched by an epoll instance the ring polls
//    (below), and the loop's acceptor takes the connections waiting with
//    accept4(): the same batches, and the same shedding with a spare
//    descriptor when the process is out of them, as on epoll. (A
//    multishot accept takes descriptors by the ring's own rules, past a
//    lowered RLIMIT_NOFILE, which leaves the loop no way to shed; and any
//    request of the ring's on the listening socket holds it open until the
//    ring is torn down, after the process has gone, so that for a moment
//    the port still takes connections nobody will answer.)
//  - every connection has one multishot receive into the loop's ring of
//    provided buffers. A completion's buffer is kept for the connection,
//    in order, until the loop has handed its bytes to the session
//    (kept()/consumed()); a connection that keeps kMaxKept buffers has its
//    receive cancelled, and submitted again once it has taken them, so a
//    client whose answers wait cannot take every buffer. A receive that
//    ends for want of buffers is submitted again once some are back;
//  - sends are submitted with MSG_DONTWAIT: each completes while the
//    submission goes in (-EAGAIN when the socket is full, and the loop
//    asks for writability with a one-shot poll), so the kernel never reads
//    a session's output after the submit, however the session changes it;
//  - descriptors an application watches, and the listening socket, are
//    watched by an epoll instance of their own, exactly as on the epoll
//    backend (level-triggered, and
//    what it refuses), and the ring has a one-shot poll on that instance,
//    submitted again after each look at it: while a watched descriptor
//    stays ready, it is reported every round;
//  - wake() writes to an eventfd that a multishot poll is kept submitted
//    on (a read of it would need a worker thread on kernels whose eventfd
//    cannot be read without blocking); the loop empties it when reported.
// Every submission's user_data is the Identity with the operation in bits
// 28-30 of the slot (connections and watches never number that high); a
// completion whose generation is not the connection's belongs to one
// closed since, and only its buffer is taken back.
#if defined(__linux__)

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "lirn/io/acceptor.h"
#include "lirn/io/epoll_mechanism.h"
#include "lirn/io/fd_watch.h"
#include "lirn/io/poller.h"
#include "lirn/io/socket_ops.h"

namespace lirn::io {

namespace {

enum Op : std::uint32_t {
  kRecv = 0,
  kSend = 1,
  kWritable = 2,  // a connection's one-shot POLLOUT
  kWatch = 3,     // the one-shot poll on the watches' epoll instance
  kWake = 5,
  kCancel = 6,  // cancellations: their completions say nothing the loop needs
};
constexpr std::uint32_t kOpShift = 28;
constexpr std::uint32_t kOpMask = std::uint32_t{7} << kOpShift;

std::uint64_t user_data(Op op, Identity id) {
  return Identity{.slot = (id.slot & ~kOpMask) | (std::uint32_t{op} << kOpShift),
                  .generation = id.generation}
      .packed();
}

// Ring sizes. Submissions per round are a few per connection reported;
// the completion queue is larger, as every connection's receive may
// complete in one round (the kernel keeps overflowing completions too).
constexpr unsigned kEntries = 1024;
constexpr unsigned kCompletions = 8192;
// Provided buffers: a receive takes at most one, so a request larger than
// one buffer arrives in several completions and the session assembles it.
// The size of a session's read (ConnectionSettings::max_read's default),
// which it answers in place. The ring has room for kBuffers, but starts
// with kFirstBuffers and takes more of the mapping only when receives run
// dry: a buffer never given out is never touched, so a loop holds memory
// for the receives it has had at once, not for the most it might.
constexpr unsigned kBuffers = 1024;  // a power of two
constexpr unsigned kFirstBuffers = 64;
constexpr unsigned kBufferSize = 8 * 1024;
constexpr int kBufferGroup = 0;
// Buffers a connection keeps before its receive is cancelled.
constexpr int kMaxKept = 4;
constexpr std::uint16_t kNoBuffer = 0xffff;

// Why the ring cannot serve, or "" when it can: the operations the loop
// submits (kernel 6.1 has them all).
std::string missing_operation() {
  io_uring_probe* probe = io_uring_get_probe();
  if (probe == nullptr) return "io_uring_get_probe failed";
  std::string missing;
  const std::array<std::pair<int, const char*>, 6> needed{{{IORING_OP_ACCEPT, "accept"},
                                                           {IORING_OP_RECV, "recv"},
                                                           {IORING_OP_SENDMSG, "sendmsg"},
                                                           {IORING_OP_POLL_ADD, "poll_add"},
                                                           {IORING_OP_ASYNC_CANCEL, "cancel"},
                                                           {IORING_OP_READ, "read"}}};
  for (const auto& [op, name] : needed) {
    if (!io_uring_opcode_supported(probe, op)) {
      missing = std::string("io_uring lacks the ") + name + " operation";
      break;
    }
  }
  io_uring_free_probe(probe);
  return missing;
}

}  // namespace

// The ring and what it keeps per connection.
struct UringMechanism {
  UringMechanism() = default;
  UringMechanism(const UringMechanism&) = delete;
  UringMechanism& operator=(const UringMechanism&) = delete;
  ~UringMechanism() {
    if (ring_open) {
      if (buffers_registered) io_uring_unregister_buf_ring(&ring, kBufferGroup);
      io_uring_queue_exit(&ring);
    }
    if (ring_memory != nullptr) ::munmap(ring_memory, ring_bytes);
    if (wake_fd >= 0) ::close(wake_fd);
    if (reserved_fd >= 0) ::close(reserved_fd);
  }

  struct Connection {
    int fd = -1;
    std::uint32_t generation = 0;
    bool receiving = false;   // the multishot receive is submitted
    bool cancelling = false;  // and a cancellation of it too
    bool sending = false;
    bool writable_asked = false;
    bool ended = false;              // the peer's end came after the kept bytes
    bool starved = false;            // on the list to receive again once buffers are back
    std::uint16_t head = kNoBuffer;  // kept buffers, oldest first
    std::uint16_t tail = kNoBuffer;
    std::uint32_t offset = 0;  // bytes of the head taken
    int kept = 0;
    // A gathered send's header and segments, which the kernel may read
    // until the send completes (it completes in the submission).
    msghdr message{};
    std::array<iovec, kMaxSendSegments> segments{};
  };

  // Sets the ring up; "" or why it cannot be.
  std::string open();
  // On the loop's thread, at its first wait: the ring itself.
  std::string start();
  io_uring_sqe* next_sqe();
  void prepare_receive(Connection& c, std::uint32_t slot);
  void prepare_wake_read();
  void prepare_watch();
  void give_back(std::uint16_t buffer);
  // Gives the ring `count` more buffers of the mapping (as many as are left).
  void add_buffers(unsigned count);
  void keep(Connection& c, std::uint16_t buffer, std::uint32_t length);
  Connection* connection(Identity id) {
    if ((id.slot & FdWatches::kSlotBit) != 0 || id.slot >= connections.size()) return nullptr;
    Connection& c = connections[id.slot];
    return c.fd >= 0 && c.generation == id.generation ? &c : nullptr;
  }
  int wait(Readiness* out, int timeout_ms);
  bool add(int fd, Identity id, Interest interest);
  bool modify(int fd, Identity id, Interest interest);
  void forget(int fd);

  io_uring ring{};
  bool ring_open = false;
  bool enabled = false;  // the ring is made (start())
  // The loop's thread, which made the ring: the only one that submits. A
  // loop destroyed on another thread leaves what is submitted to the
  // ring's teardown, which cancels it all.
  std::thread::id owner;
  bool on_owner() const { return enabled && std::this_thread::get_id() == owner; }
  unsigned flags = 0;  // what it was set up with
  bool buffers_registered = false;
  io_uring_buf_ring* buffer_ring = nullptr;
  void* ring_memory = nullptr;  // the buffer ring's entries and the buffers themselves
  std::size_t ring_bytes = 0;
  char* buffer_base = nullptr;
  std::array<std::uint16_t, kBuffers> next_kept{};  // links of the kept lists
  std::array<std::uint32_t, kBuffers> lengths{};    // bytes each kept buffer received
  std::vector<Connection> connections;
  std::vector<std::uint32_t> starved;
  // The descriptors the application watches, and whether the ring's poll
  // on them is submitted.
  EpollMechanism watched;
  bool watch_polled = false;
  int listen_fd = -1;
  int wake_fd = -1;
  int reserved_fd = -1;
  // Buffers given back since receives last ran dry: a starved receive is
  // submitted again only when some are.
  unsigned given_back = 0;
  unsigned buffers_added = 0;  // of the mapping's kBuffers, given to the ring
};

// Creates the ring with the first of the flag sets the kernel takes.
int create_ring(io_uring& ring, unsigned& flags_taken) {
  const unsigned base = IORING_SETUP_CQSIZE;
  const std::array<unsigned, 3> tries{
      base | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
      base | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN, base};
  int result = -EINVAL;
  for (const unsigned flags : tries) {
    io_uring_params params{};
    params.cq_entries = kCompletions;
    params.flags = flags;
    result = io_uring_queue_init_params(kEntries, &ring, &params);
    flags_taken = flags;
    if (result != -EINVAL) break;  // EINVAL: a kernel that does not know a flag
  }
  return result;
}

std::string UringMechanism::open() {
  // A trial ring, closed at once: whether the kernel and its policy let
  // this process have one, with the operations the loop needs. The ring
  // that serves is made by the loop's own thread at its first wait: the
  // thread that makes a ring is tied to it (its single issuer, and the
  // thread its completions notify), and a loop is often created on
  // another thread than the one it serves on.
  // The trial runs on a thread of its own, which ends with it: a thread
  // that has had a ring is sent work when the ring is torn down, which
  // interrupts its blocking calls (EINTR), and the caller's thread must
  // not be one.
  std::string why;
  std::thread trial_thread([&] {
    io_uring trial{};
    const int result = create_ring(trial, flags);
    if (result < 0) {
      why = failure_text("io_uring_setup", -result);
      return;
    }
    io_uring_queue_exit(&trial);
    why = missing_operation();
  });
  trial_thread.join();
  if (!why.empty()) return why;
  // The buffer ring and the buffers, page-aligned, in one mapping.
  const std::size_t entries_bytes = sizeof(io_uring_buf) * kBuffers;
  ring_bytes = entries_bytes + std::size_t{kBuffers} * kBufferSize;
  ring_memory =
      ::mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring_memory == MAP_FAILED) {
    ring_memory = nullptr;
    return failure_text("mmap of the receive buffers", errno);
  }
  buffer_ring = static_cast<io_uring_buf_ring*>(ring_memory);
  buffer_base = static_cast<char*>(ring_memory) + entries_bytes;
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return failure_text("eventfd", errno);
  // The ring's descriptor, held until the loop's thread makes the ring: a
  // process whose descriptors run short meanwhile still has it then.
  reserved_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserved_fd < 0) return failure_text("open /dev/null", errno);
  return "";
}

std::string UringMechanism::start() {
  ::close(reserved_fd);
  reserved_fd = -1;
  int result = create_ring(ring, flags);
  if (result < 0) return failure_text("io_uring_setup", -result);
  ring_open = true;
  owner = std::this_thread::get_id();
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(ring_memory);
  reg.ring_entries = kBuffers;
  reg.bgid = kBufferGroup;
  result = io_uring_register_buf_ring(&ring, &reg, 0);
  if (result < 0) return failure_text("io_uring_register_buf_ring", -result);
  buffers_registered = true;
  io_uring_buf_ring_init(buffer_ring);
  add_buffers(kFirstBuffers);
  enabled = true;
  prepare_wake_read();
  prepare_watch();
  return "";
}

io_uring_sqe* UringMechanism::next_sqe() {
  // Before the ring is made, what is asked is remembered instead (the
  // accept, the watches' poll) and submitted once it is.
  if (!on_owner()) return nullptr;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) {
    io_uring_submit(&ring);  // full: what is there goes in now
    sqe = io_uring_get_sqe(&ring);
  }
  return sqe;
}

void UringMechanism::prepare_receive(Connection& c, std::uint32_t slot) {
  io_uring_sqe* sqe = next_sqe();
  if (sqe == nullptr) return;
  io_uring_prep_recv_multishot(sqe, c.fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  io_uring_sqe_set_data64(sqe,
                          user_data(kRecv, Identity{.slot = slot, .generation = c.generation}));
  c.receiving = true;
  c.cancelling = false;
}

void UringMechanism::prepare_wake_read() {
  io_uring_sqe* sqe = next_sqe();
  if (sqe == nullptr) return;
  io_uring_prep_poll_multishot(sqe, wake_fd, POLLIN);
  io_uring_sqe_set_data64(sqe, user_data(kWake, Identity{}));
}

void UringMechanism::prepare_watch() {
  if (watched.poll_fd < 0) return;  // nothing watched yet
  io_uring_sqe* sqe = next_sqe();
  if (sqe == nullptr) return;
  io_uring_prep_poll_add(sqe, watched.poll_fd, POLLIN);
  io_uring_sqe_set_data64(sqe, user_data(kWatch, Identity{}));
  watch_polled = true;
}

void UringMechanism::add_buffers(unsigned count) {
  count = std::min(count, kBuffers - buffers_added);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned id = buffers_added + i;
    io_uring_buf_ring_add(buffer_ring, buffer_base + std::size_t{id} * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBuffers),
                          static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buffer_ring, static_cast<int>(count));
  buffers_added += count;
  given_back += count;
}

void UringMechanism::give_back(std::uint16_t buffer) {
  io_uring_buf_ring_add(buffer_ring, buffer_base + std::size_t{buffer} * kBufferSize, kBufferSize,
                        buffer, io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(buffer_ring, 1);
  ++given_back;
}

void UringMechanism::keep(Connection& c, std::uint16_t buffer, std::uint32_t length) {
  next_kept[buffer] = kNoBuffer;
  lengths[buffer] = length;
  if (c.tail == kNoBuffer) {
    c.head = buffer;
    c.offset = 0;
  } else {
    next_kept[c.tail] = buffer;
  }
  c.tail = buffer;
  ++c.kept;
}

int UringMechanism::wait(Readiness* out, int timeout_ms) {
  if (!enabled) {
    if (const std::string why = start(); !why.empty()) {
      errno = EIO;  // the trial ring was had, this one not: said as a failed wait
      return -1;
    }
  }
  // Receives that ran out of buffers go again once some are back.
  if (!starved.empty() && given_back > 0) {
    given_back = 0;
    for (const std::uint32_t slot : starved) {
      Connection& c = connections[slot];
      if (c.starved && c.fd >= 0 && !c.receiving && !c.ended && c.kept < kMaxKept) {
        prepare_receive(c, slot);
      }
      c.starved = false;
    }
    starved.clear();
  }
  io_uring_cqe* first = nullptr;
  int result = 0;
  if (timeout_ms == 0) {
    // Also runs the completions the kernel deferred to this thread.
    result = io_uring_submit_and_get_events(&ring);
  } else {
    __kernel_timespec ts{.tv_sec = timeout_ms / 1000, .tv_nsec = (timeout_ms % 1000) * 1000000LL};
    result =
        io_uring_submit_and_wait_timeout(&ring, &first, 1, timeout_ms < 0 ? nullptr : &ts, nullptr);
  }
  if (result < 0 && result != -ETIME && result != -EINTR && result != -EAGAIN && result != -EBUSY) {
    errno = -result;
    return -1;
  }
  int filled = 0;
  unsigned seen = 0;
  unsigned head = 0;
  io_uring_cqe* cqe = nullptr;
  io_uring_for_each_cqe(&ring, head, cqe) {
    if (filled == Poller::kMaxEvents) break;
    ++seen;
    const Identity tagged = Identity::unpacked(cqe->user_data);
    const auto op = static_cast<Op>((tagged.slot & kOpMask) >> kOpShift);
    const Identity id{.slot = tagged.slot & ~kOpMask, .generation = tagged.generation};
    const int res = cqe->res;
    const bool more = (cqe->flags & IORING_CQE_F_MORE) != 0;
    switch (op) {
      case kCancel: break;
      case kWake: {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
        if (!more) prepare_wake_read();
        break;
      }
      case kRecv: {
        const bool has_buffer = (cqe->flags & IORING_CQE_F_BUFFER) != 0;
        const auto buffer = static_cast<std::uint16_t>(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
        Connection* c = connection(id);
        if (c == nullptr) {
          if (has_buffer) give_back(buffer);  // for a connection closed since
          break;
        }
        if (!more) {
          c->receiving = false;
          c->cancelling = false;
        }
        if (res > 0 && has_buffer) {
          keep(*c, buffer, static_cast<std::uint32_t>(res));
          if (c->kept >= kMaxKept && c->receiving && !c->cancelling) {
            // Enough kept: the kernel's window holds the rest back.
            if (io_uring_sqe* sqe = next_sqe()) {
              io_uring_prep_cancel64(sqe, user_data(kRecv, id), 0);
              io_uring_sqe_set_data64(sqe, user_data(kCancel, id));
              c->cancelling = true;
            }
          }
          Readiness& r = out[filled++];
          r = Readiness{.id = id, .readable = true};
        } else if (res == 0) {
          c->ended = true;
          Readiness& r = out[filled++];
          r = Readiness{.id = id, .readable = true, .peer_closed = true};
        } else if (res == -ENOBUFS) {
          if (has_buffer) give_back(buffer);
          c->starved = true;
          starved.push_back(id.slot);
          // The ring ran dry: it takes more of the mapping, while there is more.
          add_buffers(kFirstBuffers);
        } else if (res == -ECANCELED) {
          if (has_buffer) give_back(buffer);
        } else if (res < 0) {
          if (has_buffer) give_back(buffer);
          Readiness& r = out[filled++];
          r = Readiness{.id = id, .failed = true};
        }
        // Ended by the kernel, or cancelled while it had room again:
        // receive on, unless the end came, an error, or buffers ran dry.
        if (!c->receiving && !c->ended && c->kept < kMaxKept && (res >= 0 || res == -ECANCELED)) {
          prepare_receive(*c, id.slot);
        }
        break;
      }
      case kSend: {
        Connection* c = connection(id);
        if (c == nullptr) break;
        c->sending = false;
        Readiness& r = out[filled++];
        r = Readiness{.id = id, .writable = true};
        r.sent = true;
        r.result = res;
        break;
      }
      case kWritable: {
        Connection* c = connection(id);
        if (c == nullptr || res == -ECANCELED) break;
        c->writable_asked = false;
        Readiness& r = out[filled++];
        r = Readiness{.id = id, .writable = true, .failed = res < 0 || (res & POLLERR) != 0};
        break;
      }
      case kWatch: {
        watch_polled = false;
        // Level-triggered: epoll reports every watched descriptor still
        // ready, and the poll submitted again after this completes at once
        // while one is.
        const int n = watched.wait(out + filled, 0, Poller::kMaxEvents - filled);
        if (n > 0) filled += n;
        prepare_watch();
        break;
      }
    }
  }
  io_uring_cq_advance(&ring, seen);
  return filled;
}

bool UringMechanism::add(int fd, Identity id, Interest interest) {
  if (id == Acceptor::kId) listen_fd = fd;
  if (id == Acceptor::kId || (id.slot & FdWatches::kSlotBit) != 0) {
    // The epoll instance is made with the first descriptor it watches.
    std::string error;
    if (watched.poll_fd < 0 && !watched.open(error, false)) return false;
    if (!watched.add(fd, id, interest)) return false;
    if (!watch_polled) prepare_watch();  // nothing before the ring is made: start() does
    return true;
  }
  if (id.slot >= connections.size()) connections.resize(std::size_t{id.slot} + 64);
  Connection& c = connections[id.slot];
  c = Connection{};
  c.fd = fd;
  c.generation = id.generation;
  prepare_receive(c, id.slot);
  return true;
}

bool UringMechanism::modify(int fd, Identity id, Interest interest) {
  if (id == Acceptor::kId || (id.slot & FdWatches::kSlotBit) != 0) {
    if (watched.poll_fd < 0) {
      errno = ENOENT;  // as epoll says of a descriptor it does not watch
      return false;
    }
    return watched.modify(fd, id, interest);
  }
  // A connection receives whatever the loop wants from it: sends are
  // submitted when output waits, and the kept buffers hold back bytes
  // the session does not take yet.
  return true;
}

void UringMechanism::forget(int fd) {
  if (fd != listen_fd) return;
  // epoll forgets it as it closes; nothing of the ring's holds it open.
  listen_fd = -1;
}

// --- Poller ---

struct Poller::Backend {
  EpollMechanism epoll;
  std::unique_ptr<UringMechanism> uring;
};

const char* const Poller::kControlCall = "epoll_ctl";
const char* const Poller::kReadinessName = "epoll";
const int Poller::kDescriptors = 3;

Poller::Poller() : backend_(std::make_unique<Backend>()) {}
Poller::~Poller() = default;

bool Poller::open(std::string& error, Mechanism mechanism) {
  Backend& b = *backend_;
  if (mechanism != Mechanism::readiness) {
    auto uring = std::make_unique<UringMechanism>();
    std::string why = uring->open();
    if (why.empty()) {
      b.uring = std::move(uring);
      completes_ = true;
      return true;
    }
    fallback_reason_ = std::move(why);
  }
  return b.epoll.open(error);
}

bool Poller::add(int fd, Identity id, Interest interest) {
  return backend_->uring ? backend_->uring->add(fd, id, interest)
                         : backend_->epoll.add(fd, id, interest);
}

bool Poller::modify(int fd, Identity id, Interest interest) {
  return backend_->uring ? backend_->uring->modify(fd, id, interest)
                         : backend_->epoll.modify(fd, id, interest);
}

// epoll forgets a closed descriptor by itself; the ring's accept on the
// listening socket is cancelled.
void Poller::remove(int fd) {
  if (backend_->uring) backend_->uring->forget(fd);
}

void Poller::forget(int fd) {
  if (backend_->uring) {
    if (backend_->uring->watched.poll_fd >= 0) backend_->uring->watched.forget(fd);
  } else {
    backend_->epoll.forget(fd);
  }
}

void Poller::forget_closed(int, Identity) {}

int Poller::wait(Readiness* out, int timeout_ms) {
  return backend_->uring ? backend_->uring->wait(out, timeout_ms)
                         : backend_->epoll.wait(out, timeout_ms);
}

void Poller::wake() {
  const std::uint64_t one = 1;
  const int fd = backend_->uring ? backend_->uring->wake_fd : backend_->epoll.wake_fd;
  [[maybe_unused]] const ssize_t r = ::write(fd, &one, sizeof one);
}

void Poller::close_connection(int fd, Identity id) {
  if (!backend_->uring) return;
  UringMechanism& u = *backend_->uring;
  UringMechanism::Connection* c = u.connection(id);
  if (c == nullptr) return;
  if (c->receiving || c->writable_asked || c->sending) {
    // Cancelled in the submission (the ring's own thread does the work it
    // defers), so nothing of the connection's is touched after this.
    if (io_uring_sqe* sqe = u.next_sqe()) {
      io_uring_prep_cancel_fd(sqe, fd, IORING_ASYNC_CANCEL_ALL);
      io_uring_sqe_set_data64(sqe, user_data(kCancel, id));
    }
    if (u.on_owner()) io_uring_submit_and_get_events(&u.ring);
  }
  for (std::uint16_t b = c->head; b != kNoBuffer;) {
    const std::uint16_t next = u.next_kept[b];
    u.give_back(b);
    b = next;
  }
  *c = UringMechanism::Connection{};
}

std::span<char> Poller::kept(Identity id) const {
  UringMechanism& u = *backend_->uring;
  const UringMechanism::Connection* c = u.connection(id);
  if (c == nullptr || c->head == kNoBuffer) return {};
  return {u.buffer_base + std::size_t{c->head} * kBufferSize + c->offset,
          u.lengths[c->head] - c->offset};
}

bool Poller::input_pending(Identity id) const {
  const UringMechanism::Connection* c = backend_->uring->connection(id);
  return c != nullptr && (c->head != kNoBuffer || c->ended);
}

bool Poller::input_ended(Identity id) const {
  const UringMechanism::Connection* c = backend_->uring->connection(id);
  return c != nullptr && c->head == kNoBuffer && c->ended;
}

void Poller::consumed(Identity id, std::size_t n) {
  UringMechanism& u = *backend_->uring;
  UringMechanism::Connection* c = u.connection(id);
  if (c == nullptr) return;
  while (n > 0 && c->head != kNoBuffer) {
    const std::uint32_t left = u.lengths[c->head] - c->offset;
    if (n < left) {
      c->offset += static_cast<std::uint32_t>(n);
      return;
    }
    n -= left;
    const std::uint16_t done = c->head;
    c->head = u.next_kept[done];
    if (c->head == kNoBuffer) c->tail = kNoBuffer;
    c->offset = 0;
    --c->kept;
    u.give_back(done);
  }
  // Taken enough of what was held back: receive again.
  if (!c->receiving && !c->ended && c->kept < kMaxKept) u.prepare_receive(*c, id.slot);
}

bool Poller::send(int fd, Identity id, std::span<const iovec> segments) {
  UringMechanism& u = *backend_->uring;
  UringMechanism::Connection* c = u.connection(id);
  if (c == nullptr || c->sending) return false;
  io_uring_sqe* sqe = u.next_sqe();
  if (sqe == nullptr) return false;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  if (segments.size() == 1) {
    io_uring_prep_send(sqe, fd, segments[0].iov_base, segments[0].iov_len, flags);
  } else {
    const std::size_t count = std::min(segments.size(), c->segments.size());
    std::copy_n(segments.begin(), count, c->segments.begin());
    c->message = msghdr{};
    c->message.msg_iov = c->segments.data();
    c->message.msg_iovlen = count;
    io_uring_prep_sendmsg(sqe, fd, &c->message, flags);
  }
  io_uring_sqe_set_data64(sqe, user_data(kSend, id));
  c->sending = true;
  return true;
}

bool Poller::sending(Identity id) const {
  const UringMechanism::Connection* c = backend_->uring->connection(id);
  return c != nullptr && c->sending;
}

void Poller::want_writable(int fd, Identity id) {
  UringMechanism& u = *backend_->uring;
  UringMechanism::Connection* c = u.connection(id);
  if (c == nullptr || c->writable_asked) return;
  io_uring_sqe* sqe = u.next_sqe();
  if (sqe == nullptr) return;
  io_uring_prep_poll_add(sqe, fd, POLLOUT);
  io_uring_sqe_set_data64(sqe, user_data(kWritable, id));
  c->writable_asked = true;
}

void Poller::submit() {
  if (backend_->uring && backend_->uring->on_owner()) io_uring_submit(&backend_->uring->ring);
}

}  // namespace lirn::io

#endif  // __linux__
