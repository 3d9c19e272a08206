#include "lirn/core/cookie.h"

#include <string_view>

#include "lirn/core/header.h"

namespace lirn {
namespace {

// cookie-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool is_cookie_octet(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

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
  if (cookie.max_age && *cookie.max_age < 0) return std::nullopt;
  if (cookie.same_site == SameSite::none && !cookie.secure) return std::nullopt;
  const std::string_view name = cookie.name;
  if (name.starts_with("__Secure-") && !cookie.secure) return std::nullopt;
  if (name.starts_with("__Host-") && (!cookie.secure || cookie.path != "/")) return std::nullopt;

  std::string out;
  out.reserve(name.size() + cookie.value.size() + cookie.path.size() + 64);
  out.append(name).append("=").append(cookie.value);
  if (!cookie.path.empty()) out.append("; Path=").append(cookie.path);
  if (cookie.max_age) out.append("; Max-Age=").append(std::to_string(*cookie.max_age));
  if (cookie.http_only) out.append("; HttpOnly");
  if (cookie.secure) out.append("; Secure");
  if (cookie.same_site != SameSite::unset)
    out.append("; SameSite=").append(same_site_text(cookie.same_site));
  return out;
}

}  // namespace lirn
