#include "lirn/core/response_storage.h"

#include <cstddef>
#include <utility>

namespace lirn {
namespace {

// Beyond this a kept body would hold more memory than it saves work.
constexpr std::size_t kMaxKeptBody = 16 * 1024;
// A text up to this long lives inside the string itself: such a body has
// no memory worth keeping, and copying it to and fro costs more than
// writing the next one afresh. (The compilers fold it to a constant; not
// every standard library lets it be one.)
std::size_t in_place_capacity() { return std::string().capacity(); }

}  // namespace

void ResponseStorage::take_header(Header& header) {
  // An exchange: a move would free what `header` held and then empty
  // header_ again, for nothing.
  header.swap(header_);
  header.clear();
}

void ResponseStorage::take_body(std::string& body) {
  // Not cleared: the builder's next assignment replaces the text, and
  // skips the copy when it is the same.
  if (body_.capacity() > in_place_capacity()) body = std::move(body_);
}

void ResponseStorage::keep(Response&& response) {
  // The storage kept before, if any, goes with the Response.
  header_.swap(response.header);
  const std::size_t capacity = response.body.capacity();
  if (capacity > in_place_capacity() && capacity <= kMaxKeptBody) body_ = std::move(response.body);
}

}  // namespace lirn
