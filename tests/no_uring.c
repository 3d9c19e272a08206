/* no_uring: runs a program on a system without io_uring, as far as the
 * program can tell. It installs a seccomp filter (libseccomp) under which
 * io_uring_setup, io_uring_enter and io_uring_register fail with EPERM,
 * what a kernel with io_uring turned off or a container's filter answers,
 * and then executes the program. The filter stays on across fork and exec,
 * so everything the program starts is refused io_uring too. It lets the
 * tests show that lirn falls back to epoll where io_uring is refused.
 *
 * Usage: no_uring [--errno=NAME] PROGRAM [ARGUMENT...]
 *   --errno=EPERM   (the default) io_uring turned off or filtered
 *   --errno=ENOSYS  a kernel built without io_uring
 * The exit status is the program's; 127 when it cannot be run, 2 for a
 * wrong use of no_uring itself. */
#define _GNU_SOURCE
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int usage(const char *why) {
  fprintf(stderr,
          "no_uring: %s\n"
          "usage: no_uring [--errno=EPERM|ENOSYS] PROGRAM [ARGUMENT...]\n",
          why);
  return 2;
}

int main(int argc, char **argv) {
  int refusal = EPERM, first = 1;
  if (argc > 1 && strncmp(argv[1], "--errno=", 8) == 0) {
    const char *name = argv[1] + 8;
    if (strcmp(name, "EPERM") == 0) {
      refusal = EPERM;
    } else if (strcmp(name, "ENOSYS") == 0) {
      refusal = ENOSYS;
    } else {
      return usage("--errno takes EPERM or ENOSYS");
    }
    first = 2;
  }
  if (first >= argc) return usage("name the program to run");

  static const int kCalls[] = {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
                               SCMP_SYS(io_uring_register)};
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) {
    fprintf(stderr, "no_uring: libseccomp could not make a filter (out of memory?)\n");
    return 127;
  }
  for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; i++) {
    int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(refusal), kCalls[i], 0);
    if (rc < 0) {
      fprintf(stderr,
              "no_uring: libseccomp does not know the io_uring system calls (%s); it needs "
              "libseccomp 2.5 or later\n",
              strerror(-rc));
      seccomp_release(filter);
      return 127;
    }
  }
  /* Loading sets no_new_privs first, which lets a process without
   * CAP_SYS_ADMIN install the filter; set-user-ID programs then run without
   * their privileges. */
  int rc = seccomp_load(filter);
  seccomp_release(filter);
  if (rc < 0) {
    fprintf(stderr,
            "no_uring: the kernel refused the seccomp filter (%s); it needs a kernel with "
            "CONFIG_SECCOMP_FILTER\n",
            strerror(-rc));
    return 127;
  }
  execvp(argv[first], argv + first);
  fprintf(stderr, "no_uring: cannot run %s: %s\n", argv[first], strerror(errno));
  return 127;
}
