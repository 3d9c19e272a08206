// The output queue's file segments: region bytes before and after a file
// range keep their order, the segments for a gathered send stop at the
// file, and the queue closes the file's descriptor once the range is
// written, when the unfinished answer is dropped, and when it goes.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "lirn/http1/response_buffer.h"

namespace lirn::http1 {
namespace {

// A file of `bytes` in a temporary directory, removed at the end; open()
// gives a new descriptor of it.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/lirn-segment-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      ok_ = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
    }
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  bool ok() const { return ok_; }
  int open() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  std::string path_;
  bool ok_ = false;
};

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whether a file waits behind the bytes a gathered send takes, as the loop
// asks before sending them with more to follow (MSG_MORE).
TEST(FileSegment, AFileBehindTheBytesInMemoryIsAnnounced) {
  TempFile file("0123456789abcdef");
  ASSERT_TRUE(file.ok());
  std::array<char, 256> region{};
  ResponseBuffer res(region.data(), region.size());
  res.raw("only bytes");
  res.send();
  EXPECT_FALSE(res.file_after_segments());
  ASSERT_TRUE(res.consume(10));

  res.raw("HEAD\r\n");
  res.append_file(file.open(), 0, 4);
  res.raw("PART\r\n");
  res.append_file(file.open(), 8, 4);
  res.raw("END");
  res.send();
  EXPECT_TRUE(res.file_after_segments());  // the head, then the first range
  EXPECT_FALSE(res.consume(6));
  EXPECT_FALSE(res.file_after_segments());  // the first range is at the front
  EXPECT_FALSE(res.consume(4));
  EXPECT_TRUE(res.file_after_segments());  // the part's head, then the second range
  EXPECT_FALSE(res.consume(6));
  EXPECT_FALSE(res.file_after_segments());
  EXPECT_FALSE(res.consume(4));
  EXPECT_FALSE(res.file_after_segments());  // the closing bytes alone
  EXPECT_TRUE(res.consume(3));
}

TEST(FileSegment, BytesAroundAFileRangeKeepTheirOrder) {
  TempFile file("0123456789abcdef");
  ASSERT_TRUE(file.ok());
  std::array<char, 256> region{};
  ResponseBuffer res(region.data(), region.size());
  const int fd = file.open();
  res.raw("HEAD\r\n");
  res.append_file(fd, 4, 8);  // "456789ab"
  res.raw("TAIL");
  res.send();
  EXPECT_EQ(res.pending_size(), 18u);
  EXPECT_EQ(res.pending_memory(), 10u);
  EXPECT_EQ(res.pending_copy(), "HEAD\r\n456789abTAIL");

  // A gathered send ends before the file; the file has to wait for it.
  std::array<iovec, 16> room{};
  auto segments = res.segments(room);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(std::string(static_cast<const char*>(segments[0].iov_base), segments[0].iov_len),
            "HEAD\r\n");
  EXPECT_EQ(res.file_front().length, 0u);
  EXPECT_FALSE(res.consume(6));

  // Now the file is at the head: its range, from where it stands.
  auto front = res.file_front();
  EXPECT_EQ(front.fd, fd);
  EXPECT_EQ(front.offset, 4u);
  EXPECT_EQ(front.length, 8u);
  EXPECT_TRUE(res.segments(room).empty());
  EXPECT_FALSE(res.consume(3));
  front = res.file_front();
  EXPECT_EQ(front.offset, 7u);
  EXPECT_EQ(front.length, 5u);
  EXPECT_TRUE(is_open(fd));
  EXPECT_FALSE(res.consume(5));
  // Written whole: closed at once, and the bytes after it are next.
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(res.file_front().length, 0u);
  EXPECT_EQ(res.front(), "TAIL");
  EXPECT_TRUE(res.consume(4));
  EXPECT_FALSE(res.has_pending());
}

TEST(FileSegment, TheDescriptorIsClosedWhenTheAnswerOrTheBufferGoes) {
  TempFile file("some bytes");
  ASSERT_TRUE(file.ok());
  std::array<char, 256> region{};
  const int dropped = file.open();
  const int left = file.open();
  const int empty = file.open();
  {
    ResponseBuffer res(region.data(), region.size());
    res.raw("unfinished");
    res.append_file(dropped, 0, 4);
    res.discard_unsent();
    EXPECT_FALSE(is_open(dropped));
    EXPECT_FALSE(res.has_pending());

    res.append_file(empty, 0, 0);  // nothing to send: closed at once
    EXPECT_FALSE(is_open(empty));

    res.raw("x");
    res.append_file(left, 0, 10);
    res.send();
    EXPECT_TRUE(is_open(left));
  }
  // The connection went with the range unwritten.
  EXPECT_FALSE(is_open(left));
}

}  // namespace
}  // namespace lirn::http1
