/* The floor on io_uring: the same least responder as bench/floor_server.c
 * (each request head found by its blank line and answered with the bytes
 * fixture_server sends for GET /api/health, a Content-Length body dropped
 * unread, nothing parsed or routed), driven by one io_uring instead of
 * epoll, so that what an io_uring event loop can gain over epoll is known
 * before lirn has one.
 *
 * Usage: floor_uring PORT   (listens on 127.0.0.1 only)
 *
 * One ring, taken with SINGLE_ISSUER and DEFER_TASKRUN where the kernel
 * has them (completions are then made only when this thread enters the
 * kernel, which it does once a round anyway). The listening socket has one
 * multishot accept, each connection one multishot recv that takes its
 * buffers from a ring of provided buffers, so no read is ever asked for
 * again while the connection lives. Each round handles every completion
 * there is, then hands all the sends it made to the kernel in the same
 * io_uring_enter that waits for the next completions: one system call a
 * round, however many connections had requests in it. All answers for the
 * heads of one receive go out in one send; a connection has at most one
 * send in flight, answers found meanwhile wait for it, so they never
 * reorder. Every answer is the same bytes, so sends are cut from one
 * static run of answers and no connection copies an answer.
 *
 * Unlike the epoll floor, a connection goes on receiving while its answers
 * wait to be sent (multishot recv is not paused); only wrk talks to the
 * floor, and it reads what it asked for. */
#define _GNU_SOURCE
#include <errno.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
    "Keep-Alive: timeout=30, max=10000\r\nContent-Length: 2\r\n\r\nOK";
enum {
  kAnswerLen = sizeof kAnswer - 1,
  kHeadCap = 16384,   /* the longest head a connection keeps across receives */
  kBufSize = 4096,    /* one provided buffer: what one receive completion carries */
  kBufCount = 1024,   /* provided buffers; a power of two, as the ring needs */
  kBufGroup = 0,      /* the ring's buffer group id */
  kSendAnswers = 1024 /* answers in one send at most: a 4 KiB receive holds no more heads */
};
enum { kRingEntries = 4096, kCqEntries = 16384 };
enum { kTagAccept = 0, kTagRecv = 1, kTagSend = 2, kTagMask = 3 };

/* kSendAnswers answers and one more, back to back: a send that starts
 * inside an answer (after a short send) still has its whole length. */
static char answers[(kSendAnswers + 1) * kAnswerLen];

struct conn {
  int fd;
  unsigned char recv_armed; /* the multishot recv is still producing */
  unsigned char sending;    /* a send is in flight */
  unsigned char closing;    /* shut down: freed once nothing is in flight */
  size_t len;               /* bytes of an unfinished head kept from earlier receives */
  size_t skip;              /* body bytes still to come, dropped as they arrive */
  size_t owed;              /* answer bytes not yet handed to a send */
  size_t in_flight;         /* bytes of the send in flight */
  size_t phase;             /* bytes sent so far, modulo kAnswerLen: where the next send starts */
  char head[kHeadCap];
};

static struct io_uring ring;
static struct io_uring_buf_ring *buf_ring;
static char *buf_base;
static int buf_mask, returned; /* buffers given back this round, made visible at its end */
static int listen_fd;

static struct io_uring_sqe *next_sqe(void) {
  struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
  if (!sqe) { /* the submission queue is full: hand it over now */
    io_uring_submit(&ring);
    sqe = io_uring_get_sqe(&ring);
  }
  if (!sqe) {
    fprintf(stderr, "floor_uring: the submission queue stays full; the kernel takes no entries\n");
    exit(1);
  }
  return sqe;
}

static void arm_accept(void) {
  struct io_uring_sqe *sqe = next_sqe();
  io_uring_prep_multishot_accept(sqe, listen_fd, NULL, NULL, 0);
  io_uring_sqe_set_data64(sqe, kTagAccept);
}

static void arm_recv(struct conn *c) {
  struct io_uring_sqe *sqe = next_sqe();
  io_uring_prep_recv_multishot(sqe, c->fd, NULL, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufGroup;
  io_uring_sqe_set_data64(sqe, (uint64_t)(uintptr_t)c | kTagRecv);
  c->recv_armed = 1;
}

static void start_send(struct conn *c) {
  size_t len =
      c->owed < (size_t)kSendAnswers * kAnswerLen ? c->owed : (size_t)kSendAnswers * kAnswerLen;
  struct io_uring_sqe *sqe = next_sqe();
  io_uring_prep_send(sqe, c->fd, answers + c->phase, len, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, (uint64_t)(uintptr_t)c | kTagSend);
  c->sending = 1;
  c->in_flight = len;
  c->owed -= len;
}

static void finish_if_idle(struct conn *c) {
  if (c->closing && !c->recv_armed && !c->sending) {
    close(c->fd);
    free(c);
  }
}

/* Shutting the socket down ends its multishot recv (a receive of 0 bytes)
 * and fails a send in flight; the connection is freed once both are in. */
static void drop(struct conn *c) {
  if (!c->closing) {
    c->closing = 1;
    shutdown(c->fd, SHUT_RDWR);
  }
}

/* The Content-Length of a head, 0 without one. Only wrk talks to the floor,
 * so one well-formed field is taken on trust. */
static size_t content_length(const char *head, size_t len) {
  static const char kName[] = "\r\ncontent-length:";
  const size_t name_len = sizeof kName - 1;
  const char *end = head + len, *p = head;
  while ((p = memchr(p, '\r', (size_t)(end - p))) && (size_t)(end - p) >= name_len) {
    if (strncasecmp(p++, kName, name_len) != 0) continue;
    const char *v = p - 1 + name_len;
    while (v < end && (*v == ' ' || *v == '\t')) v++;
    size_t n = 0;
    while (v < end && *v >= '0' && *v <= '9' && n < ((size_t)1 << 40))
      n = n * 10 + (size_t)(*v++ - '0');
    return n;
  }
  return 0;
}

/* Counts the requests complete in buf[0, len) into *found and returns how
 * many bytes they (and a body still being dropped) took; the rest is the
 * start of an unfinished head. The search for blank lines starts at `from`. */
static size_t take_requests(struct conn *c, const char *buf, size_t len, size_t from,
                            size_t *found) {
  size_t start = 0;
  if (c->skip) { /* only ever with nothing kept: the head was answered already */
    start = from = c->skip < len ? c->skip : len;
    c->skip -= start;
    if (!c->skip) ++*found;
  }
  while (!c->skip) {
    const char *end = memmem(buf + from, len - from, "\r\n\r\n", 4);
    if (!end) break;
    size_t head_end = (size_t)(end - buf) + 4;
    size_t body = content_length(buf + start, head_end - start);
    if (body > len - head_end) { /* the body's end is yet to come */
      c->skip = body - (len - head_end);
      start = len;
      break;
    }
    ++*found;
    start = from = head_end + body;
  }
  return start;
}

/* One receive's bytes: read in place from the provided buffer, except for
 * a head that began in an earlier receive, which is completed in the
 * connection's own buffer first. -1 for a head longer than kHeadCap. */
static int on_bytes(struct conn *c, const char *p, size_t n) {
  size_t found = 0;
  if (c->len) {
    size_t old = c->len, room = kHeadCap - old, copied = n < room ? n : room;
    memcpy(c->head + old, p, copied);
    c->len += copied;
    /* A blank line may straddle the two receives: look back 3 bytes. */
    size_t used = take_requests(c, c->head, c->len, old > 3 ? old - 3 : 0, &found);
    if (!used) return c->len == kHeadCap ? -1 : 0; /* all of p is kept */
    /* The kept bytes held no blank line, so `used` reaches into p; the rest
     * of p, copied or not, is read where it is. */
    p += used - old;
    n -= used - old;
    c->len = 0;
  }
  if (n) {
    size_t used = take_requests(c, p, n, 0, &found);
    c->len = n - used;
    memcpy(c->head, p + used, c->len); /* n <= kBufSize < kHeadCap */
  }
  c->owed += found * kAnswerLen;
  if (c->owed && !c->sending) start_send(c);
  return 0;
}

static void on_recv(struct conn *c, const struct io_uring_cqe *cqe) {
  if (!(cqe->flags & IORING_CQE_F_MORE)) c->recv_armed = 0;
  if (cqe->flags & IORING_CQE_F_BUFFER) {
    unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
    char *buf = buf_base + (size_t)bid * kBufSize;
    if (cqe->res > 0 && !c->closing && on_bytes(c, buf, (size_t)cqe->res) < 0) drop(c);
    io_uring_buf_ring_add(buf_ring, buf, kBufSize, (unsigned short)bid, buf_mask, returned++);
  }
  if (cqe->res == -EINVAL) {
    fprintf(stderr,
            "floor_uring: the kernel refuses multishot recv with provided buffers "
            "(it needs Linux 6.0 or later)\n");
    exit(1);
  }
  /* -ENOBUFS: the provided buffers ran out, and the receive ended; they
   * are given back at the end of this round, before it is asked again. */
  if (cqe->res == 0 || (cqe->res < 0 && cqe->res != -ENOBUFS)) drop(c);
  if (!c->recv_armed && !c->closing) arm_recv(c);
  finish_if_idle(c);
}

static void on_send(struct conn *c, int res) {
  c->sending = 0;
  if (res < 0) {
    drop(c);
  } else {
    c->phase = (c->phase + (size_t)res) % kAnswerLen;
    c->owed += c->in_flight - (size_t)res; /* a short send: the rest goes next */
    if (c->owed && !c->closing) start_send(c);
  }
  finish_if_idle(c);
}

static void on_accept(const struct io_uring_cqe *cqe) {
  if (!(cqe->flags & IORING_CQE_F_MORE)) arm_accept();
  if (cqe->res < 0) {
    if (cqe->res == -EINVAL) {
      fprintf(stderr,
              "floor_uring: the kernel refuses multishot accept (it needs Linux 5.19 or later)\n");
      exit(1);
    }
    return; /* e.g. EMFILE: the next connection may fit */
  }
  int fd = cqe->res, one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  /* malloc, not calloc: the head buffer's pages stay untouched (not
   * resident) until a head straddles two receives. */
  struct conn *c = malloc(sizeof *c);
  if (!c) {
    close(fd);
    return;
  }
  c->fd = fd;
  c->recv_armed = c->sending = c->closing = 0;
  c->len = c->skip = c->owed = c->in_flight = c->phase = 0;
  arm_recv(c);
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(fd, 4096) < 0) {
    perror("floor_uring: listen");
    exit(1);
  }
  return fd;
}

/* The ring with the most of SINGLE_ISSUER, DEFER_TASKRUN (Linux 6.1) and
 * COOP_TASKRUN (5.19) the kernel takes; says which it got. */
static void setup_ring(void) {
  static const struct {
    unsigned flags;
    const char *name;
  } kTries[] = {
      {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
       "single issuer, deferred task work"},
      {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
       "single issuer, cooperative task work"},
      {IORING_SETUP_COOP_TASKRUN, "cooperative task work"},
      {0, "no setup flags"},
  };
  int rc = -EINVAL;
  for (size_t i = 0; i < sizeof kTries / sizeof kTries[0]; i++) {
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = kTries[i].flags | IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
    params.cq_entries = kCqEntries;
    rc = io_uring_queue_init_params(kRingEntries, &ring, &params);
    if (rc == 0) {
      printf("floor_uring: ring with %s\n", kTries[i].name);
      return;
    }
    if (rc != -EINVAL) break; /* not a flag the kernel lacks: no other try helps */
  }
  fprintf(stderr,
          "floor_uring: io_uring_setup failed: %s; the kernel may be older than 5.19, or io_uring "
          "is turned off (/proc/sys/kernel/io_uring_disabled) or filtered (seccomp)\n",
          strerror(-rc));
  exit(1);
}

static void setup_buffers(void) {
  size_t ring_bytes = kBufCount * sizeof(struct io_uring_buf);
  /* liburing 2.3 has no io_uring_setup_buf_ring: the ring is mapped here,
   * page-aligned as the kernel wants, and registered. */
  buf_ring = mmap(NULL, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  buf_base = mmap(NULL, (size_t)kBufCount * kBufSize, PROT_READ | PROT_WRITE,
                  MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (buf_ring == MAP_FAILED || buf_base == MAP_FAILED) {
    perror("floor_uring: mmap of the provided buffers");
    exit(1);
  }
  struct io_uring_buf_reg reg;
  memset(&reg, 0, sizeof reg);
  reg.ring_addr = (uint64_t)(uintptr_t)buf_ring;
  reg.ring_entries = kBufCount;
  reg.bgid = kBufGroup;
  int rc = io_uring_register_buf_ring(&ring, &reg, 0);
  if (rc < 0) {
    fprintf(stderr,
            "floor_uring: registering the ring of provided buffers failed: %s "
            "(it needs Linux 5.19 or later)\n",
            strerror(-rc));
    exit(1);
  }
  io_uring_buf_ring_init(buf_ring);
  buf_mask = io_uring_buf_ring_mask(kBufCount);
  for (int i = 0; i < kBufCount; i++)
    io_uring_buf_ring_add(buf_ring, buf_base + (size_t)i * kBufSize, kBufSize, (unsigned short)i,
                          buf_mask, i);
  io_uring_buf_ring_advance(buf_ring, kBufCount);
}

int main(int argc, char **argv) {
  int port = argc == 2 ? atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "usage: floor_uring PORT\n");
    return 2;
  }
  /* A descriptor per connection: as many as the system lets a process have
   * (the hard limit), not the 1,024 a shell's soft limit often is. */
  struct rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  signal(SIGPIPE, SIG_IGN); /* sends say MSG_NOSIGNAL; this covers anything else */
  for (int i = 0; i <= kSendAnswers; i++)
    memcpy(answers + (size_t)i * kAnswerLen, kAnswer, kAnswerLen);
  listen_fd = listen_on(port);
  setup_ring();
  setup_buffers();
  arm_accept();
  printf("floor_uring: listening on 127.0.0.1:%d\n", port);
  fflush(stdout);
  for (;;) {
    int rc = io_uring_submit_and_wait(&ring, 1);
    if (rc < 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
      fprintf(stderr, "floor_uring: io_uring_enter failed: %s\n", strerror(-rc));
      return 1;
    }
    struct io_uring_cqe *cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      seen++;
      uint64_t data = io_uring_cqe_get_data64(cqe);
      struct conn *c = (struct conn *)(uintptr_t)(data & ~(uint64_t)kTagMask);
      switch (data & kTagMask) {
        case kTagAccept: on_accept(cqe); break;
        case kTagRecv: on_recv(c, cqe); break;
        case kTagSend: on_send(c, cqe->res); break;
      }
    }
    io_uring_cq_advance(&ring, seen);
    if (returned) {
      io_uring_buf_ring_advance(buf_ring, returned);
      returned = 0;
    }
  }
}
