#pragma once
// The request lines that decide how a file is answered: preconditions
// (RFC 9110, section 13), a byte range (section 14) and the content coding
// a client takes (section 12.5.3). Pure functions of the header values,
// the file's validators and its size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lirn {

class Header;

// Every line of the field `name` in `request`, joined with ", " as one
// list (RFC 9110, section 5.3: a list field may come on several lines);
// nothing when there is none.
std::optional<std::string> combined_field(const Header& request, std::string_view name);

// The time of an HTTP-date, in seconds since the Unix epoch: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT") and the two obsolete forms every
// recipient reads (RFC 9110, section 5.6.7). Nothing for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Whether the If-Match / If-None-Match list `list` ("*", or entity tags
// separated by commas) holds `etag`, compared strongly (both strong and
// equal) or weakly (equal once "W/" is set aside): RFC 9110, section 8.8.3.2.
bool etag_list_matches(std::string_view list, std::string_view etag, bool weak);

enum class Precondition { proceed, not_modified, failed };

// RFC 9110, section 13.2.2, for a GET or HEAD of a file that exists:
// If-Match, or without it If-Unmodified-Since, failing gives 412;
// If-None-Match matching, or without it If-Modified-Since not passed,
// gives 304. A date that does not parse is ignored.
Precondition evaluate_preconditions(const Header& request, std::string_view etag,
                                    std::int64_t modified);

enum class RangeKind { whole, partial, unsatisfiable };

// `length` bytes of a file from `first` on.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// The most ranges one request is answered by parts for: more are answered
// with the whole file. Sixteen is more than a client resuming or reading
// an index asks for, and few enough that an answer's part heads stay small.
inline constexpr std::size_t kMaxRanges = 16;

struct RangeSet {
  RangeKind kind = RangeKind::whole;
  std::size_t count = 0;  // partial: ranges[0..count), in the order asked
  ByteRange ranges[kMaxRanges];
};

// What a GET with Range `range` gets of a file of `size` bytes (RFC 9110,
// section 14): the satisfiable ranges, in the order asked and neither
// merged nor reordered (one is a 206 of its own, several a
// multipart/byteranges); unsatisfiable when none is (a range past the end,
// any range of an empty file). Answered whole (a server may ignore Range,
// section 14.2): another unit, an element that does not parse, more than
// kMaxRanges elements, and several ranges that overlap or together exceed
// the file's size.
RangeSet choose_ranges(std::string_view range, std::uint64_t size);

// Whether If-Range `value` lets the Range through (section 13.1.5): an
// entity tag compared strongly, or a date equal to the file's Last-Modified.
bool if_range_holds(std::string_view value, std::string_view etag, std::int64_t modified);

// The quality, in thousandths, that the Accept-Encoding value `accept`
// gives `coding` ("gzip", "br"): its own entry, else "*", else 0 (not
// acceptable). "gzip;q=0" is 0: the client refuses it.
int coding_quality(std::string_view accept, std::string_view coding);

}  // namespace lirn
