/* The floor for bench/stream_bench.sh's push to many event streams: the
 * least a server can do to send one event to every stream it holds, on
 * one thread. It answers GET /sse with the head stream_server's streams
 * have (chunked, text/event-stream) and holds the connection; GET
 * /push?t=STAMP sends the same chunk, "event: push" and "data: STAMP",
 * to every stream held, with one send() each, and then answers the
 * pusher. Nothing parsed but the target; no heartbeat. Whatever lirn's
 * push spends above this is the framework's; this much is the kernel's
 * send path (and the clients').
 *
 * Usage: event_floor_server PORT   (listens on 127.0.0.1 only) */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

static int *streams;
static int stream_count;
static int stream_cap;

static void send_all(int fd, const char *bytes, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return; /* a full or broken socket: the floor skips it */
    bytes += sent;
    n -= (size_t)sent;
  }
}

static void push(int pusher, const char *stamp, size_t stamp_length) {
  char event[128], chunk[160];
  int n = snprintf(event, sizeof event, "event: push\ndata: %.*s\n\n", (int)stamp_length, stamp);
  int c = snprintf(chunk, sizeof chunk, "%x\r\n%s\r\n", n, event);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < stream_count; i++) send_all(streams[i], chunk, (size_t)c);
  clock_gettime(CLOCK_MONOTONIC, &end);
  /* The server's own share of the time: the sends alone. */
  fprintf(stderr, "event_floor_server: %d sends in %.1f ms\n", stream_count,
          (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6);
  char answer[128];
  char count[16];
  int digits = snprintf(count, sizeof count, "%d", stream_count);
  int a = snprintf(answer, sizeof answer,
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s",
                   digits, count);
  send_all(pusher, answer, (size_t)a);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: event_floor_server PORT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(listener, 4096) < 0) {
    fprintf(stderr, "event_floor_server: cannot listen on port %s: %s; choose a free port\n",
            argv[1], strerror(errno));
    return 1;
  }
  int epoll = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
  struct epoll_event ready[256];
  char buf[4096];
  for (;;) {
    int n = epoll_wait(epoll, ready, 256, -1);
    for (int k = 0; k < n; k++) {
      int fd = ready[k].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          struct epoll_event in = {.events = EPOLLIN, .data.fd = client};
          epoll_ctl(epoll, EPOLL_CTL_ADD, client, &in);
        }
        continue;
      }
      ssize_t got = recv(fd, buf, sizeof buf - 1, 0);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        for (int i = 0; i < stream_count; i++) {
          if (streams[i] == fd) {
            streams[i] = streams[--stream_count];
            break;
          }
        }
        close(fd);
        continue;
      }
      buf[got] = '\0';
      if (strncmp(buf, "GET /sse ", 9) == 0) {
        if (stream_count == stream_cap) {
          stream_cap = stream_cap == 0 ? 1024 : stream_cap * 2;
          streams = realloc(streams, (size_t)stream_cap * sizeof *streams);
        }
        streams[stream_count++] = fd;
        send_all(fd, kHead, sizeof kHead - 1);
      } else if (strncmp(buf, "GET /push?t=", 12) == 0) {
        const char *stamp = buf + 12;
        push(fd, stamp, strcspn(stamp, " &"));
      }
    }
  }
}
