/* Clients for bench/stream_bench.sh, against bench/stream_server.
 *
 *   stream_clients slow PORT RATE SECONDS
 *     asks for /big and reads it at RATE bytes a second for SECONDS, through
 *     a small receive buffer; prints the bytes read.
 *   stream_clients sse PORT N HOLD_SECONDS
 *     opens N event streams (/sse), prints "holding N" once every head has
 *     come, holds them HOLD_SECONDS (heartbeats arriving), then asks /push
 *     once and prints how long the event took to reach half of them and the
 *     last of them. PUSH_PATH names another path to push with (/publish).
 *
 * Every wait is bounded; exits 1 on any failure. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static int open_to(int port, int receive_buffer) {
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval limit = {.tv_sec = 5};
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0 ||
      connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int send_all(int fd, const char *text) {
  size_t n = strlen(text);
  return write(fd, text, n) == (ssize_t)n ? 0 : -1;
}

static int slow(int port, long rate, int seconds) {
  int fd = open_to(port, 16 * 1024);
  if (fd < 0 || send_all(fd, "GET /big HTTP/1.1\r\nHost: b\r\n\r\n") < 0) return 1;
  /* Ten reads a second, each of a tenth of the rate. */
  long per_read = rate / 10;
  char *buf = malloc((size_t)per_read);
  long long total = 0;
  double start = now_ms();
  for (int tick = 0; tick < seconds * 10; tick++) {
    long want = per_read;
    while (want > 0) {
      ssize_t n = read(fd, buf, (size_t)want);
      if (n <= 0) {
        fprintf(stderr, "stream_clients: the stream ended after %lld bytes\n", total);
        return 1;
      }
      want -= n;
      total += n;
    }
    double next = start + (tick + 1) * 100.0;
    double wait = next - now_ms();
    if (wait > 0) usleep((useconds_t)(wait * 1000));
  }
  printf("read %lld bytes in %.1f s\n", total, (now_ms() - start) / 1000.0);
  free(buf);
  close(fd);
  return 0;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static int sse(int port, int count, int hold) {
  struct rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  int *fds = calloc((size_t)count, sizeof *fds);
  double *arrived = calloc((size_t)count, sizeof *arrived);
  char(*tail)[32] = calloc((size_t)count, sizeof *tail);
  int epoll = epoll_create1(0);
  char buf[16384];
  for (int i = 0; i < count; i++) {
    fds[i] = open_to(port, 0);
    if (fds[i] < 0 || send_all(fds[i], "GET /sse HTTP/1.1\r\nHost: b\r\n\r\n") < 0) {
      fprintf(stderr, "stream_clients: connection %d failed\n", i + 1);
      return 1;
    }
    /* The head (and perhaps a heartbeat) proves the stream is open. */
    ssize_t n = read(fds[i], buf, sizeof buf);
    if (n <= 0 || memmem(buf, (size_t)n, "text/event-stream", 17) == NULL) {
      fprintf(stderr, "stream_clients: connection %d got no event stream\n", i + 1);
      return 1;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &ev);
  }
  printf("holding %d\n", count);
  fflush(stdout);
  sleep((unsigned)hold);
  /* What came meanwhile (heartbeats) is read and dropped. */
  struct epoll_event ready[256];
  for (;;) {
    int n = epoll_wait(epoll, ready, 256, 0);
    if (n <= 0) break;
    for (int k = 0; k < n; k++) {
      if (recv(fds[ready[k].data.u32], buf, sizeof buf, MSG_DONTWAIT) == 0) {
        fprintf(stderr, "stream_clients: a stream closed while held\n");
        return 1;
      }
    }
  }
  char stamp[40], request[128], needle[48];
  snprintf(stamp, sizeof stamp, "%.0f", now_ms() * 1000);
  const char *push_path = getenv("PUSH_PATH") != NULL ? getenv("PUSH_PATH") : "/push";
  snprintf(request, sizeof request, "GET %.40s?t=%s HTTP/1.1\r\nHost: b\r\n\r\n", push_path, stamp);
  snprintf(needle, sizeof needle, "data: %s\n", stamp);
  size_t needle_length = strlen(needle);
  int pusher = open_to(port, 0);
  double start = now_ms();
  if (pusher < 0 || send_all(pusher, request) < 0) return 1;
  int left = count;
  while (left > 0 && now_ms() - start < 10000) {
    int n = epoll_wait(epoll, ready, 256, 1000);
    for (int k = 0; k < n; k++) {
      int i = (int)ready[k].data.u32;
      ssize_t got = recv(fds[i], buf + 31, sizeof buf - 31, MSG_DONTWAIT);
      if (got <= 0 || arrived[i] > 0) continue;
      /* The needle may straddle two reads: the last bytes of the one before go first. */
      memcpy(buf, tail[i], 31);
      if (memmem(buf, (size_t)got + 31, needle, needle_length) != NULL) {
        arrived[i] = now_ms() - start;
        left--;
      } else {
        memcpy(tail[i], buf + got, 31);
      }
    }
  }
  if (left > 0) {
    fprintf(stderr, "stream_clients: %d of %d streams never got the event\n", left, count);
    return 1;
  }
  qsort(arrived, (size_t)count, sizeof *arrived, by_value);
  printf("event reached the first in %.1f ms, half in %.1f ms, the last in %.1f ms\n", arrived[0],
         arrived[count / 2], arrived[count - 1]);
  for (int i = 0; i < count; i++) close(fds[i]);
  close(pusher);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "slow") == 0)
    return slow(atoi(argv[2]), atol(argv[3]), atoi(argv[4]));
  if (argc == 5 && strcmp(argv[1], "sse") == 0)
    return sse(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  fprintf(
      stderr,
      "usage: stream_clients slow PORT RATE SECONDS | stream_clients sse PORT N HOLD_SECONDS\n");
  return 2;
}
