/*
 * Decides how a stored file is answered from a request's conditional and range headers, and how
 * much the client wants a content coding. Header text goes through small strict parsers: dates
 * become seconds since 1970, so they compare directly with the file's modification time, and
 * entity tags are compared as quoted text. A value that does not parse leads to a plain result,
 * such as no match or an ignored range, and not to an error of its own. The functions share no
 * state, so the caller sets their order.
 */
#include "lirn/server/file_conditions.h"

#include <array>

#include "lirn/base/comma_list.h"
#include "lirn/base/trim.h"
#include "lirn/core/ascii.h"
#include "lirn/core/header.h"

namespace lirn {

namespace {

// The value of `count` decimal digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checked once here, so the loop can index freely. Callers pass at most 4 digits, which an int
  // holds.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Gives 1 to 12, or -1, which make_time rejects by its lower bound. The match is case-sensitive.
int month_of(std::string_view text, std::size_t at) {
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (at + 3 > text.size()) return -1;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (text.substr(at, 3) == kMonths[m]) return static_cast<int>(m) + 1;
  }
  return -1;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last. The month lengths before it are then the same in each year.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes y = -1, which must fall in era
  // -1, where plain division would give 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: 6 November gives (153 * 8 + 2) / 5 + 6 - 1 = 250.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01.
  // For 6 November 1994: 4 * 146097 + 144155 - 719468 = 9075.
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> make_time(int year, int month, int day, int hh, int mm, int ss) {
  // The -1 of a failed digits or month_of is caught here, so callers pass their results on
  // unchecked. Second 60 is let through for leap seconds and counts as the first second of the
  // next minute.
  if (year < 0 || month < 1 || day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
      ss < 0 || ss > 60)
    return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
}

// "HH:MM:SS" at `at`.
bool clock_at(std::string_view text, std::size_t at, int& hh, int& mm, int& ss) {
  if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') return false;
  hh = digits(text, at, 2);
  mm = digits(text, at + 3, 2);
  ss = digits(text, at + 6, 2);
  return hh >= 0 && mm >= 0 && ss >= 0;
}

}  // namespace

// Nothing means the field is absent; a field sent with an empty value gives an empty string.
// evaluate_preconditions depends on the difference, since a field that is present hides its date
// counterpart.
std::optional<std::string> combined_field(const Header& request, std::string_view name) {
  std::optional<std::string> joined;
  for (const auto& [field, value] : request) {
    if (!eq_ignore_case(field, name)) continue;
    if (joined) {
      *joined += ", ";
      *joined += value;
    } else {
      joined = value;
    }
  }
  return joined;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = base::trim_spaces(text);
  int hh = 0, mm = 0, ss = 0;
  const std::size_t comma = text.find(',');
  // The comma's place tells the formats apart: after a three-letter day name it is at 3, after a
  // full one further on, and asctime has none. The day name itself is not compared with the date.
  if (comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    if (text.size() != 29 || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text.substr(25) != " GMT" || !clock_at(text, 17, hh, mm, ss))
      return std::nullopt;
    return make_time(digits(text, 12, 4), month_of(text, 8), digits(text, 5, 2), hh, mm, ss);
  }
  if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is of
    // this century or the last, whichever is not in the future by much.
    const std::string_view rest = text.substr(comma + 1);
    if (rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' ||
        rest[10] != ' ' || rest.substr(19) != " GMT" || !clock_at(rest, 11, hh, mm, ss))
      return std::nullopt;
    const int yy = digits(rest, 8, 2);
    // Checked before the century is added: -1 would otherwise turn into 1899, a year make_time
    // accepts.
    if (yy < 0) return std::nullopt;
    return make_time(yy < 70 ? 2000 + yy : 1900 + yy, month_of(rest, 4), digits(rest, 1, 2), hh, mm,
                     ss);
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  if (text.size() != 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[19] != ' ' ||
      !clock_at(text, 11, hh, mm, ss))
    return std::nullopt;
  // asctime pads a one-digit day with a space, which digits would refuse.
  const int day = text[8] == ' ' ? digits(text, 9, 1) : digits(text, 8, 2);
  return make_time(digits(text, 20, 4), month_of(text, 4), day, hh, mm, ss);
}

// With `weak`, W/"a" and "a" match; without it both sides must be strong, so even W/"a" against
// W/"a" fails.
bool etag_list_matches(std::string_view list, std::string_view etag, bool weak) {
  list = base::trim_spaces(list);
  if (list == "*") return true;
  const bool etag_weak = etag.starts_with("W/");
  const std::string_view etag_opaque = etag_weak ? etag.substr(2) : etag;
  while (true) {
    while (!list.empty() && (list.front() == ',' || list.front() == ' ' || list.front() == '\t'))
      list.remove_prefix(1);
    if (list.empty()) return false;
    bool item_weak = false;
    if (list.starts_with("W/")) {
      item_weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') return false;  // not an entity tag: no match
    // Looks for the closing quote and not for a comma, because a tag may hold commas itself.
    const std::size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view opaque = list.substr(0, close + 1);
    list.remove_prefix(close + 1);
    if (opaque == etag_opaque && (weak || (!item_weak && !etag_weak))) return true;
  }
}

// The If-Match pair comes first, so a failed precondition wins over not_modified. In each pair the
// date is looked at only when the tag field is absent, even if the tags did not match, and a date
// that does not parse counts as not sent.
Precondition evaluate_preconditions(const Header& request, std::string_view etag,
                                    std::int64_t modified) {
  if (const auto if_match = combined_field(request, "If-Match")) {
    if (!etag_list_matches(*if_match, etag, false)) return Precondition::failed;
  } else if (const auto since = request.get("If-Unmodified-Since")) {
    const auto date = parse_http_date(*since);
    if (date && modified > *date) return Precondition::failed;
  }
  if (const auto if_none = combined_field(request, "If-None-Match")) {
    if (etag_list_matches(*if_none, etag, true)) return Precondition::not_modified;
  } else if (const auto since = request.get("If-Modified-Since")) {
    const auto date = parse_http_date(*since);
    if (date && modified <= *date) return Precondition::not_modified;
  }
  return Precondition::proceed;
}

namespace {

// A decimal number of the whole text, or nothing (no sign, no spaces).
std::optional<std::uint64_t> decimal(std::string_view text) {
  // 19 digits stay below 2^64, so the sum cannot overflow; longer text is refused, even with
  // leading zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

namespace {

// The two failures differ in reach: invalid discards the whole Range header, unsatisfiable just
// this element.
enum class Element { invalid, unsatisfiable, satisfiable };

// One element of a range set, "first-last", "first-" or "-suffix"
// (RFC 9110, section 14.1.1), against a file of `size` bytes.
Element range_element(std::string_view text, std::uint64_t size, ByteRange& out) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return Element::invalid;
  const std::string_view first_text = text.substr(0, dash);
  const std::string_view last_text = text.substr(dash + 1);
  if (first_text.empty()) {
    // "-N": the last N bytes.
    const auto suffix = decimal(last_text);
    if (!suffix) return Element::invalid;
    if (*suffix == 0 || size == 0) return Element::unsatisfiable;
    // With 1000 bytes, "-200" gives first 800, length 200; "-5000" is cut to the whole file.
    const std::uint64_t length = *suffix < size ? *suffix : size;
    out = {size - length, length};
    return Element::satisfiable;
  }
  const auto first = decimal(first_text);
  if (!first) return Element::invalid;
  // An empty file is handled apart because size - 1 would wrap around; the check of `first` below
  // then turns it away.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = decimal(last_text);
    // Stands before the comparison with the size, so "9-5" is invalid even when both lie past the
    // end.
    if (!given || *given < *first) return Element::invalid;
    if (*given < last) last = *given;
  }
  if (*first >= size) return Element::unsatisfiable;
  // Both ends are inclusive, hence the + 1: "0-99" has length 100, and "900-" of 1000 bytes gives
  // first 900, length 100.
  out = {*first, last - *first + 1};
  return Element::satisfiable;
}

}  // namespace

RangeSet choose_ranges(std::string_view range, std::uint64_t size) {
  RangeSet set;
  range = base::trim_spaces(range);
  if (range.size() < 6 || !eq_ignore_case(range.substr(0, 6), "bytes=")) return set;
  std::string_view rest = base::trim_spaces(range.substr(6));
  std::size_t elements = 0;
  std::uint64_t sum = 0;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Empty elements are allowed in a list (RFC 9110, section 5.6.1).
    const std::string_view element = base::trim_spaces(rest.substr(0, comma));
    if (!element.empty()) {
      // More ranges than a client fetching parts of a file asks for: the
      // whole file answers them, as a server may (section 14.3).
      if (++elements > kMaxRanges) return RangeSet{};
      ByteRange one;
      switch (range_element(element, size, one)) {
        case Element::invalid: return RangeSet{};  // a Range that does not parse is ignored
        case Element::unsatisfiable: break;        // left out; the others may still be served
        case Element::satisfiable:
          set.ranges[set.count++] = one;
          sum += one.length;
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // "bytes=" or "bytes=," names no range at all, so it is ignored like a header that does not
  // parse, not reported as unsatisfiable.
  if (elements == 0) return set;
  if (set.count == 0) {
    set.kind = RangeKind::unsatisfiable;
    return set;
  }
  if (set.count > 1) {
    // Ranges that overlap, or that add up to more than the file, cost the
    // server more than the file itself and serve no client that fetches
    // parts once (section 14.3 lets a server ignore them): the whole file.
    if (sum > size) return RangeSet{};
    for (std::size_t i = 0; i < set.count; ++i) {
      for (std::size_t j = i + 1; j < set.count; ++j) {
        const ByteRange& a = set.ranges[i];
        const ByteRange& b = set.ranges[j];
        // Ranges that merely touch pass: for 0-99 and 100-199, 100 < 100 is false. 0-99 and 50-149
        // overlap, as 0 < 150 and 50 < 100.
        if (a.first < b.first + b.length && b.first < a.first + a.length) return RangeSet{};
      }
    }
  }
  set.kind = RangeKind::partial;
  return set;
}

bool if_range_holds(std::string_view value, std::string_view etag, std::int64_t modified) {
  value = base::trim_spaces(value);
  if (value.starts_with("\"") || value.starts_with("W/")) {
    // A list is no If-Range value; one strong tag equal to the file's is.
    return value.find(',') == std::string_view::npos && etag_list_matches(value, etag, false);
  }
  const auto date = parse_http_date(value);
  // Equality, not "no later than": the client's parts belong to exactly one version, and an older
  // file put back must not be joined to them.
  return date && *date == modified;
}

// Returns thousandths, 0 to 1000, where 0 means do not use the coding.
int coding_quality(std::string_view accept, std::string_view coding) {
  // -1 means not named, which must stay apart from a quality of 0: "gzip;q=0, *" refuses gzip
  // although the wildcard would allow it.
  int own = -1;
  int any = -1;
  base::for_each_list_element(accept, [&](std::string_view element) {
    const std::size_t semicolon = element.find(';');
    const std::string_view name = base::trim_spaces(element.substr(0, semicolon));
    int quality = 1000;
    if (semicolon != std::string_view::npos) {
      std::string_view params = element.substr(semicolon + 1);
      while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = base::trim_spaces(params.substr(0, next));
        // Moves on before the parameter is judged, so the `continue` below cannot loop on the same
        // one.
        params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
        // qvalue: "0", "0.5", "1", "1.000" (RFC 9110, section 12.4.2).
        const std::string_view q = param.substr(2);
        if (q.empty() || (q[0] != '0' && q[0] != '1')) {
          quality = 0;
          break;
        }
        quality = (q[0] - '0') * 1000;
        int scale = 100;
        // Reads up to three decimals after the point: "0.85" gives 0 + 800 + 50 = 850. The size
        // test comes first, which also makes q[1] valid to read.
        for (std::size_t i = 2; i < q.size() && i < 5 && q[1] == '.'; ++i, scale /= 10) {
          if (q[i] < '0' || q[i] > '9') break;
          quality += (q[i] - '0') * scale;
        }
        // "1.5" adds up to 1500 and is held to the maximum.
        if (quality > 1000) quality = 1000;
      }
    }
    if (eq_ignore_case(name, coding) || (coding == "gzip" && eq_ignore_case(name, "x-gzip"))) {
      own = quality;
    } else if (name == "*") {
      any = quality;
    }
  });
  if (own >= 0) return own;
  return any > 0 ? any : 0;
}

}  // namespace lirn
