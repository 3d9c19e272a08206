// A frame head that arrives whole is taken at once, one that arrives in
// pieces byte by byte: both ways must find the same messages, fail with
// the same code, and fail on the same byte of the stream (RFC 6455 §7.1.7:
// at the first byte that breaks the protocol).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lirn/websocket/frame.h"
#include "lirn/websocket/message_reader.h"

namespace {

using lirn::websocket::MessageReader;

class Events final : public lirn::websocket::MessageHandler {
 public:
  std::vector<std::string> seen;
  void on_message(lirn::websocket::Opcode op, std::string_view p) override {
    seen.push_back(std::to_string(static_cast<int>(op)) + ":" + std::string(p));
  }
  void on_ping(std::string_view p) override { seen.push_back("ping:" + std::string(p)); }
  void on_pong(std::string_view p) override { seen.push_back("pong:" + std::string(p)); }
  void on_close(std::uint16_t code, std::string_view) override {
    seen.push_back("close:" + std::to_string(code));
  }
};

struct Outcome {
  std::vector<std::string> events;
  std::uint16_t failure = 0;
  std::size_t failed_on = 0;  // the offset of the byte the reader failed on
  bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once).
Outcome feed(std::string stream, std::size_t piece, std::size_t max_message) {
  MessageReader reader(MessageReader::From::client, max_message);
  Events events;
  Outcome out;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t n = piece == 0 ? stream.size() - at : std::min(piece, stream.size() - at);
    const std::size_t took = reader.feed(std::span<char>(stream.data() + at, n), events);
    if (reader.failed()) {
      out.failure = reader.failure_code();
      out.failed_on = at + took - 1;
      break;
    }
    if (took < n) break;  // a close frame: nothing after it is read
    at += n;
  }
  out.events = events.seen;
  return out;
}

std::string masked(std::uint8_t first, const std::string& payload) {
  std::string out;
  const std::array<std::uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
  char head[lirn::websocket::kMaxHeadBytes];
  const std::size_t n = lirn::websocket::encode_head(head, lirn::websocket::Opcode::binary, true,
                                                     payload.size(), &mask);
  head[0] = static_cast<char>(first);
  out.append(head, n);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
  return out;
}

std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(MessageReaderHeads, WholeHeadsReadAsByteByByte) {
  struct Case {
    const char* name;
    std::string stream;
    std::uint16_t failure;  // 0: none expected
    std::size_t failed_on;
    std::size_t max_message = 1 << 20;
  };
  const std::string pad(8, '\0');
  const std::vector<Case> cases = {
      {"short text, then binary of the 16- and 64-bit length forms",
       masked(0x81, "hi") + masked(0x82, std::string(200, 'b')) +
           masked(0x82, std::string(70000, 'c')),
       0, 0},
      {"a ping between two halves of a message, then a close",
       masked(0x01, "ab") + masked(0x89, "p") + masked(0x80, "cd") + masked(0x88, raw({3, 232})), 0,
       0},
      {"reserved bit with no extension", masked(0xC1, "x"), 1002, 0},
      {"unknown opcode", masked(0x83, "x"), 1002, 0},
      {"fragmented ping", masked(0x09, "x"), 1002, 0},
      {"frame not masked", raw({0x81, 0x02, 'h', 'i'}), 1002, 1},
      {"ping over 125 bytes", raw({0x89, 0xFE, 0x00, 0x7E}) + pad + std::string(126, 'p'), 1002, 1},
      {"16-bit length below 126", raw({0x82, 0xFE, 0x00, 0x05}) + pad, 1002, 3},
      {"64-bit length with its top bit set", raw({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}) + pad,
       1002, 9},
      {"message over the limit", masked(0x82, std::string(200, 'z')), 1009, 3, 100},
      {"good frame, then a bad one", masked(0x82, "ok") + masked(0xA3, "x"), 1002, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = feed(c.stream, 0, c.max_message);
    EXPECT_EQ(whole.failure, c.failure);
    if (c.failure != 0) {
      EXPECT_EQ(whole.failed_on, c.failed_on);
    }
    // Byte by byte, and in pieces that cut heads anywhere.
    for (const std::size_t piece : {1, 3, 7}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(feed(c.stream, piece, c.max_message), whole);
    }
  }
}

}  // namespace
