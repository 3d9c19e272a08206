#pragma once
// A body that is a range of an open file (see Response::file): written
// with sendfile(2) from the page cache instead of bytes in memory.

#include <cstddef>
#include <cstdint>

namespace lirn {

class FileBody {
 public:
  // Takes `fd` (open for reading), closed when the last Response holding
  // this body goes; the answer keeps a descriptor of its own until the
  // range is written or the connection closes.
  FileBody(int fd, std::uint64_t offset, std::size_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::size_t length() const { return length_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::size_t length_;
};

}  // namespace lirn
