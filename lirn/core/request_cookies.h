#pragma once
// The cookies a request carries in its Cookie header lines (RFC 6265,
// section 4.2), read on demand: nothing is parsed unless a handler asks.
//
//   if (auto session = ctx.cookie("session")) check(*session);
//
// How a line is read, leniently, as what browsers and proxies send:
// - pairs are separated by ";", with or without the space RFC 6265 puts
//   after it; spaces and tabs around names and values are dropped;
// - the name is what comes before the first "=", the value all after it
//   (so a value may hold "="); a pair without "=" or with an empty name is
//   skipped, the pairs after it still count;
// - a pair of double quotes around the whole value is taken off (RFC 6265,
//   section 4.1.1 makes them syntax around the value, not value bytes); nothing
//   else is decoded: values are opaque bytes, "%41" stays "%41";
// - names compare exactly, letter case included (cookie names are
//   case-sensitive);
// - several Cookie lines (a proxy may split them, as HTTP/2 does, RFC 9113
//   section 8.2.3) are read as one, in arrival order.

#include <optional>
#include <string_view>
#include <vector>

namespace lirn {

class Header;

struct RequestCookie {
  std::string_view name;
  std::string_view value;  // without the double quotes around it
};

// Every well-formed pair of one Cookie line's value, in order.
std::vector<RequestCookie> parse_cookie_line(std::string_view line);

// The value of the first cookie called `name` in the Cookie lines of
// `header`. The first wins: browsers send the cookie with the longest Path
// first, then the one created earliest (RFC 6265, section 5.4, step 2), so
// the first of two cookies of one name is the one whose Path matches the
// request the most closely. The view points into `header`.
std::optional<std::string_view> find_cookie(const Header& header, std::string_view name);

// Every pair of every Cookie line of `header`, in order, repeats kept.
std::vector<RequestCookie> cookies_of(const Header& header);

}  // namespace lirn
