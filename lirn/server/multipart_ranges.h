#pragma once
// The body of a 206 answer of several ranges: multipart/byteranges (RFC
// 9110, section 14.6), each part headed by the file's Content-Type and its
// own Content-Range, the parts apart by a boundary line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/core/file_body.h"
#include "lirn/server/file_conditions.h"

namespace lirn {

struct MultipartRanges {
  // The answer's Content-Type: "multipart/byteranges; boundary=...".
  std::string content_type;
  // Each range with the bytes that go before it (the boundary line and the
  // part's heads), then `after` (the closing boundary line).
  std::vector<FileBody::Part> parts;
  std::string after;
  // The body's exact length: parts, ranges and closing line.
  std::uint64_t length = 0;
};

// The parts of `ranges` (partial, of a file of `size` bytes typed `type`)
// between lines of `boundary` (1 to 70 characters of RFC 2046's set).
MultipartRanges multipart_ranges(const RangeSet& ranges, std::uint64_t size, std::string_view type,
                                 std::string_view boundary);

// A boundary no file is likely to hold: 32 hex digits, random per answer
// from a generator each thread seeds once, so a client cannot make a file
// of its own hold the boundary of an answer to come.
std::string new_boundary();

}  // namespace lirn
