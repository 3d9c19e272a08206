#include "lirn/server/request_target.h"

#include <algorithm>

#include "lirn/base/byte_words.h"
#include "lirn/core/ascii.h"

namespace lirn {
namespace {

// The position of the last "?", or npos. Most targets have none, so the
// search goes backwards a word at a time and looks at bytes only in the word
// that holds one.
std::size_t last_question_mark(std::string_view target) {
  std::size_t n = target.size();
  while (n >= 8) {
    if (base::byte_is(base::load_word(target.data() + n - 8), '?') != 0) break;
    n -= 8;
  }
  while (n > 0) {
    --n;
    if (target[n] == '?') return n;
  }
  return std::string_view::npos;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986, section 3.1)
bool is_scheme_byte(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// A byte of a host or port: unreserved, "%" of pct-encoded, sub-delims
// (RFC 3986, section 3.2.2), and the brackets and colons of an IP literal.
// No "@": userinfo in an http(s) target is an error (RFC 9110, section
// 4.2.4).
bool is_authority_byte(char c) {
  return is_alpha(c) || is_digit(c) ||
         std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

// authority = host [ ":" port ] (RFC 9110, section 4.2.1; RFC 3986,
// section 3.2): the host not empty, brackets only around an IP literal,
// the port digits only.
bool is_authority(std::string_view authority) {
  for (const char c : authority) {
    if (!is_authority_byte(c)) return false;
  }
  std::size_t host_end = 0;
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  } else {
    host_end = std::min(authority.find(':'), authority.size());
    if (host_end == 0 ||
        authority.substr(0, host_end).find_first_of("[]") != std::string_view::npos)
      return false;
  }
  const std::string_view port = authority.substr(host_end);
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (const char c : port.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

TargetParts split_target(std::string_view target) {
  const std::size_t question = last_question_mark(target);
  if (question == std::string_view::npos) return {target, {}, false};
  return {target.substr(0, question), target.substr(question + 1), true};
}

TargetParts split_other_target(std::string_view target) {
  TargetParts parts;
  if (target == "*") {
    parts.form = TargetForm::asterisk;
    return parts;
  }
  // A target that does not begin with a scheme and its ":" is none of the
  // forms a server is sent; it is routed as it stands, and matches nothing
  // a pattern names.
  std::size_t colon = 0;
  if (!target.empty() && is_alpha(target[0])) {
    colon = 1;
    while (colon < target.size() && is_scheme_byte(target[colon])) ++colon;
  }
  if (colon == 0 || colon == target.size() || target[colon] != ':') return split_target(target);
  // absolute-form = absolute-URI (RFC 9112, section 3.2.2); of it a server
  // is sent the http and https schemes (any case, RFC 3986, section 3.1),
  // with an authority.
  parts.form = TargetForm::invalid;
  const std::string_view scheme = target.substr(0, colon);
  if (!eq_ignore_case(scheme, "http") && !eq_ignore_case(scheme, "https")) return parts;
  std::string_view rest = target.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  if (!is_authority(rest.substr(0, authority_end))) return parts;
  // The path and query, as origin-form would give them; an empty path is "/"
  // (RFC 9112, section 3.2.1), and then everything after the first "?" is
  // the query (a "?" inside it does not make a path of what precedes it).
  rest.remove_prefix(authority_end);
  if (rest.empty() || rest.front() == '?') {
    parts.path = "/";
    parts.has_query = !rest.empty();
    if (parts.has_query) parts.query = rest.substr(1);
  } else {
    parts = split_target(rest);
  }
  parts.form = TargetForm::absolute;
  return parts;
}

void parse_query_into(std::string_view query_text, OrderedMap& query) {
  if (query_text.empty()) return;  // most targets have no query
  std::size_t start = 0;
  while (start <= query_text.size()) {
    std::size_t amp = query_text.find('&', start);
    if (amp == std::string_view::npos) amp = query_text.size();
    const std::string_view pair = query_text.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      if (!pair.empty()) query.set(pair, "");
    } else if (eq > 0) {
      query.set(pair.substr(0, eq), pair.substr(eq + 1));
    }
    start = amp + 1;
  }
}

PathAndQuery parse_path_and_query(std::string_view target) {
  const TargetParts parts = split_target(target);
  PathAndQuery out;
  out.path = parts.path;
  parse_query_into(parts.query, out.query);
  return out;
}

std::string_view extract_path_only(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool connection_asks_keep_alive(std::string_view value) {
  return contains_ignore_case(value, "keep-alive");
}

}  // namespace lirn
