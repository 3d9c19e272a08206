/*
 * Checks set_cookie_value, which turns a Cookie into the text of a Set-Cookie header or returns
 * nullopt when the cookie breaks a rule. The first table fixes the exact text, including the order
 * Path, Domain, Expires, Max-Age, HttpOnly, Secure, SameSite, whichever of them are present. The
 * second starts from a cookie known to be valid and alters it once per case, so a refusal can be
 * traced to that change. Text that is no valid cookie value has to go through percent_encode
 * before it is stored in the Cookie.
 */
#include "lirn/core/cookie.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "lirn/core/percent_decode.h"

namespace lirn {
namespace {

using namespace std::string_literals;

// A moment as seconds (and milliseconds) since 1970, UTC.
std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t millis = 0) {
  // The sum is counted in milliseconds and converts without loss to the system clock's finer or
  // equal unit. So at(784111777, 999) lies 999 ms into its second, which the expires case needs to
  // show that the fraction is cut and not rounded up.
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::milliseconds(millis));
}

TEST(SetCookieValue, WritesTheAttributesInOrder) {
  struct Case {
    const char* name;
    // Fields a case does not name keep their defaults, which write nothing: that is why the first
    // case is just "id=42". C++ requires designated fields in declaration order, so a new field
    // must be named at its declared place.
    Cookie cookie;
    std::string expected;
  };
  // Zero counts as a value and not as unset: max_age 0 writes Max-Age=0, and at(0) writes the
  // first second of 1970. The time 784111777 is 9075 whole days plus 31777 seconds, which is
  // 08:49:37. For -1 the day must be rounded down to day -1, leaving 86399 seconds, or 23:59:59 on
  // 31 December 1969. In the last case percent_encode turns the space into %20 and each of the two
  // UTF-8 bytes into its own escape, so only characters allowed in a value remain.
  const Case cases[] = {
      {"name and value only", {.name = "id", .value = "42"}, "id=42"},
      {"empty value", {.name = "id", .value = ""}, "id="},
      {"quoted value", {.name = "id", .value = "\"a=b\""}, "id=\"a=b\""},
      {"every cookie octet",
       {.name = "k", .value = "!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~"},
       "k=!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~"},
      {"all attributes",
       {.name = "session",
        .value = "abc",
        .path = "/",
        .max_age = 3600,
        .http_only = true,
        .secure = true,
        .same_site = SameSite::lax},
       "session=abc; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
      {"removal",
       {.name = "session", .value = "", .path = "/", .max_age = 0},
       "session=; Path=/; Max-Age=0"},
      {"strict",
       {.name = "a", .value = "b", .same_site = SameSite::strict},
       "a=b; SameSite=Strict"},
      {"none with secure",
       {.name = "a", .value = "b", .secure = true, .same_site = SameSite::none},
       "a=b; Secure; SameSite=None"},
      {"path with a space and a comma",
       {.name = "a", .value = "b", .path = "/x y,z"},
       "a=b; Path=/x y,z"},
      {"__Secure- with secure",
       {.name = "__Secure-id", .value = "1", .secure = true},
       "__Secure-id=1; Secure"},
      {"__Host- with secure and path /",
       {.name = "__Host-id", .value = "1", .path = "/", .secure = true},
       "__Host-id=1; Path=/; Secure"},
      {"domain", {.name = "a", .value = "b", .domain = "example.com"}, "a=b; Domain=example.com"},
      {"domain with a leading dot, digits and hyphens",
       {.name = "a", .value = "b", .domain = ".my-site2.example"},
       "a=b; Domain=.my-site2.example"},
      {"expires",
       {.name = "a", .value = "b", .expires = at(784111777)},
       "a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
      {"expires drops the fraction of its second",
       {.name = "a", .value = "b", .expires = at(784111777, 999)},
       "a=b; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
      {"expires on a leap day",
       {.name = "a", .value = "b", .expires = at(951782400)},
       "a=b; Expires=Tue, 29 Feb 2000 00:00:00 GMT"},
      {"expires before 1970",
       {.name = "a", .value = "b", .expires = at(-1)},
       "a=b; Expires=Wed, 31 Dec 1969 23:59:59 GMT"},
      {"expires in 2100",
       {.name = "a", .value = "b", .expires = at(4102444800)},
       "a=b; Expires=Fri, 01 Jan 2100 00:00:00 GMT"},
      {"every attribute, in order",
       {.name = "session",
        .value = "abc",
        .path = "/app",
        .domain = "example.com",
        .expires = at(0),
        .max_age = 60,
        .http_only = true,
        .secure = true,
        .same_site = SameSite::strict},
       "session=abc; Path=/app; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
       "Max-Age=60; HttpOnly; Secure; SameSite=Strict"},
      {"any text, percent-encoded first",
       {.name = "note", .value = percent_encode("a b; c=\"d\"\r\n\xC3\xA9")},
       "note=a%20b%3B%20c%3D%22d%22%0D%0A%C3%A9"},
  };
  for (const Case& c : cases) {
    // The result is an optional, and an empty one equals no string, so a cookie refused by mistake
    // fails here too.
    EXPECT_EQ(set_cookie_value(c.cookie), c.expected) << c.name;
  }
}

TEST(SetCookieValue, RefusesWhatWouldBeInvalidOrDropped) {
  struct Case {
    const char* name;
    // A function rather than a ready cookie, so a case states only what it breaks, and may set
    // several fields where a rule depends on more than one.
    std::function<void(Cookie&)> change;  // applied to a valid cookie
  };
  // The s suffix on the strings with a NUL matters: without it the text would stop at that byte,
  // "a\0b" would become the valid name "a", and the case would no longer test a NUL. Quotes are
  // accepted only as a pair around the whole value, as the first table shows with "a=b" in quotes,
  // so a lone, inner or third quote is refused. One leading dot in a domain is accepted there too,
  // while two dots, a dot alone or a trailing one are refused here.
  const Case cases[] = {
      {"empty name", [](Cookie& c) { c.name = ""; }},
      {"= in the name", [](Cookie& c) { c.name = "a=b"; }},
      {"; in the name", [](Cookie& c) { c.name = "a;b"; }},
      {"space in the name", [](Cookie& c) { c.name = "a b"; }},
      {"NUL in the name", [](Cookie& c) { c.name = "a\0b"s; }},
      {"; in the value: a second attribute", [](Cookie& c) { c.value = "x; Domain=evil.example"; }},
      {"space in the value", [](Cookie& c) { c.value = "a b"; }},
      {"comma in the value", [](Cookie& c) { c.value = "a,b"; }},
      {"backslash in the value", [](Cookie& c) { c.value = "a\\b"; }},
      {"a lone quote", [](Cookie& c) { c.value = "\"abc"; }},
      {"a quote inside", [](Cookie& c) { c.value = "a\"b"; }},
      {"a quote inside quotes", [](Cookie& c) { c.value = "\"a\"b\""; }},
      {"CR LF in the value", [](Cookie& c) { c.value = "a\r\nSet-Cookie: x=1"; }},
      {"NUL in the value", [](Cookie& c) { c.value = "a\0"s; }},
      {"DEL in the value", [](Cookie& c) { c.value = "a\x7f"; }},
      {"UTF-8 in the value", [](Cookie& c) { c.value = "caf\xC3\xA9"; }},
      {"path without a leading /", [](Cookie& c) { c.path = "admin"; }},
      {"; in the path", [](Cookie& c) { c.path = "/a; HttpOnly"; }},
      {"control byte in the path", [](Cookie& c) { c.path = "/a\tb"; }},
      {"LF in the path", [](Cookie& c) { c.path = "/a\n"; }},
      {"byte above 0x7E in the path", [](Cookie& c) { c.path = "/\xC3\xA9"; }},
      {"negative max-age", [](Cookie& c) { c.max_age = -1; }},
      {"SameSite=None without Secure", [](Cookie& c) { c.same_site = SameSite::none; }},
      {"__Secure- without Secure", [](Cookie& c) { c.name = "__Secure-id"; }},
      {"__Host- without Secure",
       [](Cookie& c) {
         // The path meets the __Host- rule, so the missing Secure is the only thing wrong.
         c.name = "__Host-id";
         c.path = "/";
       }},
      {"__Host- with another path",
       [](Cookie& c) {
         // Secure is set here, which leaves the path "/app" as the only broken rule; the first
         // table accepts the same name with path "/".
         c.name = "__Host-id";
         c.secure = true;
         c.path = "/app";
       }},
      {"; in the domain: a second attribute", [](Cookie& c) { c.domain = "example.com; Secure"; }},
      {"CR LF in the domain: a header line of its own",
       [](Cookie& c) { c.domain = "example.com\r\nSet-Cookie: x=1"; }},
      {"CR alone in the domain", [](Cookie& c) { c.domain = "example.com\r"; }},
      {"space in the domain", [](Cookie& c) { c.domain = "example .com"; }},
      {"NUL in the domain", [](Cookie& c) { c.domain = "example\0.com"s; }},
      {"= in the domain", [](Cookie& c) { c.domain = "a=b.com"; }},
      {"a port in the domain", [](Cookie& c) { c.domain = "example.com:8080"; }},
      {"UTF-8 in the domain", [](Cookie& c) { c.domain = "caf\xC3\xA9.example"; }},
      {"an empty label", [](Cookie& c) { c.domain = "a..example"; }},
      {"a trailing dot", [](Cookie& c) { c.domain = "example.com."; }},
      {"only a dot", [](Cookie& c) { c.domain = "."; }},
      {"two leading dots", [](Cookie& c) { c.domain = "..example.com"; }},
      {"a domain longer than 253 bytes", [](Cookie& c) { c.domain = std::string(254, 'a'); }},
      {"__Host- with a domain",
       [](Cookie& c) {
         // Secure is set and the path is still "/" from the starting cookie, so only the domain is
         // at fault. The same domain is accepted for a cookie without the prefix.
         c.name = "__Host-id";
         c.secure = true;
         c.domain = "example.com";
       }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so changes do not add up. Secure and SameSite are left unset on
    // purpose: the cases for SameSite=None and for the __Secure- prefix rely on Secure being
    // absent and change just one field.
    Cookie cookie{.name = "id", .value = "42", .path = "/", .max_age = 60};
    // If this cookie were refused, each case below would pass for the wrong reason, so the test
    // stops here instead of going on.
    ASSERT_TRUE(set_cookie_value(cookie)) << "the starting cookie is valid";
    c.change(cookie);
    EXPECT_EQ(set_cookie_value(cookie), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace lirn
