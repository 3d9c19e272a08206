// tests/no_uring refuses io_uring to the program it runs, and to all that
// program starts, and to nothing else: unit/uring_probe reports what it
// sees of io_uring with the filter and without. Its own binary: it needs
// the paths of both programs, which only a build with liburing and
// libseccomp makes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;  // the exit status, or -1 when the program did not exit
  std::string out, err;
};

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs argv to its end with its output and errors collected (both are a
// few lines: the pipes never fill, so reading one after the other is safe).
Outcome run(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome o;
  o.out = read_all(out[0]);
  o.err = read_all(err[0]);
  int wstatus = 0;
  if (rc == 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    o.status = WEXITSTATUS(wstatus);
  return o;
}

std::string probe_lines(const char* ring, const char* enter, const char* reg) {
  return std::string("ring: ") + ring + "\nenter: " + enter + "\nregister: " + reg +
         "\nepoll: ok\n";
}

const std::string kNoUring = LIRN_NO_URING;
const std::string kProbe = LIRN_URING_PROBE;

TEST(NoUring, WithoutTheFilterTheProbeGetsARing) {
  Outcome o = run({kProbe});
  if (o.out.rfind("ring: ok\n", 0) != 0) {
    std::ifstream disabled("/proc/sys/kernel/io_uring_disabled");
    int value = 0;
    if (disabled >> value && value != 0)
      GTEST_SKIP() << "this kernel has io_uring turned off (kernel.io_uring_disabled = " << value
                   << "), so no filter is needed to refuse it";
  }
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, probe_lines("ok", "EBADF", "EBADF")) << o.err;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err_part;  // what the errors must contain; "" for no errors at all
};

TEST(NoUring, RefusesIoUringAndOnlyIt) {
  const Case cases[] = {
      {"the probe under the filter",
       {kNoUring, kProbe},
       0,
       probe_lines("EPERM", "EPERM", "EPERM"),
       ""},
      {"--errno=EPERM, said",
       {kNoUring, "--errno=EPERM", kProbe},
       0,
       probe_lines("EPERM", "EPERM", "EPERM"),
       ""},
      {"a kernel without io_uring",
       {kNoUring, "--errno=ENOSYS", kProbe},
       0,
       probe_lines("ENOSYS", "ENOSYS", "ENOSYS"),
       ""},
      // What the program starts is refused too, and its exit status comes back.
      {"a grandchild, through a shell",
       {kNoUring, "/bin/sh", "-c", "\"$0\"; exit 7", kProbe},
       7,
       probe_lines("EPERM", "EPERM", "EPERM"),
       ""},
      {"a program that is not there",
       {kNoUring, "/nonexistent/program"},
       127,
       "",
       "no_uring: cannot run /nonexistent/program: No such file or directory"},
      {"no program named", {kNoUring}, 2, "", "no_uring: name the program to run"},
      {"an errno it does not offer",
       {kNoUring, "--errno=EINVAL", kProbe},
       2,
       "",
       "no_uring: --errno takes EPERM or ENOSYS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    if (c.err_part.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
    }
  }
}

}  // namespace
