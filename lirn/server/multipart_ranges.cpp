#include "lirn/server/multipart_ranges.h"

#include <charconv>
#include <random>

namespace lirn {
namespace {

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

MultipartRanges multipart_ranges(const RangeSet& ranges, std::uint64_t size, std::string_view type,
                                 std::string_view boundary) {
  MultipartRanges body;
  body.content_type = "multipart/byteranges; boundary=";
  body.content_type += boundary;
  body.parts.reserve(ranges.count);
  for (std::size_t i = 0; i < ranges.count; ++i) {
    const ByteRange& range = ranges.ranges[i];
    FileBody::Part part;
    // The CRLF before a boundary line belongs to the boundary (RFC 2046,
    // section 5.1.1): the first part's opens the body without one.
    if (i != 0) part.before = "\r\n";
    part.before += "--";
    part.before += boundary;
    part.before += "\r\nContent-Type: ";
    part.before += type;
    part.before += "\r\nContent-Range: bytes ";
    append_decimal(part.before, range.first);
    part.before += '-';
    append_decimal(part.before, range.first + range.length - 1);
    part.before += '/';
    append_decimal(part.before, size);
    part.before += "\r\n\r\n";
    part.offset = range.first;
    part.length = static_cast<std::size_t>(range.length);
    body.length += part.before.size() + range.length;
    body.parts.push_back(std::move(part));
  }
  body.after = "\r\n--";
  body.after += boundary;
  body.after += "--\r\n";
  body.length += body.after.size();
  return body;
}

std::string new_boundary() {
  // Seeded with 128 bits, so that boundaries seen do not give the seed away
  // by trying every 32-bit one.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::string boundary;
  boundary.reserve(32);
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i) {
      boundary += "0123456789abcdef"[bits & 0xf];
      bits >>= 4;
    }
  }
  return boundary;
}

}  // namespace lirn
