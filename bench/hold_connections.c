/* Opens N keep-alive connections to 127.0.0.1:PORT, asks GET /api/health
 * once on each, reads every answer, then keeps them all open for HOLD
 * seconds so the server's resident memory can be read while it carries them.
 * wrk cannot do this: its connections never sit idle.
 *
 * Usage: hold_connections PORT N HOLD_SECONDS
 * Prints "holding N" once every answer has arrived; exits 1 on any failure. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static const char kRequest[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

/* Reads one whole answer: the head, then Content-Length bytes of body. */
static int read_answer(int fd) {
  char buf[4096];
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
    if (n <= 0) return -1; /* closed, error or the receive time-out */
    got += (size_t)n;
    buf[got] = '\0';
    char *end = strstr(buf, "\r\n\r\n");
    if (!end) {
      if (got == sizeof buf - 1) return -1;
      continue;
    }
    char *cl = strstr(buf, "Content-Length: ");
    size_t body = cl && cl < end ? strtoul(cl + 16, NULL, 10) : 0;
    if (got >= (size_t)(end + 4 - buf) + body) return 0;
    if (got == sizeof buf - 1) return -1;
  }
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: hold_connections PORT N HOLD_SECONDS\n");
    return 2;
  }
  int port = atoi(argv[1]), count = atoi(argv[2]), hold = atoi(argv[3]);
  if (port <= 0 || port > 65535 || count <= 0 || hold < 0) return 2;
  /* A descriptor per connection: raise the soft limit as far as the hard
   * one allows; a count beyond it fails at that connection. */
  struct rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  int *fds = calloc((size_t)count, sizeof *fds);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  /* Bounded waits, so a stuck server cannot hang the benchmark script. */
  struct timeval limit = {.tv_sec = 2};

  /* One at a time: each answer proves the server accepted and served that
   * connection before the next one opens. */
  for (int i = 0; i < count; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0 ||
        connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0 ||
        write(fd, kRequest, sizeof kRequest - 1) != (ssize_t)(sizeof kRequest - 1) ||
        read_answer(fd) < 0) {
      fprintf(stderr, "hold_connections: connection %d failed\n", i + 1);
      return 1;
    }
    fds[i] = fd;
  }
  printf("holding %d\n", count);
  fflush(stdout);
  sleep((unsigned)hold);
  for (int i = 0; i < count; i++) close(fds[i]);
  free(fds);
  return 0;
}
