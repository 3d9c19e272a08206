#include "lirn/platform/response_buffer.h"

#include <charconv>
#include <cstring>

namespace lirn::platform {

void ResponseBuffer::append(const char* src, std::size_t n) {
  if (!spilled_ && end_ + n > capacity_) {
    spill_.assign(region_, region_ + end_);
    spilled_ = true;
  }
  if (spilled_) {
    spill_.resize(end_ + n);
  }
  std::memcpy(data() + end_, src, n);
  end_ += n;
}

void ResponseBuffer::status_200() { append("HTTP/1.1 200 OK\r\n"); }

void ResponseBuffer::raw(std::string_view text) { append(text); }

void ResponseBuffer::header(std::string_view name, std::string_view value) {
  append(name);
  append(": ");
  append(value);
  append("\r\n");
}

void ResponseBuffer::content_length(std::size_t length) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  (void)ec;  // 24 bytes always hold a size_t
  append("Content-Length: ");
  append(digits, static_cast<std::size_t>(end - digits));
  append("\r\n");
}

void ResponseBuffer::body_length_only(std::size_t length) {
  content_length(length);
  append("\r\n");
}

void ResponseBuffer::body(std::string_view body) {
  body_length_only(body.size());
  append(body);
}

void ResponseBuffer::fixed_500() { append("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"); }

int ResponseBuffer::send() {
  const std::size_t size = end_ - sent_end_;
  sent_end_ = end_;
  ++answers_;
  return static_cast<int>(size);
}

std::string_view ResponseBuffer::pending() const { return {data() + begin_, sent_end_ - begin_}; }

void ResponseBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == sent_end_ && sent_end_ == end_) {
    // Everything is out: start again at the beginning of the region.
    begin_ = sent_end_ = end_ = 0;
    if (spilled_) {
      spilled_ = false;
      std::vector<char>().swap(spill_);
    }
  }
}

void ResponseBuffer::discard_unsent() { end_ = sent_end_; }

}  // namespace lirn::platform
