#include "lirn/core/file_body.h"

#include <unistd.h>

namespace lirn {

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lirn
