#include "lirn/http1/request_parser.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace lirn::http1 {

namespace {

// Byte classes, one table lookup per byte.
enum ByteClass : std::uint8_t {
  kToken = 1,   // tchar (RFC 9110, section 5.6.2): method and field names
  kTarget = 2,  // request-target byte: visible ASCII and obs-text, no CTL, no SP
  kValue = 4,   // field-value byte: VCHAR, obs-text, SP, HTAB (RFC 9110, section 5.5)
};

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t cls = 0;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool token = alnum;
    for (const char t : std::string_view("!#$%&'*+-.^_`|~")) {
      token = token || c == static_cast<unsigned char>(t);
    }
    if (token) cls |= kToken;
    // Raw bytes of 0x80 and above are let through in the target (some clients
    // send UTF-8 paths unescaped); control bytes, DEL and NUL never are.
    if (c > 0x20 && c != 0x7f) cls |= kTarget;
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) cls |= kValue;
    table[static_cast<std::size_t>(c)] = cls;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = make_byte_classes();

inline bool has_class(char c, ByteClass cls) {
  return (kByteClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

inline bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Past the token bytes at `p`: to the first byte that is not one, or to
// `end`. Methods and field names are runs of them, four bytes a step while
// all four are.
inline const char* skip_token(const char* p, const char* end) {
  const auto cls = [](char c) { return kByteClasses[static_cast<unsigned char>(c)]; };
  while (end - p >= 4 && (cls(p[0]) & cls(p[1]) & cls(p[2]) & cls(p[3]) & kToken) != 0) p += 4;
  while (p != end && has_class(*p, kToken)) ++p;
  return p;
}

enum class LineEnd { ok, incomplete, malformed };

// Consumes the end of a line at `p`. CRLF is the line end (RFC 9112, section
// 2.1); a bare LF is recognised as well (section 2.2); a CR that is not
// followed by LF is refused (section 2.2: a bare CR must not be taken as a
// line end, and treating it as data invites request smuggling).
inline LineEnd consume_line_end(const char*& p, const char* end) {
  if (p == end) return LineEnd::incomplete;
  if (*p == '\n') {
    ++p;
    return LineEnd::ok;
  }
  if (*p != '\r') return LineEnd::malformed;
  if (p + 1 == end) return LineEnd::incomplete;
  if (p[1] != '\n') return LineEnd::malformed;
  p += 2;
  return LineEnd::ok;
}

inline ParseResult from_line_end(LineEnd e) {
  return {e == LineEnd::incomplete ? ParseStatus::incomplete : ParseStatus::malformed};
}

inline std::string_view view(const char* from, const char* to) {
  return {from, static_cast<std::size_t>(to - from)};
}

// Targets and field values are long runs of ordinary bytes, so they are
// skipped eight at a time: a word is passed over only when none of its bytes
// could end or break the run, and the byte loop decides from there on. Both
// tests are exact: non-zero exactly when some byte is below `n` (n <= 128),
// or zero.
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
inline std::uint64_t byte_below(std::uint64_t word, std::uint64_t n) {
  return (word - kEachByte * n) & ~word & kHighBits;
}
inline std::uint64_t zero_byte(std::uint64_t word) { return byte_below(word, 1); }

inline std::uint64_t load_word(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);
  return word;
}

// Past target bytes (above SP, not DEL) a word at a time: to the first
// byte that is not one, or to where fewer than eight bytes are left. As in
// skip_value_bytes() below, the lowest byte flagged is exact.
inline const char* skip_target_words(const char* p, const char* end) {
  // The first byte in memory is the lowest of the word on little-endian machines only.
  while (std::endian::native == std::endian::little && end - p >= 8) {
    const std::uint64_t word = load_word(p);
    const std::uint64_t stop = byte_below(word, 0x21) | zero_byte(word ^ (kEachByte * 0x7f));
    if (stop != 0) return p + (std::countr_zero(stop) >> 3);
    p += 8;
  }
  return p;
}

// Past field-value bytes other than HTAB (SP and above, not DEL), to the
// first byte that may end or break the value (HTAB, CR, LF, a byte refused),
// or to `end`. In both word tests the lowest byte flagged is exact (a borrow
// only runs towards higher bytes), so the word that holds such a byte gives
// its position at once.
inline const char* skip_value_bytes(const char* p, const char* end) {
  // The first byte in memory is the lowest of the word on little-endian machines only.
  while (std::endian::native == std::endian::little && end - p >= 8) {
    const std::uint64_t word = load_word(p);
    const std::uint64_t stop = byte_below(word, 0x20) | zero_byte(word ^ (kEachByte * 0x7f));
    if (stop != 0) return p + (std::countr_zero(stop) >> 3);
    p += 8;
  }
  while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f) ++p;
  return p;
}

// "HTTP/1." as the low seven bytes of a little-endian word.
constexpr std::uint64_t kHttp1Prefix = [] {
  std::uint64_t word = 0;
  constexpr std::string_view kText = "HTTP/1.";
  for (std::size_t i = 0; i < kText.size(); ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(kText[i])) << (8 * i);
  }
  return word;
}();
constexpr std::uint64_t kLowSevenBytes = 0x00ffffffffffffffULL;

}  // namespace

ParseResult parse_request(std::string_view input, ParsedRequest& out) {
  out.method = {};
  out.target = {};
  out.num_headers = 0;
  out.fields = {};
  out.body = {};

  const char* p = input.data();
  const char* const end = p + input.size();

  // request-line = method SP request-target SP HTTP-version (RFC 9112, section 3).
  // Exactly one SP between the parts: lenient whitespace splitting is what lets
  // two parsers disagree on where the target ends.
  const char* const method = p;
  // Nearly every request is a GET: four bytes compared settle its method.
  if (end - p >= 4 && std::memcmp(p, "GET ", 4) == 0) {
    p += 3;
  } else {
    p = skip_token(p, end);
  }
  if (p == end) return {ParseStatus::incomplete};
  if (*p != ' ' || p == method) return {ParseStatus::malformed};
  out.method = view(method, p);
  ++p;

  const char* const target = p;
  p = skip_target_words(p, end);
  while (p != end && has_class(*p, kTarget)) ++p;
  if (p == end) return {ParseStatus::incomplete};
  if (*p != ' ' || p == target) return {ParseStatus::malformed};
  out.target = view(target, p);
  ++p;

  // HTTP-version = "HTTP/" DIGIT "." DIGIT, name case-sensitive (RFC 9112,
  // section 2.3); only major version 1 is served.
  // Nearly always all of it is there: one comparison of a word, then the
  // byte loop only where that does not settle it.
  std::string_view version_left = "HTTP/1.";
  if (std::endian::native == std::endian::little && end - p >= 8 &&
      (load_word(p) & kLowSevenBytes) == kHttp1Prefix) {
    p += version_left.size();
    version_left = {};
  }
  for (const char expected : version_left) {
    if (p == end) return {ParseStatus::incomplete};
    if (*p != expected) return {ParseStatus::malformed};
    ++p;
  }
  if (p == end) return {ParseStatus::incomplete};
  if (*p < '0' || *p > '9') return {ParseStatus::malformed};
  const int minor_version = *p - '0';
  ++p;
  if (const LineEnd e = consume_line_end(p, end); e != LineEnd::ok) return from_line_end(e);

  // field-line = field-name ":" OWS field-value OWS (RFC 9112, section 5).
  std::size_t count = 0;
  for (;;) {
    if (p == end) return {ParseStatus::incomplete};
    if (*p == '\r' || *p == '\n') {
      if (const LineEnd e = consume_line_end(p, end); e != LineEnd::ok) return from_line_end(e);
      out.minor_version = minor_version;
      return {ParseStatus::complete, static_cast<std::size_t>(p - input.data())};
    }
    // Another header line starts here; decided before it is read, so the
    // answer does not depend on how much of that line has arrived.
    if (count == kMaxHeaderSlots) return {ParseStatus::too_many_headers};

    HeaderSlot& slot = out.headers[count];
    if (is_ows(*p)) {
      // A line starting with SP or HTAB is an obsolete line fold (RFC 9112,
      // section 5.2). It is handed on as a slot with an empty name; the
      // caller decides what to do with it.
      slot.name = view(p, p);
    } else {
      const char* const name = p;
      p = skip_token(p, end);
      if (p == end) return {ParseStatus::incomplete};
      // Whitespace between name and colon must be refused (RFC 9112, section 5.1).
      if (*p != ':' || p == name) return {ParseStatus::malformed};
      slot.name = view(name, p);
      ++p;
    }

    while (p != end && is_ows(*p)) ++p;
    const char* const value = p;
    for (;;) {
      p = skip_value_bytes(p, end);
      if (p == end) return {ParseStatus::incomplete};
      const char c = *p;
      if (c == '\r' || c == '\n') break;
      if (!has_class(c, kValue)) return {ParseStatus::malformed};
      ++p;
    }
    const char* value_end = p;  // just past the last byte that is not OWS
    while (value_end != value && is_ows(value_end[-1])) --value_end;
    if (const LineEnd e = consume_line_end(p, end); e != LineEnd::ok) return from_line_end(e);
    slot.value = view(value, value_end);
    note_field(out.fields, slot.name, slot.value, static_cast<SlotIndex>(count),
               minor_version == 0);
    out.num_headers = ++count;
  }
}

// The states follow parse_request() step by step; where it returns
// `malformed` or `too_many_headers` on reaching a byte, so does this, and
// where it would run out of input, this waits for the next byte.
ParseStatus HeadScanner::scan(std::string_view more) {
  static constexpr std::string_view kVersion = "HTTP/1.";
  for (std::size_t i = 0; i < more.size() && status_ == ParseStatus::incomplete; ++i) {
    const char c = more[i];
    bool ok = true;
    switch (state_) {
      case State::method_start:
        ok = has_class(c, kToken);
        state_ = State::method;
        break;
      case State::method:
        if (c == ' ') {
          state_ = State::target_start;
        } else {
          ok = has_class(c, kToken);
        }
        break;
      case State::target_start:
        ok = has_class(c, kTarget);  // an empty target is refused
        state_ = State::target;
        break;
      case State::target:
        if (c == ' ') {
          state_ = State::version;
        } else {
          ok = has_class(c, kTarget);
        }
        break;
      case State::version:
        ok = c == kVersion[version_matched_];
        if (++version_matched_ == kVersion.size()) state_ = State::version_digit;
        break;
      case State::version_digit:
        ok = c >= '0' && c <= '9';
        state_ = State::request_line_end;
        break;
      case State::request_line_end:
        ok = c == '\r' || c == '\n';
        state_ = c == '\r' ? State::request_line_lf : State::line_start;
        break;
      case State::request_line_lf:
      case State::value_lf:
        ok = c == '\n';
        if (state_ == State::value_lf) ++header_lines_;
        state_ = State::line_start;
        break;
      case State::line_start:
        if (c == '\n') {
          status_ = ParseStatus::complete;
        } else if (c == '\r') {
          state_ = State::blank_line_lf;
        } else if (header_lines_ == kMaxHeaderSlots) {
          status_ = ParseStatus::too_many_headers;
        } else if (is_ows(c)) {
          state_ = State::value;  // an obsolete line fold; its caller refuses it
        } else {
          ok = has_class(c, kToken);
          state_ = State::name;
        }
        break;
      case State::blank_line_lf:
        ok = c == '\n';
        status_ = ParseStatus::complete;
        break;
      case State::name:
        if (c == ':') {
          state_ = State::value;
        } else {
          ok = has_class(c, kToken);
        }
        break;
      case State::value:
        if (c == '\r') {
          state_ = State::value_lf;
        } else if (c == '\n') {
          ++header_lines_;
          state_ = State::line_start;
        } else {
          ok = has_class(c, kValue);
        }
        break;
    }
    if (!ok) status_ = ParseStatus::malformed;
  }
  return status_;
}

void note_fields(ParsedRequest& request) {
  request.fields = {};
  const bool http10 = request.minor_version == 0;
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    const HeaderSlot& slot = request.headers[i];
    note_field(request.fields, slot.name, slot.value, static_cast<SlotIndex>(i), http10);
  }
}

}  // namespace lirn::http1
