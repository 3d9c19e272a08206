#pragma once
// Texts written as JSON strings (RFC 8259, section 7), so that a value from
// a request can go into a JSON answer without ending the string early.
//
// The result is quoted and holds: `\"` and `\\` for a quote and a
// backslash; `\b`, `\f`, `\n`, `\r`, `\t` for those control bytes and
// `\u00XX` for the other bytes below 0x20; well-formed UTF-8 as it is (no
// `\u` escapes for it). Every byte that is not part of a well-formed UTF-8
// sequence (a stray continuation byte, a cut-off or overlong sequence, a
// surrogate, anything above U+10FFFF) becomes U+FFFD, one per byte, so the
// answer is always valid UTF-8 and valid JSON.

#include <string>
#include <string_view>

namespace lirn {

// `text` as a JSON string, quotes included: json_string("a\"b") is "a\"b".
std::string json_string(std::string_view text);
// The same, appended to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace lirn
