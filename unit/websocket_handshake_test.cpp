// The opening handshake as RFC 6455 §4.2.1 and §4.2.2 describe what a
// server accepts, refuses with 400, or refuses with 426.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lirn/websocket/handshake.h"

namespace {

using lirn::Method;
using lirn::Request;
using lirn::Version;

// Builds client requests in memory and checks how the library judges them as WebSocket opening
// handshakes and which subprotocol it picks. A request starts from the header lines in kGood, has
// one part changed, and goes to check_handshake or choose_protocol. The header lines are added one
// by one in the order given, so a name may occur twice, which the tests of split lists need.
Request handshake(std::vector<std::pair<std::string, std::string>> lines) {
  Request r;
  r.method = Method::GET;
  r.method_name = "GET";
  r.target = "/chat";
  for (const auto& [name, value] : lines) r.header.add_custom(name, value);
  return r;
}

// The accepted baseline. Each refused row departs from it in one respect, so a refusal can be put
// down to that change. The key is 24 base64 characters ending in two pads, which makes 16 bytes.
const std::vector<std::pair<std::string, std::string>> kGood = {
    {"Host", "server.example.com"},  {"Upgrade", "websocket"},
    {"Connection", "Upgrade"},       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
    {"Sec-WebSocket-Version", "13"},
};

// kGood with the line `name` set to `value`, or left out when value is null.
Request with(const std::string& name, const char* value) {
  auto lines = kGood;
  // The name is matched exactly, case included. The new line goes to the end, so a replaced field
  // also changes its place in the order.
  std::erase_if(lines, [&](const auto& l) { return l.first == name; });
  if (value) lines.emplace_back(name, value);
  return handshake(lines);
}

TEST(WebSocketHandshake, AcceptsAndRefuses) {
  struct Row {
    const char* what;
    Request request;
    // 0 stands for an accepted handshake, otherwise the HTTP status of the refusal.
    int status;
  };
  std::vector<Row> rows;
  rows.push_back({"the RFC's example", handshake(kGood), 0});
  rows.push_back({"tokens in other case, in lists", with("Connection", "keep-alive, UPGRADE"), 0});
  rows.push_back({"Upgrade in a list", with("Upgrade", "foo/1, WebSocket"), 0});
  rows.push_back(
      {"key with spaces around", with("Sec-WebSocket-Key", " dGhlIHNhbXBsZSBub25jZQ== "), 0});
  rows.push_back({"no Upgrade line", with("Upgrade", nullptr), 426});
  rows.push_back({"Upgrade to something else", with("Upgrade", "h2c"), 426});
  rows.push_back({"version 8", with("Sec-WebSocket-Version", "8"), 426});
  rows.push_back({"no version", with("Sec-WebSocket-Version", nullptr), 426});
  rows.push_back({"no Connection line", with("Connection", nullptr), 400});
  rows.push_back({"Connection without upgrade", with("Connection", "keep-alive"), 400});
  // Tokens must match whole: a search for the substring would find "upgrade" here and accept.
  rows.push_back({"Connection with upgrade inside a word", with("Connection", "upgraded"), 400});
  rows.push_back({"no key", with("Sec-WebSocket-Key", nullptr), 400});
  rows.push_back({"key of 15 bytes", with("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"), 400});
  // As long as a good key, 24 characters, but with one pad instead of two it decodes to 17 bytes,
  // so checking the text's length is not enough.
  rows.push_back({"key of 17 bytes", with("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="), 400});
  rows.push_back({"key not base64", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ!!"), 400});
  rows.push_back({"no Host", with("Host", nullptr), 400});
  Request http10 = handshake(kGood);
  http10.version = Version::HTTP_1_0;
  rows.push_back({"HTTP/1.0", http10, 400});
  Request post = handshake(kGood);
  post.method = Method::POST;
  post.method_name = "POST";
  rows.push_back({"POST", post, 400});
  // A field sent as two lines is one list (RFC 9110 §5.3).
  auto split = kGood;
  split.emplace_back("Connection", "keep-alive");
  // Matches the value too, so the keep-alive line just added stays. Connection ends up on three
  // lines with the upgrade token on the last, and reading just the first line would refuse it.
  std::erase_if(split,
                [](const auto& l) { return l.first == "Connection" && l.second == "Upgrade"; });
  split.insert(split.begin(), {"Connection", "keep-alive"});
  split.emplace_back("Connection", "upgrade");
  rows.push_back({"Connection as several lines", handshake(split), 0});
  for (const Row& row : rows) {
    const auto check = lirn::websocket::check_handshake(row.request);
    EXPECT_EQ(check.status, row.status) << row.what;
    if (row.status == 0) {
      // Every accepted row carries the same key, and it must come back without the spaces one row
      // puts around it.
      EXPECT_EQ(check.key, "dGhlIHNhbXBsZSBub25jZQ==") << row.what;
    } else {
      EXPECT_FALSE(check.why.empty()) << row.what;
    }
  }
}

TEST(WebSocketHandshake, ProtocolIsTheApplicationsFirstTheClientOffers) {
  const std::vector<std::string> mine = {"chat.v2", "chat"};
  auto lines = kGood;
  lines.emplace_back("Sec-WebSocket-Protocol", "chat, superchat");
  // "chat.v2" ranks first in mine but is not offered yet, so the choice falls to "chat".
  EXPECT_EQ(lirn::websocket::choose_protocol(handshake(lines), mine), "chat");
  // Offered on a second line, the application's first choice wins.
  lines.emplace_back("Sec-WebSocket-Protocol", "chat.v2");
  EXPECT_EQ(lirn::websocket::choose_protocol(handshake(lines), mine), "chat.v2");
  // Names compare exactly (RFC 7936 §2).
  lines = kGood;
  lines.emplace_back("Sec-WebSocket-Protocol", "CHAT");
  EXPECT_EQ(lirn::websocket::choose_protocol(handshake(lines), mine), "");
  // No offer at all gives the same empty result as an offer with nothing in common.
  EXPECT_EQ(lirn::websocket::choose_protocol(handshake(kGood), mine), "");
  lines = kGood;
  lines.emplace_back("Sec-WebSocket-Protocol", "other");
  EXPECT_EQ(lirn::websocket::choose_protocol(handshake(lines), mine), "");
}

}  // namespace
