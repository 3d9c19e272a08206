#include "lirn/core/response_storage.h"

#include <cstddef>
#include <utility>

namespace lirn {
namespace {

// Beyond this a kept body would hold more memory than it saves work.
constexpr std::size_t kMaxKeptBody = 16 * 1024;

struct KeptStorage {
  Header header;
  std::string body;
};

KeptStorage& kept() {
  thread_local KeptStorage storage;
  return storage;
}

}  // namespace

void take_response_header_storage(Header& header) {
  header = std::move(kept().header);
  header.clear();
}

void take_response_body_storage(std::string& body) {
  // Not cleared: the builder's next assignment replaces the text, and
  // skips the copy when it is the same.
  body = std::move(kept().body);
}

void keep_response_storage(Response&& response) {
  KeptStorage& storage = kept();
  storage.header = std::move(response.header);
  if (response.body.capacity() <= kMaxKeptBody) storage.body = std::move(response.body);
}

}  // namespace lirn
