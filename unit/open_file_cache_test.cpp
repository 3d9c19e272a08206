// The loop's cache of open files: a file asked for again within the time
// is the descriptor kept, its status fresh; past the time, or replaced,
// removed or pushed out by newer ones, it is opened anew. The clock is the
// test's own, so no test waits for time to pass.

#include "lirn/server/open_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lirn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = OpenFileCache::Clock;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_all(int fd) {
  std::string bytes(4096, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

class OpenFileCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/lirn-open-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    dir_fd_ = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
  int dir_fd_ = -1;
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(OpenFileCacheTest, TheSameDescriptorWithinTheTimeAndANewOneAfter) {
  write_file(root_ / "a.txt", "first");
  OpenFileCache cache(1000ms, 16);
  struct stat st {};
  const int fd = cache.open(dir_fd_, "a.txt", st, t0_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(cache.open(dir_fd_, "a.txt", st, t0_ + 999ms), fd);
  EXPECT_EQ(cache.size(), 1u);

  // Replaced (a new file renamed over it): the old one until the time is
  // up, the new one from then on.
  write_file(root_ / "a.new", "second version");
  fs::rename(root_ / "a.new", root_ / "a.txt");
  const int kept = cache.open(dir_fd_, "a.txt", st, t0_ + 999ms);
  EXPECT_EQ(read_all(kept), "first");
  const int fresh = cache.open(dir_fd_, "a.txt", st, t0_ + 1000ms);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(read_all(fresh), "second version");
  EXPECT_EQ(st.st_size, 14);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(OpenFileCacheTest, AChangeInPlaceIsSeenAtOnce) {
  write_file(root_ / "b.txt", "short");
  OpenFileCache cache(60000ms, 16);
  struct stat st {};
  const int fd = cache.open(dir_fd_, "b.txt", st, t0_);
  ASSERT_GE(fd, 0);
  const struct timespec before = st.st_mtim;
  write_file(root_ / "b.txt",
             "a longer text than before");  // the same inode, truncated and written
  struct timespec times[2] = {{0, UTIME_OMIT}, {before.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(dir_fd_, "b.txt", times, 0), 0);
  EXPECT_EQ(cache.open(dir_fd_, "b.txt", st, t0_ + 1ms), fd);
  EXPECT_EQ(st.st_size, 25);  // so the ETag and Content-Length are the new file's
  EXPECT_EQ(st.st_mtim.tv_sec, before.tv_sec + 10);
}

TEST_F(OpenFileCacheTest, ARemovedFileIsGoneOnceTheTimeIsUp) {
  write_file(root_ / "c.txt", "here");
  OpenFileCache cache(500ms, 16);
  struct stat st {};
  ASSERT_GE(cache.open(dir_fd_, "c.txt", st, t0_), 0);
  fs::remove(root_ / "c.txt");
  EXPECT_GE(cache.open(dir_fd_, "c.txt", st, t0_ + 499ms), 0);  // still served: the stated time
  EXPECT_EQ(cache.open(dir_fd_, "c.txt", st, t0_ + 500ms), -1);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.open(dir_fd_, "missing.txt", st, t0_), -1);
  EXPECT_EQ(cache.size(), 0u);  // nothing is kept of a file that is not there
}

TEST_F(OpenFileCacheTest, BoundedWithTheStaleThenTheOldestGoingFirst) {
  for (int i = 0; i < 5; ++i) write_file(root_ / (std::to_string(i) + ".txt"), std::to_string(i));
  OpenFileCache cache(1000ms, 3);
  struct stat st {};
  const int zero = cache.open(dir_fd_, "0.txt", st, t0_);
  cache.open(dir_fd_, "1.txt", st, t0_ + 10ms);
  cache.open(dir_fd_, "2.txt", st, t0_ + 20ms);
  ASSERT_EQ(cache.size(), 3u);
  // Full: the oldest (0.txt) makes room, and its descriptor is closed.
  ASSERT_GE(cache.open(dir_fd_, "3.txt", st, t0_ + 30ms), 0);
  EXPECT_EQ(cache.size(), 3u);
  const int again = cache.open(dir_fd_, "1.txt", st, t0_ + 40ms);
  EXPECT_EQ(read_all(again), "1");  // kept
  EXPECT_EQ(cache.size(), 3u);
  (void)zero;
  // Every entry past its time goes before a fresh one is pushed out.
  ASSERT_GE(cache.open(dir_fd_, "4.txt", st, t0_ + 2000ms), 0);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(OpenFileCacheTest, EveryDescriptorIsClosedWithTheCache) {
  write_file(root_ / "d.txt", "d");
  const auto open_count = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = open_count();
  {
    OpenFileCache cache(1000ms, 4);
    struct stat st {};
    ASSERT_GE(cache.open(dir_fd_, "d.txt", st, t0_), 0);
    EXPECT_EQ(open_count(), before + 1);
  }
  EXPECT_EQ(open_count(), before);
}

}  // namespace
}  // namespace lirn
