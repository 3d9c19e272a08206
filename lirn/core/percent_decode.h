#pragma once
// Percent-encoding of URI components (RFC 3986, section 2.1).
//
// Decoding works on bytes: "%41" becomes "A" and "%C3%A9" the two bytes of
// "é", whatever they spell; the result is not checked to be UTF-8, so an
// overlong form such as "%C0%AF" stays the two bytes C0 AF and never turns
// into "/". "%00" becomes a NUL byte inside the string: a caller that hands
// the text to a C function must check for it. A "%" not followed by two hex
// digits ("%", "%4", "%zz") is kept as it is, and decoding goes on after the
// "%": "%%41" is "%A". Decoding runs once: "%2541" is "%41".

#include <string>
#include <string_view>

namespace lirn {

// What a "+" stands for. In a path it is a plus sign; in a query or form
// value (application/x-www-form-urlencoded) it stands for a space.
enum class PlusSign { literal, space };

// `text` with every "%XY" (two hex digits, either case) replaced by its byte,
// and "+" by a space when `plus` says so.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::literal);
// The same, appended to `out`.
void append_percent_decoded(std::string& out, std::string_view text,
                            PlusSign plus = PlusSign::literal);

// `text` with every byte other than the unreserved ones (A-Z, a-z, 0-9 and
// "-", ".", "_", "~") written as "%XY" with upper-case hex digits: safe in a
// path segment, a query value and a cookie value, and percent_decode gives
// the text back.
std::string percent_encode(std::string_view text);

}  // namespace lirn
