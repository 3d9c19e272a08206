// The message reader against cases rebuilt after the WebSocket conformance
// suite's groups: framing, pings and pongs, reserved bits, opcodes,
// fragmentation, UTF-8 handling, limits and close handling, and
// auto-fragmentation (10). Groups 12 and 13 (permessage-deflate), and the
// server's side of 10, need a server: websocket_conformance_test.cpp. Each case is
// what a client sends and what an endpoint that follows RFC 6455 reports
// of it, written from the RFC: the messages an echo server would echo, the
// pongs it would send, the close it would answer, or the code it fails the
// connection with. Every case is fed whole, a frame at a time, a byte at a
// time and in uneven pieces, and must come out the same every way.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lirn/websocket/frame.h"
#include "lirn/websocket/message_reader.h"

namespace {

using lirn::websocket::MessageReader;
using lirn::websocket::Opcode;

constexpr std::array<std::uint8_t, 4> kMask = {0x37, 0xfa, 0x21, 0x3d};

// A client's frame built by hand, so that it may break the rules: the
// reserved bits, any opcode, any length form, masked or not.
struct Frame {
  std::uint8_t opcode = 1;
  std::string payload;
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, 0..7
  bool masked = true;
  int length_form = 0;        // 0: the shortest; 16 or 64: that form whatever the length
  std::uint64_t claimed = 0;  // with length_form 64: a length to claim instead (0: the real one)
};

std::string bytes_of(const Frame& f) {
  std::string out;
  out += static_cast<char>((f.fin ? 0x80 : 0) | (f.rsv << 4) | f.opcode);
  const std::uint8_t m = f.masked ? 0x80 : 0;
  const std::uint64_t n = f.claimed ? f.claimed : f.payload.size();
  int form = f.length_form;
  if (form == 0) form = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (form == 7) {
    out += static_cast<char>(m | n);
  } else if (form == 16) {
    out += static_cast<char>(m | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(m | 127);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> (56 - 8 * i));
  }
  std::string payload = f.payload;
  if (f.masked) {
    out.append(reinterpret_cast<const char*>(kMask.data()), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ kMask[i % 4]);
  }
  return out + payload;
}

Frame text(std::string p, bool fin = true) {
  return {.opcode = 1, .payload = std::move(p), .fin = fin};
}
Frame binary(std::string p, bool fin = true) {
  return {.opcode = 2, .payload = std::move(p), .fin = fin};
}
Frame more(std::string p, bool fin = true) {
  return {.opcode = 0, .payload = std::move(p), .fin = fin};
}
Frame ping(std::string p = "") { return {.opcode = 9, .payload = std::move(p)}; }
Frame pong(std::string p = "") { return {.opcode = 10, .payload = std::move(p)}; }
Frame close_frame(std::string p = "") { return {.opcode = 8, .payload = std::move(p)}; }
Frame close_with(std::uint16_t code, std::string reason = "") {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return close_frame(p + reason);
}

// What an echo endpoint does with each event: "text:..", "binary:..",
// "pong:.." for a ping it answers, "pong-in:.." for a pong it takes,
// "close:code:reason" for a close, "fail:code" for a failure.
class Recorder final : public lirn::websocket::MessageHandler {
 public:
  std::vector<std::string> events;
  void on_message(Opcode op, std::string_view p) override {
    events.push_back((op == Opcode::text ? "text:" : "binary:") + std::string(p));
  }
  void on_ping(std::string_view p) override { events.push_back("pong:" + std::string(p)); }
  void on_pong(std::string_view p) override { events.push_back("pong-in:" + std::string(p)); }
  void on_close(std::uint16_t code, std::string_view reason) override {
    events.push_back("close:" + std::to_string(code) + ":" + std::string(reason));
  }
};

struct Case {
  std::string name;
  std::vector<Frame> frames;
  std::vector<std::string> expect;
  // For fail-fast cases: the offset in the stream of the byte that must
  // make the reader fail (fed a byte at a time, it fails on that byte).
  std::optional<std::size_t> fail_at = std::nullopt;
  std::size_t max_message = 1 << 20;
};

std::string fail(int code) { return "fail:" + std::to_string(code); }

// Feeds `stream` in pieces cut at `cuts`, and returns what came of it and
// the offset of the byte the reader failed on.
std::pair<std::vector<std::string>, std::optional<std::size_t>> run(
    const std::string& stream, const std::vector<std::size_t>& cuts, std::size_t max_message) {
  MessageReader reader(MessageReader::From::client, max_message);
  Recorder rec;
  std::string copy = stream;  // the reader unmasks in place
  std::size_t at = 0;
  std::optional<std::size_t> failed_on;
  for (std::size_t cut : cuts) {
    std::span<char> piece(copy.data() + at, cut - at);
    const std::size_t took = reader.feed(piece, rec);
    if (reader.failed()) {
      failed_on = at + took - 1;
      break;
    }
    if (took < piece.size()) {
      EXPECT_TRUE(reader.close_received()) << "the reader stopped short with no close";
      break;
    }
    at = cut;
  }
  if (reader.failed()) rec.events.push_back(fail(reader.failure_code()));
  return {rec.events, failed_on};
}

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  std::string stream;
  std::vector<std::size_t> per_frame;
  for (const Frame& f : c.frames) {
    stream += bytes_of(f);
    per_frame.push_back(stream.size());
  }
  std::vector<std::size_t> whole = {stream.size()}, bytewise, uneven;
  for (std::size_t i = 1; i <= stream.size(); ++i) bytewise.push_back(i);
  for (std::size_t i = 0, n = 1; i < stream.size(); n = n % 7 + 1) {
    i = std::min(stream.size(), i + n);
    uneven.push_back(i);
  }
  const auto [got_whole, at_whole] = run(stream, whole, c.max_message);
  EXPECT_EQ(got_whole, c.expect) << "fed whole";
  EXPECT_EQ(run(stream, per_frame, c.max_message).first, c.expect) << "fed a frame at a time";
  const auto [got_bytes, at_bytes] = run(stream, bytewise, c.max_message);
  EXPECT_EQ(got_bytes, c.expect) << "fed a byte at a time";
  EXPECT_EQ(run(stream, uneven, c.max_message).first, c.expect) << "fed in uneven pieces";
  if (c.fail_at) {
    EXPECT_EQ(at_bytes, c.fail_at) << "failed on the wrong byte";
  }
}

std::string stars(std::size_t n) { return std::string(n, '*'); }

std::vector<Case> framing_cases() {
  std::vector<Case> cases;
  // Group 1: text and binary of every length form's edges.
  for (std::size_t n : {0, 125, 126, 127, 128, 65535, 65536}) {
    cases.push_back({"1.1 text of " + std::to_string(n), {text(stars(n))}, {"text:" + stars(n)}});
    cases.push_back({"1.2 binary of " + std::to_string(n),
                     {binary(std::string(n, '\xfe'))},
                     {"binary:" + std::string(n, '\xfe')}});
  }
  // Lengths not in their shortest form, and the 64-bit form's top bit (§5.2).
  cases.push_back(
      {"length 5 in the 16-bit form", {{.payload = "Hello", .length_form = 16}}, {fail(1002)}, 3});
  cases.push_back({"length 125 in the 16-bit form",
                   {{.payload = stars(125), .length_form = 16}},
                   {fail(1002)},
                   3});
  cases.push_back({"length 200 in the 64-bit form",
                   {{.payload = stars(200), .length_form = 64}},
                   {fail(1002)},
                   9});
  cases.push_back({"length 65535 in the 64-bit form",
                   {{.payload = stars(65535), .length_form = 64}},
                   {fail(1002)},
                   9});
  cases.push_back({"64-bit length with the top bit set",
                   {{.payload = "", .length_form = 64, .claimed = 0x8000000000000001ull}},
                   {fail(1002)},
                   9});
  // §5.1: a server fails a connection on an unmasked frame.
  cases.push_back({"unmasked text", {{.payload = "Hello", .masked = false}}, {fail(1002)}, 1});
  cases.push_back({"unmasked after a masked one",
                   {text("a"), {.payload = "b", .masked = false}},
                   {"text:a", fail(1002)},
                   8});
  // Group 2: pings and pongs.
  cases.push_back({"2.1 ping, no payload", {ping()}, {"pong:"}});
  cases.push_back({"2.2 ping with text", {ping("Hello, world!")}, {"pong:Hello, world!"}});
  cases.push_back({"2.3 ping with binary",
                   {ping(std::string("\x00\xff\xfe\xfd\xfc\xfb\x00\xff", 8))},
                   {std::string("pong:\x00\xff\xfe\xfd\xfc\xfb\x00\xff", 13)}});
  cases.push_back({"2.4 ping of 125", {ping(stars(125))}, {"pong:" + stars(125)}});
  cases.push_back({"2.5 ping of 126", {ping(stars(126))}, {fail(1002)}, 1});
  cases.push_back({"2.7 unsolicited pong", {pong()}, {"pong-in:"}});
  cases.push_back(
      {"2.8 unsolicited pong with payload", {pong("unsolicited")}, {"pong-in:unsolicited"}});
  cases.push_back({"2.9 pong then ping", {pong("x"), ping("y")}, {"pong-in:x", "pong:y"}});
  {
    Case c{"2.10 ten pings", {}, {}};
    for (int i = 0; i < 10; ++i) {
      c.frames.push_back(ping("p" + std::to_string(i)));
      c.expect.push_back("pong:p" + std::to_string(i));
    }
    cases.push_back(c);
  }
  // Group 3: reserved bits, with no extension agreed (§5.2).
  for (std::uint8_t rsv = 1; rsv <= 7; ++rsv) {
    cases.push_back({"3 rsv " + std::to_string(rsv) + " on text",
                     {{.payload = "Hello", .rsv = rsv}},
                     {fail(1002)},
                     0});
  }
  cases.push_back({"3.2 rsv after a good text",
                   {text("Hello"), {.payload = "Hello", .rsv = 2}, ping()},
                   {"text:Hello", fail(1002)},
                   11});
  cases.push_back(
      {"3.5 rsv on binary", {{.opcode = 2, .payload = "\x01", .rsv = 5}}, {fail(1002)}, 0});
  cases.push_back({"3.6 rsv on ping", {{.opcode = 9, .payload = "x", .rsv = 6}}, {fail(1002)}, 0});
  cases.push_back({"3.7 rsv on close", {{.opcode = 8, .payload = "", .rsv = 7}}, {fail(1002)}, 0});
  // Group 4: opcodes no one has defined.
  for (std::uint8_t op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    cases.push_back({"4 opcode " + std::to_string(op),
                     {text("Hello"), {.opcode = op, .payload = "x"}, ping()},
                     {"text:Hello", fail(1002)},
                     11});
  }
  return cases;
}

std::vector<Case> fragmentation_cases() {
  std::vector<Case> cases;
  cases.push_back({"5.1 fragmented ping",
                   {{.opcode = 9, .payload = "frag", .fin = false}, more("ment")},
                   {fail(1002)},
                   0});
  cases.push_back({"5.2 fragmented pong",
                   {{.opcode = 10, .payload = "frag", .fin = false}, more("ment")},
                   {fail(1002)},
                   0});
  cases.push_back({"5.3 text in two", {text("frag", false), more("ment")}, {"text:fragment"}});
  cases.push_back({"5.5 text in one-byte fragments",
                   {text("f", false), more("r", false), more("a", false), more("g")},
                   {"text:frag"}});
  cases.push_back({"5.6 ping between fragments",
                   {text("frag", false), ping("p"), more("ment")},
                   {"pong:p", "text:fragment"}});
  cases.push_back({"5.8 pong and ping between fragments",
                   {binary("\x01", false), pong("q"), more("\x02", false), ping("p"), more("\x03")},
                   {"pong-in:q", "pong:p", "binary:\x01\x02\x03"}});
  cases.push_back(
      {"5.9 continuation with nothing begun", {more("ment"), text("Hello")}, {fail(1002)}, 0});
  cases.push_back({"5.10 unfinished continuation with nothing begun",
                   {more("frag", false), more("ment")},
                   {fail(1002)},
                   0});
  cases.push_back({"5.12 continuation after a whole message",
                   {text("one"), more("two")},
                   {"text:one", fail(1002)},
                   9});
  cases.push_back({"5.15 new text inside a message",
                   {text("frag", false), more("ment", false), text("x")},
                   {fail(1002)},
                   20});
  cases.push_back({"5.16 binary inside a text", {text("a", false), binary("b")}, {fail(1002)}, 7});
  cases.push_back(
      {"5.19 fragments with pings and empty ones",
       {text("", false), more("a", false), ping("1"), more("", false), ping("2"), more("b")},
       {"pong:1", "pong:2", "text:ab"}});
  cases.push_back({"empty binary then text", {binary(""), text("")}, {"binary:", "text:"}});
  return cases;
}

// `message` cut into frames of `piece` bytes (the last may be shorter), as
// a client that fragments on its own sends it.
std::vector<Frame> in_pieces(std::uint8_t opcode, const std::string& message, std::size_t piece) {
  std::vector<Frame> frames;
  for (std::size_t at = 0; at < message.size(); at += piece) {
    const bool last = at + piece >= message.size();
    frames.push_back({.opcode = static_cast<std::uint8_t>(at == 0 ? opcode : 0),
                      .payload = message.substr(at, piece),
                      .fin = last});
  }
  return frames;
}

// Group 10: a message the client fragments however it likes comes out
// whole, the same as if it had come in one frame; a ping between the
// fragments is answered at once.
std::vector<Case> auto_fragmentation_cases() {
  std::vector<Case> cases;
  std::string mixed;  // text of one- to four-byte characters, cut anywhere
  while (mixed.size() < 65536) mixed += "a\xc2\xb5\xe2\x82\xac\xf0\x9f\x98\x80";
  struct Split {
    std::size_t size;
    std::size_t piece;
  };
  for (const Split s : {Split{65536, 1300}, Split{65536, 65535}, Split{65536, 125},
                        Split{65536, 126}, Split{4096, 1}, Split{70000, 7000}, Split{1, 1}}) {
    const std::string name = std::to_string(s.size) + " in fragments of " + std::to_string(s.piece);
    const std::string t = mixed.substr(0, s.size);
    const std::string b(s.size, '\x8f');
    // The text's pieces may end inside a character: checked across them.
    const bool whole_characters = (static_cast<unsigned char>(mixed[s.size]) & 0xC0) != 0x80;
    cases.push_back({"10.1 text of " + name,
                     in_pieces(1, t, s.piece),
                     {whole_characters ? "text:" + t : fail(1007)}});
    cases.push_back({"10.1 binary of " + name, in_pieces(2, b, s.piece), {"binary:" + b}});
  }
  std::vector<Frame> with_ping = in_pieces(1, stars(5000), 1000);
  with_ping.insert(with_ping.begin() + 2, ping("between"));
  cases.push_back(
      {"10.1 a ping between fragments", with_ping, {"pong:between", "text:" + stars(5000)}});
  return cases;
}

// Group 6: text as UTF-8. The suite sends each of its cases whole, a frame
// per byte, and chopped into one-byte writes: here as one frame, and as a
// fragment per byte (the chopping is check()'s bytewise feed).
std::vector<Case> utf8_cases() {
  struct Sample {
    const char* name;
    std::string text;
    bool valid;
  };
  const Sample samples[] = {
      {"6.2 Hello-mu", "Hello-\xc2\xb5@\xc3\x9f\xc3\xb6\xc3\xa4\xc3\xbc\xc3\xa0\xc3\xa1-UTF-8!!",
       true},
      {"6.5 kosme", "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", true},
      {"6.7 first of one byte", std::string("\x00", 1), true},
      {"6.7 first of two", "\xc2\x80", true},
      {"6.7 first of three", "\xe0\xa0\x80", true},
      {"6.7 first of four", "\xf0\x90\x80\x80", true},
      {"6.8 five bytes", "\xf8\x88\x80\x80\x80", false},
      {"6.8 six bytes", "\xfc\x84\x80\x80\x80\x80", false},
      {"6.9 last of one", "\x7f", true},
      {"6.9 last of two", "\xdf\xbf", true},
      {"6.9 last of three", "\xef\xbf\xbf", true},
      {"6.9 last of four under U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"6.9 four bytes beyond", "\xf7\xbf\xbf\xbf", false},
      {"6.10 U+D7FF", "\xed\x9f\xbf", true},
      {"6.10 U+E000", "\xee\x80\x80", true},
      {"6.10 U+FFFD", "\xef\xbf\xbd", true},
      {"6.10 U+110000", "\xf4\x90\x80\x80", false},
      {"6.11 lone continuation", "\x80", false},
      {"6.11 lone last continuation", "\xbf", false},
      {"6.11 continuations", "\x80\xbf\x80\xbf", false},
      {"6.12 lonely lead of two", "\xc0\x20", false},
      {"6.12 lonely lead of three", "\xe0\x20", false},
      {"6.12 lonely lead of four", "\xf0\x20", false},
      {"6.13 three without its last", "\xe0\x80", false},
      {"6.13 four without its last", "\xf0\x80\x80", false},
      {"6.14 two cut at the end", "ab\xdf", false},
      {"6.14 three cut at the end", "ab\xef\xbf", false},
      {"6.14 four cut at the end", "ab\xf4\x8f\xbf", false},
      {"6.15 cut sequences in a row", "\xc0\xe0\x80\xf0\x80\x80", false},
      {"6.16 fe", "\xfe", false},
      {"6.16 ff", "\xff", false},
      {"6.16 fefeffff", "\xfe\xfe\xff\xff", false},
      {"6.17 overlong slash of two", "\xc0\xaf", false},
      {"6.17 overlong slash of three", "\xe0\x80\xaf", false},
      {"6.17 overlong slash of four", "\xf0\x80\x80\xaf", false},
      {"6.18 largest overlong of two", "\xc1\xbf", false},
      {"6.18 largest overlong of three", "\xe0\x9f\xbf", false},
      {"6.18 largest overlong of four", "\xf0\x8f\xbf\xbf", false},
      {"6.19 overlong NUL", "\xc0\x80", false},
      {"6.19 overlong NUL of three", "\xe0\x80\x80", false},
      {"6.20 lone high surrogate", "\xed\xa0\x80", false},
      {"6.20 lone low surrogate", "\xed\xbf\xbf", false},
      {"6.21 surrogate pair", "\xed\xa0\x80\xed\xb0\x80", false},
      {"6.22 U+FFFE (a noncharacter, but UTF-8)", "\xef\xbf\xbe", true},
      {"6.22 U+10FFFE", "\xf4\x8f\xbf\xbe", true},
      {"6.23 U+FEFF", "\xef\xbb\xbf", true},
  };
  std::vector<Case> cases;
  for (const Sample& s : samples) {
    const std::vector<std::string> expect = {s.valid ? "text:" + s.text : fail(1007)};
    cases.push_back({std::string(s.name) + ", one frame", {text(s.text)}, expect});
    Case per_byte{std::string(s.name) + ", a fragment per byte", {}, expect};
    for (std::size_t i = 0; i < s.text.size(); ++i) {
      per_byte.frames.push_back(i == 0 ? text(s.text.substr(0, 1), s.text.size() == 1)
                                       : more(s.text.substr(i, 1), i + 1 == s.text.size()));
    }
    cases.push_back(per_byte);
  }
  // 6.3 and 6.4: the failure comes at the bad byte, before the message
  // ends, even with its next fragment yet to come.
  const std::string kosme = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5";
  const std::string bad = "\xed\xa0\x80";  // a surrogate: its second byte tells
  cases.push_back({"6.3 kosme then a surrogate",
                   {text(kosme + bad + "edited")},
                   {fail(1007)},
                   6 + kosme.size() + 1});
  cases.push_back({"6.4.1 bad in the second of three fragments",
                   {text(kosme, false), more(bad + "edited", false), more("more")},
                   {fail(1007)},
                   6 + kosme.size() + 6 + 1});
  cases.push_back({"6.4.2 bad byte starts the second fragment",
                   {text(kosme + "\xf4", false), more("\x90\x80\x80"
                                                      "edited")},
                   {fail(1007)},
                   6 + kosme.size() + 1 + 6});
  cases.push_back({"6.4 beyond U+10FFFF, one frame",
                   {text("ab\xf4\x90\x80\x80"
                         "cd")},
                   {fail(1007)},
                   6 + 3});
  cases.push_back({"6.1 empty fragments", {text("", false), more("", false), more("")}, {"text:"}});
  // Binary is not text: any bytes pass.
  cases.push_back({"binary with bytes UTF-8 refuses",
                   {binary("\xff\xfe\xc0\x80")},
                   {"binary:\xff\xfe\xc0\x80"}});
  return cases;
}

std::vector<Case> limit_and_close_cases() {
  std::vector<Case> cases;
  // Limits: 1009 from the head of the frame that would pass the limit.
  cases.push_back(
      {"message at the limit", {text(stars(1000))}, {"text:" + stars(1000)}, std::nullopt, 1000});
  cases.push_back({"message one over the limit", {text(stars(1001))}, {fail(1009)}, 3, 1000});
  cases.push_back({"fragments passing the limit",
                   {text(stars(600), false), more(stars(600))},
                   {fail(1009)},
                   8 + 600 + 3,
                   1000});
  cases.push_back({"64-bit length far over the limit",
                   {{.payload = "", .length_form = 64, .claimed = 1ull << 40}},
                   {fail(1009)},
                   9,
                   1000});
  cases.push_back({"control frames do not count",
                   {text(stars(600), false), ping(stars(125)), more(stars(400))},
                   {"pong:" + stars(125), "text:" + stars(1000)},
                   std::nullopt,
                   1000});
  // Group 7: close handling (§5.5.1, §7.4).
  cases.push_back(
      {"7.1.1 echo then close", {text("Hello"), close_with(1000)}, {"text:Hello", "close:1000:"}});
  cases.push_back({"7.1.2 nothing after close",
                   {close_with(1000), close_with(1001), text("x"), ping()},
                   {"close:1000:"}});
  cases.push_back({"7.1.5 close inside a fragmented message",
                   {text("frag", false), close_with(1000), more("ment")},
                   {"close:1000:"}});
  cases.push_back({"7.3.1 close with no payload", {close_frame()}, {"close:1005:"}});
  cases.push_back({"7.3.2 close of one byte", {close_frame("a")}, {fail(1002)}});
  cases.push_back({"7.3.4 close with a reason",
                   {close_with(1000, "Hello World!")},
                   {"close:1000:Hello World!"}});
  cases.push_back({"7.3.5 close with 123 bytes of reason",
                   {close_with(1000, stars(123))},
                   {"close:1000:" + stars(123)}});
  cases.push_back({"7.3.6 close of 126 bytes", {close_with(1000, stars(124))}, {fail(1002)}, 1});
  cases.push_back(
      {"7.5.1 close reason that is not UTF-8",
       {close_with(
           1000,
           "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80\x65\x64\x69\x74\x65\x64")},
       {fail(1007)}});
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014,
                             3000, 3999, 4000, 4999}) {
    cases.push_back({"7.7 close code " + std::to_string(code),
                     {close_with(code)},
                     {"close:" + std::to_string(code) + ":"}});
  }
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    cases.push_back({"7.9 close code " + std::to_string(code), {close_with(code)}, {fail(1002)}});
  }
  return cases;
}

TEST(WebSocketReader, FramingPingsReservedBitsOpcodes) {
  for (const Case& c : framing_cases()) check(c);
}

TEST(WebSocketReader, Fragmentation) {
  for (const Case& c : fragmentation_cases()) check(c);
}

TEST(WebSocketReader, AutoFragmentation) {
  for (const Case& c : auto_fragmentation_cases()) check(c);
}

TEST(WebSocketReader, Utf8Handling) {
  for (const Case& c : utf8_cases()) check(c);
}

TEST(WebSocketReader, LimitsAndClose) {
  for (const Case& c : limit_and_close_cases()) check(c);
}

// A client reads a server's frames: unmasked, and a masked one fails.
TEST(WebSocketReader, ReadsServerFramesTheEncoderWrites) {
  std::string stream;
  lirn::websocket::append_frame(stream, Opcode::text, "Hello");
  lirn::websocket::append_frame(stream, Opcode::binary, std::string(70000, 'b'));
  lirn::websocket::append_frame(stream, Opcode::text, "frag", false);
  lirn::websocket::append_frame(stream, Opcode::ping, "p");
  lirn::websocket::append_frame(stream, Opcode::continuation, "ment");
  lirn::websocket::append_frame(stream, Opcode::close,
                                lirn::websocket::close_payload(1001, "going"));
  MessageReader reader(MessageReader::From::server, 1 << 20);
  Recorder rec;
  EXPECT_EQ(reader.feed(stream, rec), stream.size());
  const std::vector<std::string> expect = {"text:Hello", "binary:" + std::string(70000, 'b'),
                                           "pong:p", "text:fragment", "close:1001:going"};
  EXPECT_EQ(rec.events, expect);
  // The shortest length forms: 2, 4 and 10 bytes of head.
  char head[lirn::websocket::kMaxHeadBytes];
  EXPECT_EQ(lirn::websocket::encode_head(head, Opcode::text, true, 125), 2u);
  EXPECT_EQ(lirn::websocket::encode_head(head, Opcode::text, true, 126), 4u);
  EXPECT_EQ(lirn::websocket::encode_head(head, Opcode::text, true, 65535), 4u);
  EXPECT_EQ(lirn::websocket::encode_head(head, Opcode::text, true, 65536), 10u);

  std::string masked;
  lirn::websocket::append_masked_frame(masked, Opcode::text, "x", kMask);
  MessageReader client_side(MessageReader::From::server, 1 << 20);
  client_side.feed(masked, rec);
  EXPECT_EQ(client_side.failure_code(), 1002);
}

TEST(WebSocketReader, CloseReasonIsCutAtACharacter) {
  // 122 stars and a two-byte character: the character would end past 123.
  const std::string reason = stars(122) + "\xc2\xb5";
  const std::string p = lirn::websocket::close_payload(1000, reason);
  EXPECT_EQ(p.size(), 2 + 122u);
  EXPECT_EQ(lirn::websocket::close_payload(4000, "ok"), std::string("\x0f\xa0ok"));
}

}  // namespace
