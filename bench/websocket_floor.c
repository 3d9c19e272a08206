/* The WebSocket floor: the least a WebSocket echo server can do, for
 * bench/websocket_echo.sh. One thread, epoll, no framework. It answers the
 * opening handshake (RFC 6455 §4.2.2) with the Sec-WebSocket-Accept of the
 * request's key and nothing else checked, then echoes every data frame
 * unmasked, frame by frame as it came (a fragmented message goes back
 * fragmented alike), answers a ping with a pong and a close with a close,
 * after which it closes the connection. Nothing is validated: not the
 * request line, not UTF-8, not the frame's bits. Whatever lirn spends
 * above this is framework cost.
 *
 * Usage: websocket_floor PORT   (listens on 127.0.0.1 only)
 *
 * Edge-triggered epoll for reading, reads until one leaves nothing behind,
 * and one write per read: all the echoes of the frames a read completed go
 * out together. A write the socket does not take whole is kept, and the
 * connection waits for EPOLLOUT instead of reading, so echoes never pile up
 * for a client that does not read. */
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

enum { kReadCap = 64 * 1024, kMaxFrame = 64 << 20 };
static const uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

struct conn {
  int fd;
  int open;    /* the handshake is answered: frames follow */
  int closing; /* a close frame was answered: close once it has gone */
  char *buf;   /* bytes read and not yet used: kReadCap, or more for a large frame */
  size_t cap, len;
  char *unsent; /* output the socket did not take yet, or NULL */
  size_t unsent_len;
};

/* Output of one read, shared by all connections; grows for large frames. */
static char *out;
static size_t out_cap;

static int reserve_out(size_t n) {
  if (n <= out_cap) return 0;
  size_t cap = out_cap ? out_cap : kReadCap;
  while (cap < n) cap *= 2;
  char *p = realloc(out, cap);
  if (!p) return -1;
  out = p;
  out_cap = cap;
  return 0;
}

/* --- SHA-1 (FIPS 180-4) and base64, for Sec-WebSocket-Accept ------------ */

static uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static void sha1_block(uint32_t h[5], const unsigned char *p) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
           p[4 * i + 3];
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20)
      f = (b & c) | (~b & d), k = 0x5A827999;
    else if (i < 40)
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (i < 60)
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else
      f = b ^ c ^ d, k = 0xCA62C1D6;
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d, d = c, c = rol(b, 30), b = a, a = t;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

/* The accept value of `key` (§4.2.2 item 5.4) into `to` (29 bytes with its NUL). */
static void accept_value(const char *key, size_t key_len, char to[29]) {
  static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char msg[128] = {0};
  size_t n = key_len + sizeof kGuid - 1;
  memcpy(msg, key, key_len);
  memcpy(msg + key_len, kGuid, sizeof kGuid - 1);
  msg[n] = 0x80;
  size_t blocks = (n + 8) / 64 + 1;
  uint64_t bits = (uint64_t)n * 8;
  for (int i = 0; i < 8; i++) msg[blocks * 64 - 1 - i] = (unsigned char)(bits >> (8 * i));
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (size_t b = 0; b < blocks; b++) sha1_block(h, msg + 64 * b);
  unsigned char digest[21] = {0};
  for (int i = 0; i < 20; i++) digest[i] = (unsigned char)(h[i / 4] >> (24 - 8 * (i % 4)));
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0, o = 0; i < 21; i += 3, o += 4) {
    uint32_t v = (uint32_t)digest[i] << 16 | (uint32_t)digest[i + 1] << 8 | digest[i + 2];
    to[o] = kB64[v >> 18], to[o + 1] = kB64[(v >> 12) & 63], to[o + 2] = kB64[(v >> 6) & 63];
    to[o + 3] = kB64[v & 63];
  }
  to[27] = '=';
  to[28] = '\0';
}

/* --- connections ---------------------------------------------------------- */

static void drop(int ep, struct conn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->unsent);
  free(c->buf);
  free(c);
}

/* Writes `len` bytes; a remainder is kept and the connection waits for
 * EPOLLOUT instead of reading. */
static int send_all(int ep, struct conn *c, const char *p, size_t len) {
  ssize_t n = write(c->fd, p, len);
  if (n < 0 && errno != EAGAIN) return -1;
  if (n < 0) n = 0;
  if ((size_t)n == len) return c->closing ? -1 : 0;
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
     * while the echoes waited are reported now. */
    struct epoll_event ev = {.events = kReadEvents, .data.ptr = c};
    rc = epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  }
  return rc;
}

/* The handshake, once its blank line is in: the 101 answer into `o`; its
 * size, or 0 when the head has no key. Sets *used to the head's size. */
static size_t handshake(const char *head, size_t len, char *o, size_t *used) {
  const char *end = memmem(head, len, "\r\n\r\n", 4);
  if (!end) return 0;
  *used = (size_t)(end - head) + 4;
  static const char kName[] = "\r\nsec-websocket-key:";
  const size_t name_len = sizeof kName - 1;
  for (const char *p = head; (p = memchr(p, '\r', (size_t)(end - p))) != NULL; p++) {
    if ((size_t)(end + 2 - p) < name_len || strncasecmp(p, kName, name_len) != 0) continue;
    const char *v = p + name_len;
    while (v < end && (*v == ' ' || *v == '\t')) v++;
    const char *e = v;
    while (e < end && *e != '\r' && *e != ' ' && *e != '\t') e++;
    if (e - v > 64) return 0;
    char accept[29];
    accept_value(v, (size_t)(e - v), accept);
    return (size_t)sprintf(o,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                           accept);
  }
  return 0;
}

/* Echoes the whole frames at the front of c->buf into `out` from `o`;
 * returns the new end of the output, or (size_t)-1 when the connection
 * cannot go on. Sets *used to the bytes taken. */
static size_t echo_frames(struct conn *c, size_t o, size_t *used) {
  size_t at = 0;
  for (;;) {
    const unsigned char *p = (const unsigned char *)c->buf + at;
    size_t left = c->len - at;
    if (left < 2) break;
    uint64_t n = p[1] & 0x7F;
    size_t head = 2;
    if (n == 126) {
      if (left < 4) break;
      n = (uint64_t)p[2] << 8 | p[3];
      head = 4;
    } else if (n == 127) {
      if (left < 10) break;
      n = 0;
      for (int i = 0; i < 8; i++) n = n << 8 | p[2 + i];
      head = 10;
    }
    if (!(p[1] & 0x80) || n > kMaxFrame) return (size_t)-1; /* unmasked, or too large */
    if (left < head + 4 + n) {
      /* Only the frame's start is here: room for all of it. */
      if (head + 4 + n > c->cap - at) {
        size_t cap = c->cap;
        while (cap < head + 4 + n) cap *= 2;
        memmove(c->buf, c->buf + at, left);
        char *b = realloc(c->buf, cap);
        if (!b) return (size_t)-1;
        c->buf = b, c->cap = cap, c->len = left, at = 0;
      }
      break;
    }
    unsigned op = p[0] & 0x0F;
    if (reserve_out(o + 10 + n) < 0) return (size_t)-1;
    unsigned char *w = (unsigned char *)out + o;
    /* A ping's answer is a pong; every other frame goes back as it came. */
    w[0] = op == 0x9 ? (unsigned char)((p[0] & 0xF0) | 0xA) : p[0];
    size_t wh = head;
    w[1] = p[1] & 0x7F;
    memcpy(w + 2, p + 2, head - 2);
    const unsigned char *mask = p + head, *payload = p + head + 4;
    unsigned char *dst = w + wh;
    size_t i = 0;
    uint64_t m8;
    memcpy(&m8, mask, 4);
    memcpy((char *)&m8 + 4, mask, 4);
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      memcpy(&v, payload + i, 8);
      v ^= m8;
      memcpy(dst + i, &v, 8);
    }
    for (; i < n; i++) dst[i] = payload[i] ^ mask[i % 4];
    o += wh + n;
    at += head + 4 + n;
    if (op == 0x8) {
      c->closing = 1;
      break;
    }
  }
  *used = at;
  return o;
}

/* Reads until a read leaves nothing behind (the edge-triggered interest
 * reports bytes left behind, or the peer's end, never again). */
static int on_readable(int ep, struct conn *c, int peer_closed) {
  for (;;) {
    size_t space = c->cap - c->len;
    ssize_t n = read(c->fd, c->buf + c->len, space);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
    if (n < 0) return 0;
    c->len += (size_t)n;
    size_t o = 0, used = 0;
    if (!c->open) {
      if (reserve_out(256) < 0) return -1;
      o = handshake(c->buf, c->len, out, &used);
      if (o == 0) {
        if (c->len == c->cap || memmem(c->buf, c->len, "\r\n\r\n", 4)) return -1;
        continue;
      }
      c->open = 1;
      memmove(c->buf, c->buf + used, c->len - used);
      c->len -= used;
    }
    o = echo_frames(c, o, &used);
    if (o == (size_t)-1) return -1;
    memmove(c->buf, c->buf + used, c->len - used);
    c->len -= used;
    if (o && send_all(ep, c, out, o) < 0) return -1;
    if (c->unsent) return 0; /* reading resumes once the echoes went */
    if ((size_t)n < space && !peer_closed) return 0;
  }
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(fd, 4096) < 0) {
    fprintf(stderr, "websocket_floor: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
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
    struct conn *c = calloc(1, sizeof *c);
    if (c) {
      c->fd = fd;
      c->cap = kReadCap;
      /* malloc: the buffer's pages stay untouched until bytes fill them. */
      c->buf = malloc(c->cap);
    }
    struct epoll_event ev = {.events = kReadEvents, .data.ptr = c};
    if (!c || !c->buf || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
      close(fd);
      if (c) free(c->buf);
      free(c);
    }
  }
}

int main(int argc, char **argv) {
  int port = argc == 2 ? atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "usage: websocket_floor PORT (a port from 1 to 65535)\n");
    return 2;
  }
  struct rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  signal(SIGPIPE, SIG_IGN); /* a client gone mid-write is an error return, not a death */
  int lfd = listen_on(port), ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL}, events[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  printf("websocket_floor: listening on 127.0.0.1:%d\n", port);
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
