#pragma once
// The fields of a request head that the connection and the server act on,
// noted while the parser fills the header slots: one look at each line's
// name (its length, then its first byte), and a few steps more for the rare
// lines that decide the body's framing. Every later step reads this table
// instead of walking the lines again.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lirn::http1 {

// True when `text` equals `lower` (given in lower case) with the ASCII
// letters of `text` folded: header names compare case-insensitively.
// Inline: the parser asks it of every header line it notes.
inline bool field_name_is(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// "Expect: 100-continue" asks for an interim answer before the body; any
// other expectation cannot be met and is refused with 417 (RFC 9110,
// section 10.1.1). HTTP/1.0 has neither: there Expect is not noted.
enum class Expectation : std::uint8_t { none, continue_100, unmet };

// What the Content-Length and Transfer-Encoding lines said, in order.
// body_framing() turns it into a verdict.
struct FramingLines {
  bool any = false;                // a line of either name
  bool length = false;             // a Content-Length line with a valid value
  bool length_invalid = false;     // a Content-Length value that is no number, or differs
  bool transfer_encoding = false;  // a Transfer-Encoding line
  bool codings_valid = true;       // no empty coding in any of them
  bool any_coding = false;         // a coding in any of them
  bool several_codings = false;    // more than one coding in all of them
  bool chunked_before_last = false;
  bool last_is_chunked = false;
  std::size_t content_length = 0;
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

// The framing `lines` give a request of HTTP/1.`minor_version`.
Framing framing_of(const FramingLines& lines, int minor_version);

// The slot index a field is found at; kNoSlot when the head has none.
using SlotIndex = std::uint8_t;
inline constexpr SlotIndex kNoSlot = 0xff;

struct HeadFields {
  SlotIndex host = kNoSlot;        // the first Host line
  std::uint8_t hosts = 0;          // Host lines, counted up to 2
  SlotIndex connection = kNoSlot;  // the first Connection line: only it decides keep-alive
  SlotIndex upgrade = kNoSlot;     // the first Upgrade line
  SlotIndex content_type = kNoSlot;
  bool fold = false;  // a line that continues the one before (an empty name)
  Expectation expectation = Expectation::none;
  FramingLines framing;
};

// Adds the Content-Length or Transfer-Encoding line `name: value` (a name of
// 14 or 17 bytes) to `lines`. Out of line: most heads carry neither.
void note_framing_line(FramingLines& lines, std::string_view name, std::string_view value);

// Notes the header line at slot `index` in `fields`. `http10`: the request
// is HTTP/1.0, whose Expect lines mean nothing.
inline void note_field(HeadFields& fields, std::string_view name, std::string_view value,
                       SlotIndex index, bool http10) {
  const auto first_is = [&](char lower) { return (name[0] | 0x20) == lower; };
  switch (name.size()) {
    case 0: fields.fold = true; break;
    case 4:
      if (first_is('h') && field_name_is(name, "host")) {
        if (fields.hosts == 0) fields.host = index;
        if (fields.hosts < 2) ++fields.hosts;
      }
      break;
    case 6:
      if (!http10 && first_is('e') && field_name_is(name, "expect")) {
        if (!field_name_is(value, "100-continue")) {
          fields.expectation = Expectation::unmet;
        } else if (fields.expectation == Expectation::none) {
          fields.expectation = Expectation::continue_100;
        }
      }
      break;
    case 7:
      if (fields.upgrade == kNoSlot && first_is('u') && field_name_is(name, "upgrade"))
        fields.upgrade = index;
      break;
    case 10:
      if (fields.connection == kNoSlot && first_is('c') && field_name_is(name, "connection"))
        fields.connection = index;
      break;
    case 12:
      if (fields.content_type == kNoSlot && first_is('c') && field_name_is(name, "content-type"))
        fields.content_type = index;
      break;
    case 14:
    case 17: note_framing_line(fields.framing, name, value); break;
    default: break;
  }
}

}  // namespace lirn::http1
