/*
 * Totals a multi-part body's length once, when it is built, and closes the descriptor with the
 * object.
 */
#include "lirn/core/file_body.h"

#include <unistd.h>

#include <utility>

namespace lirn {

FileBody::FileBody(int fd, std::vector<Part> parts, std::string after)
    : fd_(fd),
      offset_(0),
      length_(after.size()),
      parts_(std::move(parts)),
      after_(std::move(after)) {
  // `after` is counted already.
  for (const Part& part : parts_) length_ += part.before.size() + part.length;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lirn
