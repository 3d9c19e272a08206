/* What a program sees of io_uring, for the tests of tests/no_uring.c: one
 * line per call, "NAME: ok" or "NAME: ERRNO-NAME".
 *   ring: io_uring_queue_init (liburing), a ring of 8 entries
 *   enter, register: the raw calls on a descriptor just closed, which a
 *     kernel that takes them answers EBADF (-1 would not do: the kernel
 *     gives it a meaning of its own in io_uring_register)
 *   epoll: epoll_create1, a call no filter of io_uring's should touch */
#define _GNU_SOURCE
#include <errno.h>
#include <liburing.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

static void report(const char *name, long rc, int err) {
  if (rc >= 0) {
    printf("%s: ok\n", name);
  } else {
    const char *errno_name = strerrorname_np(err);
    printf("%s: %s\n", name, errno_name ? errno_name : "unknown errno");
  }
}

int main(void) {
  struct io_uring ring;
  int rc = io_uring_queue_init(8, &ring, 0);
  report("ring", rc, -rc);
  if (rc == 0) io_uring_queue_exit(&ring);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  int epoll_errno = errno;
  int closed = ep >= 0 ? ep : 1000000; /* an open descriptor no longer, or never */
  if (ep >= 0) close(ep);
  long enter = syscall(__NR_io_uring_enter, closed, 0, 0, 0, NULL, 0);
  report("enter", enter, errno);
  long reg = syscall(__NR_io_uring_register, closed, 0, NULL, 0);
  report("register", reg, errno);
  report("epoll", ep, epoll_errno);
  return 0;
}
