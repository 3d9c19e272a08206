/*
 * Turns a Cookie into the text of one Set-Cookie header value, or into nothing. set_cookie_value
 * first puts the text fields and the date through the helpers, then applies the rules that tie
 * several fields together, and starts to append only when all have passed. The appending half
 * escapes nothing and relies wholly on those checks, so a text attribute added there needs its own
 * test first. No state is kept between calls.
 */
#include "lirn/core/cookie.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "lirn/core/header.h"

namespace lirn {
namespace {

// cookie-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool is_cookie_octet(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

// The empty value passes, and so does a bare pair of quotes. A single quote is too short to count
// as a pair, so it reaches the loop and is refused.
bool is_cookie_value(std::string_view value) {
  // cookie-value = *cookie-octet / ( DQUOTE *cookie-octet DQUOTE )
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  for (char c : value) {
    if (!is_cookie_octet(c)) return false;
  }
  return true;
}

// path-value = <any CHAR except CTLs or ";">; a path that does not begin
// with "/" is ignored by browsers, so it is refused here.
bool is_cookie_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == ';') return false;
  }
  return true;
}

// domain-value = <subdomain> (RFC 6265, section 4.1.1: letters, digits and
// "-" in labels of one byte or more, joined by "."); one leading "." is
// allowed, as browsers ignore it (section 5.2.3).
bool is_cookie_domain(std::string_view domain) {
  if (domain.starts_with('.')) domain.remove_prefix(1);
  // Measured after the leading dot is gone, so ".example.com" counts as 11 bytes and "." alone is
  // refused as empty.
  if (domain.empty() || domain.size() > 253) return false;
  // True while the current label has no byte yet: "a..b" fails at its second dot, "a." at the
  // final return.
  bool label_empty = true;
  for (char c : domain) {
    if (c == '.') {
      if (label_empty) return false;
      label_empty = true;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
    label_empty = false;
  }
  return !label_empty;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate, RFC 9110 section 5.6.7),
// the form of sane-cookie-date; nothing when the year has not four digits.
std::optional<std::string> imf_fixdate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor, unlike a plain cast, rounds down before 1970 too: half a second before the epoch gives
  // 23:59:59 of the previous day, and the time of day below is never negative.
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 1601 || year > 9999) return std::nullopt;
  const hh_mm_ss time{seconds - day};
  // With a four-digit year the text is 29 characters, so it fits with its terminating null.
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], year,
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return std::string(text);
}

std::string_view same_site_text(SameSite same_site) {
  switch (same_site) {
    case SameSite::lax: return "Lax";
    case SameSite::strict: return "Strict";
    case SameSite::none: return "None";
    case SameSite::unset: break;
  }
  return {};
}

}  // namespace

std::optional<std::string> set_cookie_value(const Cookie& cookie) {
  if (!is_token(cookie.name) || !is_cookie_value(cookie.value)) return std::nullopt;
  if (!cookie.path.empty() && !is_cookie_path(cookie.path)) return std::nullopt;
  if (!cookie.domain.empty() && !is_cookie_domain(cookie.domain)) return std::nullopt;
  std::optional<std::string> expires;
  if (cookie.expires) {
    expires = imf_fixdate(*cookie.expires);
    if (!expires) return std::nullopt;
  }
  if (cookie.max_age && *cookie.max_age < 0) return std::nullopt;
  if (cookie.same_site == SameSite::none && !cookie.secure) return std::nullopt;
  const std::string_view name = cookie.name;
  if (name.starts_with("__Secure-") && !cookie.secure) return std::nullopt;
  // The path must be exactly "/": an empty one or "/app" is refused under this prefix.
  if (name.starts_with("__Host-") &&
      (!cookie.secure || cookie.path != "/" || !cookie.domain.empty()))
    return std::nullopt;

  std::string out;
  // The fixed texts of all attributes take at most 72 of the 80 bytes, leaving 8 for the Max-Age
  // digits; a longer number only makes the string grow.
  out.reserve(name.size() + cookie.value.size() + cookie.path.size() + cookie.domain.size() +
              (expires ? expires->size() : 0) + 80);
  out.append(name).append("=").append(cookie.value);
  if (!cookie.path.empty()) out.append("; Path=").append(cookie.path);
  if (!cookie.domain.empty()) out.append("; Domain=").append(cookie.domain);
  if (expires) out.append("; Expires=").append(*expires);
  // Tests whether a value is present, not whether it is nonzero, so 0 is still written.
  if (cookie.max_age) out.append("; Max-Age=").append(std::to_string(*cookie.max_age));
  if (cookie.http_only) out.append("; HttpOnly");
  if (cookie.secure) out.append("; Secure");
  if (cookie.same_site != SameSite::unset)
    out.append("; SameSite=").append(same_site_text(cookie.same_site));
  return out;
}

}  // namespace lirn
