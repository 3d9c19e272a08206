#include "lirn/http1/request_parser.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "lirn/base/byte_words.h"
#include "lirn/base/trim.h"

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

using base::is_space_or_tab;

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

// Past a CRLF at `p`, the usual line end, when there is one.
[[gnu::always_inline]] inline bool crlf_at(const char*& p, const char* end) {
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
  p += 2;
  return true;
}

inline std::string_view view(const char* from, const char* to) {
  return {from, static_cast<std::size_t>(to - from)};
}

// Targets and field values are long runs of ordinary bytes, so they are
// skipped eight at a time: a word is passed over only when none of its bytes
// could end or break the run, and the byte loop decides from there on.
using base::byte_below;
using base::byte_is;
using base::first_flagged;
using base::load_word;

// Past target bytes (above SP, not DEL) a word at a time: to the first
// byte that is not one, or to where fewer than eight bytes are left. As in
// skip_value_bytes() below, the lowest byte flagged is exact.
inline const char* skip_target_words(const char* p, const char* end) {
  // The first byte in memory is the lowest of the word on little-endian machines only.
  while (std::endian::native == std::endian::little && end - p >= 8) {
    const std::uint64_t word = load_word(p);
    const std::uint64_t stop = byte_below(word, 0x21) | byte_is(word, 0x7f);
    if (stop != 0) return p + first_flagged(stop);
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
    const std::uint64_t stop = byte_below(word, 0x20) | byte_is(word, 0x7f);
    if (stop != 0) return p + first_flagged(stop);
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

// A pass over the slots of a complete head, right after the parse: kept out
// of the parse's own loop, which needs every register it has.
[[gnu::always_inline]] inline void note_slots(ParsedRequest& request) {
  request.fields = {};
  const bool http10 = request.minor_version == 0;
  for (std::size_t i = 0; i < request.num_headers; ++i) {
    note_field(request.fields, request.headers[i], static_cast<SlotIndex>(i), http10);
  }
}

// Out of bytes: without kFill, the cursor records that the next call takes
// up at `at` with `step`.
template <bool kFill>
ParseResult ran_out(HeadCursor& cursor, HeadCursor::Step step, std::ptrdiff_t at,
                    std::ptrdiff_t token, std::size_t lines, int minor_version) {
  if constexpr (!kFill) {
    cursor.step = step;
    cursor.at = static_cast<std::uint32_t>(at);
    cursor.token = static_cast<std::uint32_t>(token);
    cursor.lines = static_cast<std::uint8_t>(lines);
    cursor.minor_version = static_cast<std::uint8_t>(minor_version);
  }
  return {ParseStatus::incomplete};
}

// The one grammar of a request head, in two forms. With kFill it parses a
// whole head from its first byte into `out`. Without, it fills nothing and
// goes on from where `cursor` says the last call ran out of bytes: each
// step below that can run out records where to take up again (a label the
// entry jumps to), so bytes already read are not read again, but for the
// few of a version or a CR that was cut off.
template <bool kFill>
ParseResult parse_head(std::string_view input, ParsedRequest* out, HeadCursor& cursor) {
  using Step = HeadCursor::Step;
  const char* const begin = input.data();
  const char* const end = begin + input.size();
  const char* p = begin;
  const char* token = begin;  // where the method, target, version, name or value read starts
  int minor_version = 1;
  std::size_t count = 0;
  HeaderSlot* slot = nullptr;
  char c = 0;

  // Out of bytes: the next call goes on at `at` with `step`.
  const auto stop = [&](Step step, const char* at) {
    return ran_out<kFill>(cursor, step, at - begin, token - begin, count, minor_version);
  };

  if constexpr (kFill) {
    out->method = {};
    out->target = {};
    out->num_headers = 0;
    out->body = {};
  }
  if (!kFill && cursor.at != 0) {
    p = begin + cursor.at;
    token = begin + cursor.token;
    count = cursor.lines;
    minor_version = cursor.minor_version;
    switch (cursor.step) {
      case Step::method: goto method;
      case Step::target: goto target;
      case Step::version: goto version;
      case Step::request_line_end: goto request_line_end;
      case Step::line_start: goto line_start;
      case Step::name: goto name;
      case Step::value: goto value;
    }
  }

  // request-line = method SP request-target SP HTTP-version (RFC 9112, section 3).
  // Exactly one SP between the parts: lenient whitespace splitting is what lets
  // two parsers disagree on where the target ends.
  // Nearly every request is a GET: four bytes compared settle its method.
  if (end - p >= 4 && std::memcmp(p, "GET ", 4) == 0) {
    p += 3;
  } else {
  method:
    p = skip_token(p, end);
  }
  if (p == end) return stop(Step::method, p);
  if (*p != ' ' || p == token) return {ParseStatus::malformed};
  if constexpr (kFill) out->method = view(token, p);
  ++p;

  token = p;
target:
  p = skip_target_words(p, end);
  while (p != end && has_class(*p, kTarget)) ++p;
  if (p == end) return stop(Step::target, p);
  if (*p != ' ' || p == token) return {ParseStatus::malformed};
  if constexpr (kFill) out->target = view(token, p);
  ++p;

  // HTTP-version = "HTTP/" DIGIT "." DIGIT, name case-sensitive (RFC 9112,
  // section 2.3); only major version 1 is served.
  // Nearly always all of it is there: one comparison of a word, then the
  // byte loop only where that does not settle it. Cut short, it is read
  // again from its start.
  token = p;
version:
  if (std::endian::native == std::endian::little && end - p >= 8 &&
      (load_word(p) & kLowSevenBytes) == kHttp1Prefix) {
    p += 7;
  } else {
    for (const char expected : std::string_view("HTTP/1.")) {
      if (p == end) return stop(Step::version, token);
      if (*p != expected) return {ParseStatus::malformed};
      ++p;
    }
  }
  if (p == end) return stop(Step::version, token);
  if (*p < '0' || *p > '9') return {ParseStatus::malformed};
  minor_version = *p - '0';
  ++p;
request_line_end:
  if (!crlf_at(p, end)) {
    if (const LineEnd e = consume_line_end(p, end); e != LineEnd::ok) {
      if (e == LineEnd::malformed) return {ParseStatus::malformed};
      return stop(Step::request_line_end, p);
    }
  }

  // field-line = field-name ":" OWS field-value OWS (RFC 9112, section 5).
  for (;;) {
  line_start:
    if (p == end) return stop(Step::line_start, p);
    if (*p == '\r' || *p == '\n') {
      if (const LineEnd e = consume_line_end(p, end); e != LineEnd::ok) {
        if (e == LineEnd::malformed) return {ParseStatus::malformed};
        return stop(Step::line_start, p);
      }
      if constexpr (kFill) {
        out->minor_version = minor_version;
        note_slots(*out);
      }
      return {ParseStatus::complete, static_cast<std::size_t>(p - begin)};
    }
    // Another header line starts here; decided before it is read, so the
    // answer does not depend on how much of that line has arrived.
    if (count == kMaxHeaderSlots) return {ParseStatus::too_many_headers};

    if constexpr (kFill) slot = &out->headers[count];
    if (is_space_or_tab(*p)) {
      // A line starting with SP or HTAB is an obsolete line fold (RFC 9112,
      // section 5.2). It is handed on as a slot with an empty name; the
      // caller decides what to do with it.
      if constexpr (kFill) slot->name = view(p, p);
    } else {
      token = p;
    name:
      p = skip_token(p, end);
      if (p == end) return stop(Step::name, p);
      // Whitespace between name and colon must be refused (RFC 9112, section 5.1).
      if (*p != ':' || p == token) return {ParseStatus::malformed};
      if constexpr (kFill) slot->name = view(token, p);
      ++p;
    }

    while (p != end && is_space_or_tab(*p)) ++p;
    token = p;
  value:
    for (;;) {
      p = skip_value_bytes(p, end);
      if (p == end) return stop(Step::value, p);
      c = *p;
      if (c == '\r' || c == '\n') break;
      if (!has_class(c, kValue)) return {ParseStatus::malformed};
      ++p;
    }
    if constexpr (kFill) {
      const char* value_end = p;  // just past the last byte that is not OWS
      while (value_end != token && is_space_or_tab(value_end[-1])) --value_end;
      slot->value = view(token, value_end);
    }
    if (!crlf_at(p, end)) {
      if (const LineEnd e = consume_line_end(p, end); e != LineEnd::ok) {
        if (e == LineEnd::malformed) return {ParseStatus::malformed};
        return stop(Step::value, p);
      }
    }
    ++count;
    if constexpr (kFill) out->num_headers = count;
  }
}

}  // namespace

ParseResult parse_request(std::string_view input, ParsedRequest& out) {
  HeadCursor unused;
  return parse_head<true>(input, &out, unused);
}

void note_fields(ParsedRequest& request) { note_slots(request); }

ParseStatus resume_parse(std::string_view input, HeadCursor& cursor) {
  if (cursor.status != ParseStatus::incomplete) return cursor.status;
  cursor.status = parse_head<false>(input, nullptr, cursor).status;
  return cursor.status;
}

}  // namespace lirn::http1
