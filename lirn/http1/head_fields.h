#pragma once
// The fields of a request head that the connection and the server act on,
// noted by the parser in one pass over the slots it filled, once the head is
// complete: one look at each line's name (its length, then a word or two of
// it), and a few steps more for the rare lines that decide the body's
// framing (in the manner of a handler per known header). Every later step
// reads this table instead of walking the lines again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lirn::http1 {

struct HeaderSlot {
  std::string_view name;
  std::string_view value;  // without the spaces and tabs around it
};

// True when `text` equals `lower` (given in lower case) with the ASCII
// letters of `text` folded: field names, transfer codings and the
// 100-continue expectation compare case-insensitively. Byte by byte, for
// texts of any bytes.
inline bool field_name_is(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether the field name `name`, of token bytes (RFC 9110, section 5.6.2)
// and of the size of `lower`, is `lower` (lower-case letters and "-", at
// least four) in any case, a few bytes a step: with the bit 0x20 set in each
// byte, an upper-case letter becomes its lower case, and no other token byte
// becomes a letter or "-".
template <std::size_t N>
inline bool token_name_is(const char* name, const char (&lower)[N]) {
  constexpr std::size_t n = N - 1;
  static_assert(n >= 4);
  const auto same = [&]<typename Word>(Word, std::size_t at) {
    Word a = 0;
    Word b = 0;
    std::memcpy(&a, name + at, sizeof a);
    std::memcpy(&b, lower + at, sizeof b);
    return (a | static_cast<Word>(0x2020202020202020ULL)) == b;
  };
  if constexpr (n < 8) {
    return same(std::uint32_t{}, 0) && same(std::uint32_t{}, n - 4);
  } else {
    for (std::size_t at = 0; at + 8 < n; at += 8) {
      if (!same(std::uint64_t{}, at)) return false;
    }
    return same(std::uint64_t{}, n - 8);
  }
}

// "Expect: 100-continue" asks for an interim answer before the body; any
// other expectation cannot be met and is refused with 417 (RFC 9110,
// section 10.1.1). HTTP/1.0 has neither: there Expect is not noted.
enum class Expectation : std::uint8_t { none, continue_100, unmet };

// What the Content-Length and Transfer-Encoding lines said, in order, as
// bits of HeadFields::framing; body_framing() turns them into a verdict.
// None set: the head has neither.
enum FramingBit : std::uint8_t {
  kLength = 1,              // a Content-Length line with a valid value
  kLengthInvalid = 2,       // a Content-Length value that is no number, or another text
  kTransferEncoding = 4,    // a Transfer-Encoding line
  kEmptyCoding = 8,         // an empty coding in one of them
  kSomeCoding = 16,         // a coding in one of them
  kSeveralCodings = 32,     // more than one coding in all of them
  kChunkedBeforeLast = 64,  // "chunked" followed by another coding
  kLastIsChunked = 128,     // the last coding so far is "chunked"
};

// How the body of a parsed request is framed (RFC 9112, section 6).
enum class BodyFraming {
  none,               // no body: neither Content-Length nor Transfer-Encoding
  content_length,     // exactly `content_length` bytes follow the head
  chunked,            // Transfer-Encoding: chunked alone: a chunked body follows
  transfer_encoding,  // another coding under chunked: not supported, answered 501
  invalid,            // ambiguous or malformed framing: answered 400
};

struct Framing {
  BodyFraming kind;
  std::size_t content_length = 0;
};

// The slot index a field is found at; kNoSlot when the head has none.
using SlotIndex = std::uint8_t;
inline constexpr SlotIndex kNoSlot = 0xff;

// Small, so that setting it up for each head costs a few stores.
struct HeadFields {
  SlotIndex host = kNoSlot;        // the first Host line
  std::uint8_t hosts = 0;          // Host lines
  SlotIndex connection = kNoSlot;  // the first Connection line: only it decides keep-alive
  SlotIndex upgrade = kNoSlot;     // the first Upgrade line
  SlotIndex content_type = kNoSlot;
  bool fold = false;  // a line that continues the one before (an empty name)
  Expectation expectation = Expectation::none;
  std::uint8_t framing = 0;        // FramingBit
  std::size_t content_length = 0;  // with kLength
  // The first Content-Length value, with kLength: a repeat must be this text.
  std::string_view content_length_text;
};

// The framing `fields` give a request of HTTP/1.`minor_version`.
Framing framing_of(const HeadFields& fields, int minor_version);

// Adds `line`, when it is a Content-Length or Transfer-Encoding line (a name
// of 14 or 17 bytes), to `fields`. Out of line: most heads carry neither.
void note_framing_line(HeadFields& fields, const HeaderSlot& line);

// Notes `line`, at slot `index`, in `fields`: a name of token bytes,
// or an empty one for a fold. `http10`: the request is HTTP/1.0, whose Expect
// lines mean nothing. Inline: the parser notes every line it reads.
[[gnu::always_inline]] inline void note_field(HeadFields& fields, const HeaderSlot& line,
                                              SlotIndex index, bool http10) {
  const char* const at = line.name.data();
  switch (line.name.size()) {
    case 0: fields.fold = true; break;
    case 4:
      if (token_name_is(at, "host")) {
        if (fields.hosts++ == 0) fields.host = index;
      }
      break;
    case 6:
      if (!http10 && token_name_is(at, "expect")) {
        if (!field_name_is(line.value, "100-continue")) {
          fields.expectation = Expectation::unmet;
        } else if (fields.expectation == Expectation::none) {
          fields.expectation = Expectation::continue_100;
        }
      }
      break;
    case 7:
      if (fields.upgrade == kNoSlot && token_name_is(at, "upgrade")) fields.upgrade = index;
      break;
    case 10:
      if (fields.connection == kNoSlot && token_name_is(at, "connection"))
        fields.connection = index;
      break;
    case 12:
      if (fields.content_type == kNoSlot && token_name_is(at, "content-type"))
        fields.content_type = index;
      break;
    case 14:
    case 17: note_framing_line(fields, line); break;
    default: break;
  }
}

}  // namespace lirn::http1
