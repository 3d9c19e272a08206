#pragma once
// A body that is a range of an open file (see Response::file): written
// with sendfile(2) from the page cache instead of bytes in memory; or
// several ranges of it, each after bytes of its own (the parts of a
// multipart/byteranges answer).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lirn {

class FileBody {
 public:
  // One range of the file, sent after the bytes `before`.
  struct Part {
    std::string before;
    std::uint64_t offset = 0;
    std::size_t length = 0;
  };

  // Takes `fd` (open for reading), closed when the last Response holding
  // this body goes; the answer keeps a descriptor of its own until the
  // range is written or the connection closes.
  FileBody(int fd, std::uint64_t offset, std::size_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  // The body is each part's `before` and then its range, in order, and
  // `after` at the end; each range goes with sendfile on a descriptor of
  // its own. Takes `fd` as the constructor above does.
  FileBody(int fd, std::vector<Part> parts, std::string after);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  // One range: where it begins. Parts: 0.
  std::uint64_t offset() const { return offset_; }
  // The body's length in bytes, the parts' own bytes included.
  std::size_t length() const { return length_; }
  // Empty for a body of one range.
  const std::vector<Part>& parts() const { return parts_; }
  const std::string& after() const { return after_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::size_t length_;
  std::vector<Part> parts_;
  std::string after_;
};

}  // namespace lirn
