/* The load client of bench/websocket_echo.sh: CONNS WebSocket connections
 * to an echo server on 127.0.0.1, each keeping INFLIGHT messages of SIZE
 * bytes in flight (1: one at a time), a new one sent for every echo that
 * comes back, spread over THREADS threads with an epoll each. Counts the
 * echoes that arrive in SECONDS after WARMUP seconds, and prints them a
 * second:
 *
 *   RESULT <messages a second> <messages> <seconds> <fewest per connection> <most per connection>
 *          <server CPU seconds>
 *
 * The last is the CPU time (user and system) the process SERVER_PID (an
 * environment setting) took in those SECONDS, read from /proc; -1 without
 * it. Messages per server CPU second leave out what other work on a busy
 * machine took from the server.
 *
 *   websocket_load PORT PATH CONNS INFLIGHT SIZE SECONDS [THREADS [WARMUP [binary|text]]]
 *
 * Each echo is checked to be a whole data frame of SIZE bytes; anything
 * else, a connection the server closes, or no echo at all for 5 s, fails
 * the run (exit 1) and says which. Every wait is bounded: the run ends
 * after WARMUP + SECONDS whatever the server does. Loopback only. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { kReadBytes = 256 * 1024 };

static int port, conns, inflight, threads = 1;
static size_t size;
static double seconds, warmup = 1;
static const char *path;
static unsigned opcode = 0x2;
/* One masked frame, repeated INFLIGHT times: what each connection sends is
 * a run of identical frames, so any offset into it is one into this. */
static char *frames;
static size_t frame_len;
static double start_ms, measure_ms, end_ms; /* set before the threads start sending */
static pthread_barrier_t connected, go;
static volatile int failed;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void fail(const char *why, int n) {
  if (!__sync_lock_test_and_set(&failed, 1))
    fprintf(stderr, "websocket_load: %s (connection %d)\n", why, n);
}

struct conn {
  int fd, n;
  uint64_t sent; /* bytes of the frame stream written so far */
  uint64_t owed; /* bytes of it due and not yet written */
  int want_out;  /* EPOLLOUT is watched */
  /* The frame being read: its head so far, then its payload left. */
  unsigned char head[10];
  size_t head_len;
  uint64_t payload_left;
  int in_payload;
  long long echoes;
  double last_echo_ms;
};

/* Opens connection `n` and does its handshake; -1 when that fails. */
static int open_conn(struct conn *c, int n) {
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval limit = {.tv_sec = 5};
  memset(c, 0, sizeof *c);
  c->n = n;
  c->fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (c->fd < 0 || setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
      setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0 ||
      setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
      connect(c->fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
    fail("cannot connect (is the server up on that port?)", n);
    return -1;
  }
  char req[512];
  int len = snprintf(req, sizeof req,
                     "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n",
                     path, port);
  if (write(c->fd, req, (size_t)len) != len) {
    fail("cannot send the handshake", n);
    return -1;
  }
  /* Byte by byte up to the blank line: no echo can come before the first
   * message, so nothing past the head is read. */
  char answer[1024];
  size_t got = 0;
  while (got < sizeof answer - 1) {
    if (read(c->fd, answer + got, 1) != 1) break;
    got++;
    if (got >= 4 && memcmp(answer + got - 4, "\r\n\r\n", 4) == 0) break;
  }
  answer[got] = '\0';
  if (strncmp(answer, "HTTP/1.1 101", 12) != 0 || !strstr(answer, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) {
    fail("handshake not answered with 101 and the right Sec-WebSocket-Accept", n);
    return -1;
  }
  return 0;
}

/* Writes what is owed, as much as the socket takes. */
static int flush_conn(int ep, struct conn *c) {
  size_t total = frame_len * (size_t)inflight;
  while (c->owed > 0) {
    size_t at = (size_t)(c->sent % frame_len);
    size_t chunk = total - at;
    if (chunk > c->owed) chunk = (size_t)c->owed;
    ssize_t n = send(c->fd, frames + at, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      fail("the server closed the connection", c->n);
      return -1;
    }
    c->sent += (uint64_t)n;
    c->owed -= (uint64_t)n;
  }
  int want = c->owed > 0;
  if (want != c->want_out) {
    struct epoll_event ev = {.events = EPOLLIN | (want ? EPOLLOUT : 0), .data.ptr = c};
    if (epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev) < 0) return -1;
    c->want_out = want;
  }
  return 0;
}

/* Counts the whole echoes in `p`; -1 when a frame is not one. */
static long echoes_in(struct conn *c, const unsigned char *p, size_t n) {
  long done = 0;
  size_t i = 0;
  while (i < n) {
    if (c->in_payload) {
      size_t take = n - i;
      if (take > c->payload_left) take = (size_t)c->payload_left;
      c->payload_left -= take;
      i += take;
      if (c->payload_left == 0) {
        c->in_payload = 0;
        done++;
      }
      continue;
    }
    c->head[c->head_len++] = p[i++];
    if (c->head_len < 2) continue;
    unsigned len7 = c->head[1] & 0x7F;
    size_t need = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    if (c->head_len < need) continue;
    uint64_t len = len7;
    if (len7 == 126) len = (uint64_t)c->head[2] << 8 | c->head[3];
    if (len7 == 127) {
      len = 0;
      for (int k = 0; k < 8; k++) len = len << 8 | c->head[2 + k];
    }
    c->head_len = 0;
    if (c->head[0] != (0x80 | opcode) || (c->head[1] & 0x80) || len != size) return -1;
    c->payload_left = len;
    c->in_payload = 1;
    if (len == 0) {
      c->in_payload = 0;
      done++;
    }
  }
  return done;
}

struct worker {
  pthread_t thread;
  int first; /* the number of its first connection, for messages */
  struct conn *conns;
  int count;
  long long measured;
};

static void *run(void *arg) {
  struct worker *w = arg;
  int ep = epoll_create1(0);
  unsigned char *buf = malloc(kReadBytes);
  for (int i = 0; i < w->count && !failed; i++) {
    struct conn *c = &w->conns[i];
    if (open_conn(c, w->first + i) < 0) break;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
  }
  pthread_barrier_wait(&connected);
  pthread_barrier_wait(&go);
  if (failed) return NULL;
  double at = now_ms();
  for (int i = 0; i < w->count; i++) {
    w->conns[i].owed = frame_len * (uint64_t)inflight;
    w->conns[i].last_echo_ms = at;
    if (flush_conn(ep, &w->conns[i]) < 0) return NULL;
  }
  struct epoll_event events[256];
  double last_check = at;
  while (!failed) {
    at = now_ms();
    if (at >= end_ms) break;
    int wait = (int)(end_ms - at) + 1;
    int n = epoll_wait(ep, events, 256, wait < 50 ? wait : 50);
    at = now_ms();
    for (int e = 0; e < n; e++) {
      struct conn *c = events[e].data.ptr;
      if (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        ssize_t got = recv(c->fd, buf, kReadBytes, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          fail("the server closed the connection", c->n);
          break;
        }
        if (got > 0) {
          long m = echoes_in(c, buf, (size_t)got);
          if (m < 0) {
            fail("an echo that is not a whole data frame of the size sent", c->n);
            break;
          }
          if (m > 0) {
            c->last_echo_ms = at;
            if (at >= measure_ms && at < end_ms) {
              c->echoes += m;
              w->measured += m;
            }
            c->owed += frame_len * (uint64_t)m;
          }
        }
      }
      if (flush_conn(ep, c) < 0) break;
    }
    if (at - last_check >= 500) {
      last_check = at;
      for (int i = 0; i < w->count; i++) {
        if (at - w->conns[i].last_echo_ms > 5000) fail("no echo for 5 s", w->conns[i].n);
      }
    }
  }
  free(buf);
  close(ep);
  return NULL;
}

/* utime + stime of `pid`, in seconds; -1 when it cannot be read. */
static double cpu_seconds(long pid) {
  char name[64], text[1024];
  snprintf(name, sizeof name, "/proc/%ld/stat", pid);
  FILE *f = fopen(name, "r");
  if (!f) return -1;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  /* Fields after the command's closing parenthesis: state is the 3rd, utime the 14th. */
  char *p = strrchr(text, ')');
  unsigned long long utime = 0, stime = 0;
  if (!p ||
      sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

static void sleep_until(double ms) {
  double wait = ms - now_ms();
  if (wait > 0) usleep((useconds_t)(wait * 1000));
}

int main(int argc, char **argv) {
  if (argc < 7 || argc > 10) {
    fprintf(stderr,
            "usage: websocket_load PORT PATH CONNS INFLIGHT SIZE SECONDS [THREADS [WARMUP "
            "[binary|text]]]\n  e.g. websocket_load 8090 /echo 256 1 16 5 4 1\n");
    return 2;
  }
  port = atoi(argv[1]);
  path = argv[2];
  conns = atoi(argv[3]);
  inflight = atoi(argv[4]);
  size = (size_t)atol(argv[5]);
  seconds = atof(argv[6]);
  if (argc > 7) threads = atoi(argv[7]);
  if (argc > 8) warmup = atof(argv[8]);
  if (argc > 9) opcode = strcmp(argv[9], "text") == 0 ? 0x1 : 0x2;
  if (port <= 0 || port > 65535 || path[0] != '/' || conns <= 0 || inflight <= 0 ||
      size > (64u << 20) || seconds <= 0 || seconds > 600 || threads <= 0 || threads > 64 ||
      warmup < 0 || warmup > 60) {
    fprintf(stderr,
            "websocket_load: PORT 1-65535, PATH starting with /, CONNS and INFLIGHT above 0, SIZE "
            "up to 64 MiB, SECONDS above 0 up to 600, THREADS 1-64, WARMUP 0-60\n");
    return 2;
  }
  if (threads > conns) threads = conns;
  struct rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  signal(SIGPIPE, SIG_IGN);

  /* The frame: FIN, the opcode, the mask bit and the shortest length. */
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  size_t head = size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
  frame_len = head + 4 + size;
  frames = malloc(frame_len * (size_t)inflight);
  unsigned char *f = (unsigned char *)frames;
  f[0] = (unsigned char)(0x80 | opcode);
  if (head == 2) f[1] = (unsigned char)(0x80 | size);
  if (head == 4) f[1] = 0x80 | 126, f[2] = (unsigned char)(size >> 8), f[3] = (unsigned char)size;
  if (head == 10) {
    f[1] = 0x80 | 127;
    for (int k = 0; k < 8; k++) f[2 + k] = (unsigned char)((uint64_t)size >> (56 - 8 * k));
  }
  memcpy(f + head, mask, 4);
  for (size_t i = 0; i < size; i++) f[head + 4 + i] = (unsigned char)(('a' + i % 26) ^ mask[i % 4]);
  for (int k = 1; k < inflight; k++) memcpy(frames + k * frame_len, frames, frame_len);

  struct conn *all = calloc((size_t)conns, sizeof *all);
  struct worker *workers = calloc((size_t)threads, sizeof *workers);
  pthread_barrier_init(&connected, NULL, (unsigned)threads + 1);
  pthread_barrier_init(&go, NULL, (unsigned)threads + 1);
  for (int t = 0, first = 0; t < threads; t++) {
    workers[t].first = first;
    workers[t].conns = all + first;
    workers[t].count = conns / threads + (t < conns % threads);
    first += workers[t].count;
  }
  for (int t = 0; t < threads; t++) pthread_create(&workers[t].thread, NULL, run, &workers[t]);
  /* The clock starts once every connection is open; the second barrier
   * hands the threads the times. */
  pthread_barrier_wait(&connected);
  start_ms = now_ms();
  measure_ms = start_ms + warmup * 1000;
  end_ms = measure_ms + seconds * 1000;
  pthread_barrier_wait(&go);
  const char *server_pid = getenv("SERVER_PID");
  double cpu = -1;
  if (server_pid && atol(server_pid) > 0) {
    sleep_until(measure_ms);
    double before = cpu_seconds(atol(server_pid));
    sleep_until(end_ms);
    double after = cpu_seconds(atol(server_pid));
    if (before >= 0 && after >= 0) cpu = after - before;
  }
  long long total = 0;
  for (int t = 0; t < threads; t++) {
    pthread_join(workers[t].thread, NULL);
    total += workers[t].measured;
  }
  if (failed) return 1;
  long long fewest = -1, most = 0;
  for (int i = 0; i < conns; i++) {
    if (fewest < 0 || all[i].echoes < fewest) fewest = all[i].echoes;
    if (all[i].echoes > most) most = all[i].echoes;
  }
  printf("RESULT %.0f %lld %.1f %lld %lld %.2f\n", (double)total / seconds, total, seconds, fewest,
         most, cpu);
  for (int i = 0; i < conns; i++) close(all[i].fd);
  return 0;
}
