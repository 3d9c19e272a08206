/* The floor: the least an HTTP/1.1 responder can do for fixture_server's
 * GET /api/health. It finds each request head by its blank line and answers
 * it with the same bytes fixture_server sends, nothing parsed, nothing
 * routed. Whatever lirn spends above this is framework cost. A head with a
 * Content-Length is answered once that many body bytes have been read and
 * dropped, unlooked at; chunked bodies are not understood.
 *
 * Usage: floor_server PORT   (listens on 127.0.0.1 only)
 *
 * Edge-triggered epoll for reading (a readiness is not reported a second
 * time for bytes a read left behind, which spares the kernel a second look
 * at every connection it reported), and one write per read: all answers
 * for the heads found in a read go out together, which is what a pipelining
 * client needs. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nX-Middleware: applied\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
    "Keep-Alive: timeout=30, max=10000\r\nContent-Length: 2\r\n\r\nOK";
enum { kAnswerLen = sizeof kAnswer - 1, kReadCap = 16384 };
static const uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

/* The shortest head is the 4-byte blank line alone, so one read holds at
 * most kReadCap / 4 heads; the output buffer fits all their answers. */
static char out[(kReadCap / 4) * kAnswerLen];

struct conn {
  int fd;
  size_t len;   /* bytes of an unfinished head kept from earlier reads */
  size_t skip;  /* body bytes still to come, dropped as they arrive */
  char *unsent; /* answers the socket did not take yet, or NULL */
  size_t unsent_len;
  char buf[kReadCap];
};

static void drop(int ep, struct conn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->unsent);
  free(c);
}

/* Writes `len` bytes; a remainder is kept and the connection waits for
 * EPOLLOUT instead of reading, so answers never reorder or pile up. */
static int send_all(int ep, struct conn *c, const char *p, size_t len) {
  ssize_t n = write(c->fd, p, len);
  if (n < 0 && errno != EAGAIN) return -1;
  if (n < 0) n = 0;
  if ((size_t)n == len) return 0;
  c->unsent_len = len - (size_t)n;
  c->unsent = malloc(c->unsent_len);
  if (!c->unsent) return -1;
  memcpy(c->unsent, p + n, c->unsent_len);
  struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
  return epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

static int on_writable(int ep, struct conn *c) {
  char *rest = c->unsent;
  size_t len = c->unsent_len;
  c->unsent = NULL;
  int rc = send_all(ep, c, rest, len);
  free(rest);
  if (rc == 0 && !c->unsent) {
    /* Changing the interest looks at the socket anew: bytes that arrived
     * while answers waited are reported now. */
    struct epoll_event ev = {.events = kReadEvents, .data.ptr = c};
    rc = epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  }
  return rc;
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

/* Reads until a read leaves nothing behind: one that fills the buffer may
 * have left bytes, and after the peer closed, the end is still to be read;
 * the edge-triggered interest reports neither again. */
static int on_readable(int ep, struct conn *c, int peer_closed) {
  for (;;) {
    size_t space = kReadCap - c->len;
    ssize_t n = read(c->fd, c->buf + c->len, space);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
    if (n < 0) return 0;
    /* A blank line may straddle the previous read: look back 3 bytes. */
    size_t scan = c->len > 3 ? c->len - 3 : 0, start = 0, answers = 0;
    c->len += (size_t)n;
    if (c->skip) { /* nothing else is kept meanwhile: c->len was 0 */
      start = scan = c->skip < c->len ? c->skip : c->len;
      c->skip -= start;
      if (!c->skip) memcpy(out + answers++ * kAnswerLen, kAnswer, kAnswerLen);
    }
    while (!c->skip) {
      char *end = memmem(c->buf + scan, c->len - scan, "\r\n\r\n", 4);
      if (!end) break;
      size_t head_end = (size_t)(end - c->buf) + 4;
      size_t body = content_length(c->buf + start, head_end - start);
      if (body > c->len - head_end) { /* the body's end is yet to come */
        c->skip = body - (c->len - head_end);
        start = scan = c->len;
        break;
      }
      memcpy(out + answers++ * kAnswerLen, kAnswer, kAnswerLen);
      start = scan = head_end + body;
    }
    /* Keep the unfinished head at the front for the next read. */
    c->len -= start;
    memmove(c->buf, c->buf + start, c->len);
    if (c->len == kReadCap) return -1; /* a head larger than the buffer */
    if (answers && send_all(ep, c, out, answers * kAnswerLen) < 0) return -1;
    if (c->unsent) return 0; /* reading resumes once the answers went */
    if ((size_t)n < space && !peer_closed) return 0;
  }
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(fd, 4096) < 0) {
    perror("floor_server: listen");
    exit(1);
  }
  return fd;
}

static void accept_all(int ep, int lfd) {
  for (;;) { /* ends when the accept queue is empty (EAGAIN) */
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    /* malloc, not calloc: the buffer's pages stay untouched (not resident)
     * until requests fill them, so held idle connections cost little. */
    struct conn *c = malloc(sizeof *c);
    if (c) {
      c->fd = fd;
      c->len = c->skip = c->unsent_len = 0;
      c->unsent = NULL;
    }
    struct epoll_event ev = {.events = kReadEvents, .data.ptr = c};
    if (!c || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
      close(fd);
      free(c);
    }
  }
}

int main(int argc, char **argv) {
  int port = argc == 2 ? atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "usage: floor_server PORT\n");
    return 2;
  }
  /* A descriptor per connection: as many as the system lets a process have
   * (the hard limit), not the 1,024 a shell's soft limit often is. */
  struct rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  signal(SIGPIPE, SIG_IGN); /* a client gone mid-write is an error return, not a death */
  int lfd = listen_on(port), ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL}, events[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  printf("floor_server: listening on 127.0.0.1:%d\n", port);
  fflush(stdout);
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; i++) {
      struct conn *c = events[i].data.ptr;
      if (!c) {
        accept_all(ep, lfd);
        continue;
      }
      int rc =
          c->unsent ? on_writable(ep, c) : on_readable(ep, c, (events[i].events & EPOLLRDHUP) != 0);
      if (rc < 0) drop(ep, c);
    }
  }
}
