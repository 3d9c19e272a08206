#include "lirn/server/listen_address.h"

#include "lirn/server/lenient_int.h"

namespace lirn {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The port of a text that names a host: digits only, 1 to 65535.
std::optional<std::int32_t> strict_port(std::string_view digits) {
  if (!all_digits(digits) || digits.size() > 5) return std::nullopt;
  std::int32_t port = 0;
  for (char c : digits) port = port * 10 + (c - '0');
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// Dotted decimal, four parts of 0 to 255, as inet_pton takes it.
bool is_ipv4_text(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (!all_digits(part) || part.size() > 3 || lenient_to_int32(part) > 255) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_ipv6_text(std::string_view text) {
  // The address itself is checked where the socket is bound; here only
  // that it is made of what an IPv6 text is made of.
  if (text.size() < 2 || text.find(':') == std::string_view::npos) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

std::optional<ListenAddress> with_host(std::string_view host, std::string_view port_text) {
  const std::optional<std::int32_t> port = strict_port(port_text);
  if (!port) return std::nullopt;
  if (host == "localhost") return ListenAddress{"127.0.0.1", AddressFamily::ipv4, *port};
  if (is_ipv4_text(host)) return ListenAddress{std::string(host), AddressFamily::ipv4, *port};
  return std::nullopt;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string_view host = text.substr(1, close - 1);
    const std::optional<std::int32_t> port = strict_port(text.substr(close + 2));
    if (!port || !is_ipv6_text(host)) return std::nullopt;
    return ListenAddress{std::string(host), AddressFamily::ipv6, *port};
  }
  if (!text.empty() && text.front() != ':') {
    const std::size_t colon = text.find(':');
    std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon);
    while (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
    if (!rest.empty()) return with_host(text.substr(0, colon), rest.substr(1));
  }

  // The port alone, read leniently.
  std::string_view digits = text;
  while (!digits.empty() && digits.front() == ':') digits.remove_prefix(1);
  while (!digits.empty() && digits.back() == ':') digits.remove_suffix(1);
  // "::1:8080" or "127.0.0.1" name an address, not a port: never serve on
  // the address's leading digits instead.
  if (digits.find_first_of(":.") != std::string_view::npos) return std::nullopt;
  const std::int32_t port = lenient_to_int32(digits);
  if (port <= 0) return std::nullopt;
  return ListenAddress{"", AddressFamily::ipv6, port};
}

}  // namespace lirn
