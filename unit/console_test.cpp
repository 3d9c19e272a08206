// Console lines and the application's own buffered standard output: the
// buffered text goes first, so lines keep their order, but a line never
// waits for another thread that holds the stream.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "lirn/io/console.h"

namespace lirn::io {
namespace {

using namespace std::chrono_literals;

// Standard output (descriptor and stream) goes to a pipe while it lives.
class StdoutToPipe {
 public:
  StdoutToPipe() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (::pipe2(ends_, O_CLOEXEC) != 0) return;
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    ::dup2(ends_[1], STDOUT_FILENO);
  }
  ~StdoutToPipe() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  StdoutToPipe(const StdoutToPipe&) = delete;
  StdoutToPipe& operator=(const StdoutToPipe&) = delete;

  // Everything the pipe holds now.
  std::string text() {
    std::string out;
    char chunk[256];
    for (ssize_t n; (n = ::read(ends_[0], chunk, sizeof chunk)) > 0;)
      out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
  int ends_[2] = {-1, -1};
};

TEST(ConsoleLine, BufferedStandardOutputGoesFirst) {
  StdoutToPipe pipe;
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  std::fputs("buffered ", stdout);  // no line end: it stays in the buffer
  ASSERT_TRUE(console_line(ConsoleStream::out, "line\n"));
  EXPECT_EQ(pipe.text(), "buffered line\n");
}

// Another thread holds the stream (as printf does while it writes to a
// full pipe): the line goes at once, and the held text after it.
TEST(ConsoleLine, DoesNotWaitForAThreadHoldingTheStream) {
  StdoutToPipe pipe;
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  std::fputs("held ", stdout);
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    ::flockfile(stdout);
    holding = true;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!release && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ::funlockfile(stdout);
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  std::atomic<bool> written{false};
  std::thread writer([&] { written = console_line(ConsoleStream::out, "line\n"); });
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!written && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(written) << "the line waited for the thread holding standard output";
  release = true;
  holder.join();
  writer.join();
  std::fflush(stdout);
  EXPECT_EQ(pipe.text(), "line\nheld ");
}

}  // namespace
}  // namespace lirn::io
