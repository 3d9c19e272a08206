#pragma once
// The value of a Set-Cookie response header (RFC 6265, section 4.1), built
// from its parts and checked, so that a cookie a browser would drop, or a
// value that would add attributes of its own, never goes out.
//
//   lirn::Cookie session{.name = "session", .value = token, .path = "/",
//                        .http_only = true, .secure = true,
//                        .same_site = lirn::SameSite::lax};
//   if (auto line = lirn::set_cookie_value(session)) ctx.headers.add("Set-Cookie", *line);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lirn {

enum class SameSite { unset, lax, strict, none };

// Every member has a default, so that designated initializers may leave any
// of them out without a missing-initializer warning.
struct Cookie {
  std::string name{};   // an HTTP token
  std::string value{};  // cookie octets, optionally in double quotes
  std::string path{};   // empty: no Path attribute
  // Empty: no Domain attribute, and the cookie goes back to this host only.
  // Otherwise a host name ("example.com", or ".example.com", whose leading
  // dot browsers ignore) and the cookie goes to its subdomains too.
  std::string domain{};
  // When the browser drops the cookie; nothing: no Expires attribute. Sent
  // as an IMF-fixdate in GMT, to the second (RFC 6265, section 4.1.1).
  // Browsers prefer Max-Age when both are given; Expires is for clients
  // that know only it.
  std::optional<std::chrono::system_clock::time_point> expires{};
  std::optional<std::int64_t>
      max_age{};  // seconds; 0 removes the cookie; nothing: ends with the session
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::unset;  // unset: no SameSite attribute
};

// "name=value" and the attributes in the order Path, Domain, Expires,
// Max-Age, HttpOnly, Secure, SameSite; or nothing, when the cookie would be
// invalid:
// - the name is not a token (no "=", ";", space or control byte);
// - the value holds a byte that is not a cookie octet: a control byte, a
//   space, a double quote (other than a pair around the whole value), ",",
//   ";", "\" or a byte above 0x7E. Values are refused, not changed: to
//   store any text, percent_encode() it, whose output is all cookie octets;
// - the path does not begin with "/" or holds ";", a control byte or a byte
//   above 0x7E;
// - the domain holds anything but letters, digits, "-" and "." (so no ";",
//   space, CR or LF can add an attribute or a header line), has an empty
//   label ("a..b", a trailing dot; one leading dot is allowed) or is longer
//   than 253 bytes. The whole cookie is refused, never sent without its
//   Domain: a cookie silently widened or narrowed is worse than none;
// - expires lies before the year 1601 or after 9999 (browsers refuse the
//   date: RFC 6265, section 5.1.1);
// - max_age is negative;
// - SameSite=None without Secure, or a name beginning with "__Secure-"
//   without Secure or with "__Host-" without Secure and Path=/ or with a
//   Domain, which browsers drop.
std::optional<std::string> set_cookie_value(const Cookie& cookie);

}  // namespace lirn
