/*
 * Judges an HTTP request as a WebSocket handshake and computes the values that accept it.
 * check_handshake tests one requirement at a time and returns at the first that fails, so `status`
 * and `why` describe that one alone; when all pass, `status` stays 0 and `key` holds the text
 * accept_value hashes. choose_protocol is separate and refuses nothing: no match gives an empty
 * view. Header lists go through list_has, which compares whole items.
 */
#include "lirn/websocket/handshake.h"

#include "lirn/core/ascii.h"
#include "lirn/websocket/base64.h"
#include "lirn/websocket/sha1.h"

namespace lirn::websocket {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Looks for `item` among whole items, so "chat" is not found in "superchat, v2". On the last item
// `comma` is npos and substr takes all that is left; an empty list is thus compared once, as one
// empty item.
bool list_has(std::string_view list, std::string_view item, bool ignore_case) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view here = trim_spaces(list.substr(0, comma));
    if (ignore_case ? eq_ignore_case(here, item) : here == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// True when any line named `name` holds `item` in its list (a field may
// be sent as several lines, RFC 9110 §5.3).
bool any_line_has(const Header& header, std::string_view name, std::string_view item,
                  bool ignore_case = true) {
  for (const auto& pair : header) {
    if (eq_ignore_case(pair.first, name) && list_has(pair.second, item, ignore_case)) return true;
  }
  return false;
}

}  // namespace

bool list_has_token(std::string_view list, std::string_view token) {
  return list_has(list, token, true);
}

HandshakeCheck check_handshake(const Request& request) {
  HandshakeCheck out;
  // Tested before the method, so a plain POST with no Upgrade line gets 426 and the hint, not a
  // 400 about its method.
  if (!any_line_has(request.header, "Upgrade", "websocket")) {
    out.status = 426;
    out.why =
        "This address takes WebSocket connections only: send a GET with \"Upgrade: websocket\".\n";
    return out;
  }
  if (request.method != Method::GET || request.method_name != "GET") {
    out.status = 400;
    out.why = "A WebSocket handshake is a GET request.\n";
    return out;
  }
  if (request.version != Version::HTTP_1_1) {
    out.status = 400;
    out.why = "A WebSocket handshake needs HTTP/1.1.\n";
    return out;
  }
  if (!any_line_has(request.header, "Connection", "upgrade")) {
    out.status = 400;
    out.why = "A WebSocket handshake needs \"Connection: Upgrade\".\n";
    return out;
  }
  if (!request.header.get("Host")) {
    out.status = 400;
    out.why = "A WebSocket handshake needs a Host line.\n";
    return out;
  }
  const auto version = request.header.get("Sec-WebSocket-Version");
  if (!version || trim_spaces(*version) != kVersion) {
    out.status = 426;
    out.why = "This server speaks WebSocket version 13 only: send \"Sec-WebSocket-Version: 13\".\n";
    return out;
  }
  const auto key = request.header.get("Sec-WebSocket-Key");
  // A missing key becomes an empty view and fails the size test below like a malformed one.
  const std::string_view k = key ? trim_spaces(*key) : std::string_view{};
  const auto decoded = base64_decode(k);
  if (!decoded || decoded->size() != 16) {
    out.status = 400;
    out.why = "Sec-WebSocket-Key must be the base64 of 16 bytes.\n";
    return out;
  }
  // The encoded text is kept, not the 16 decoded bytes: the accept value is a hash over the key as
  // sent, less the spaces around it.
  out.key = k;
  return out;
}

std::string accept_value(std::string_view key) {
  Sha1 h;
  h.update(key);
  h.update(kGuid);
  // The digest is hashed bytes, not hex text: its 20 bytes become 28 base64 characters.
  const Sha1Digest d = h.finish();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string_view choose_protocol(const Request& request, std::span<const std::string> supported) {
  // Names compare exactly: RFC 7936 §2 makes subprotocol names case-sensitive.
  for (const std::string& mine : supported) {
    // The outer loop runs over `supported`, so with {"b", "a"} an offer of "a, b" gives "b". The
    // view returned points into `supported`, whose strings must outlive it.
    if (any_line_has(request.header, "Sec-WebSocket-Protocol", mine, false)) return mine;
  }
  return {};
}

}  // namespace lirn::websocket
