// The reader's one-step path for the usual frame (a whole masked message
// under 126 bytes in one frame): every length and every place of a byte
// that breaks UTF-8, so the word-at-a-time unmasking and its test of the
// top bits cover the payload's words and its tail alike, and the outcome
// (messages, failure code and reason) is the byte-at-a-time reading's.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "lirn/websocket/frame.h"
#include "lirn/websocket/message_reader.h"

namespace {

using lirn::websocket::MessageReader;
using lirn::websocket::Opcode;

struct Seen final : lirn::websocket::MessageHandler {
  std::string messages;
  void on_message(Opcode op, std::string_view p) override {
    messages += op == Opcode::text ? "text:" : "binary:";
    messages.append(p);
    messages += ';';
  }
  void on_ping(std::string_view) override { messages += "ping;"; }
  void on_pong(std::string_view) override { messages += "pong;"; }
  void on_close(std::uint16_t, std::string_view) override { messages += "close;"; }
};

struct Outcome {
  std::string messages;
  std::uint16_t failure = 0;
  std::string reason;
  std::size_t taken = 0;
};

// Fed whole (`piece` 0) or `piece` bytes at a time.
Outcome read(Opcode op, const std::string& payload, std::size_t piece) {
  std::string bytes;
  lirn::websocket::append_masked_frame(bytes, op, payload, {0x9c, 0x01, 0xe7, 0x42});
  bytes += bytes;  // a second frame after it: read only if the first passed
  MessageReader reader(MessageReader::From::client, 1 << 20);
  Seen seen;
  Outcome out;
  const std::size_t step = piece == 0 ? bytes.size() : piece;
  for (std::size_t at = 0; at < bytes.size() && !reader.failed(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    out.taken += reader.feed(std::span<char>(bytes.data() + at, n), seen);
  }
  out.messages = seen.messages;
  out.failure = reader.failure_code();
  out.reason = reader.failure_reason();
  return out;
}

void same_both_ways(Opcode op, const std::string& payload, bool valid, const std::string& what) {
  const Outcome whole = read(op, payload, 0);
  const Outcome bytewise = read(op, payload, 1);
  EXPECT_EQ(whole.messages, bytewise.messages) << what;
  EXPECT_EQ(whole.failure, bytewise.failure) << what;
  EXPECT_EQ(whole.reason, bytewise.reason) << what;
  if (valid) {
    const std::string one = (op == Opcode::text ? "text:" : "binary:") + payload + ";";
    EXPECT_EQ(whole.messages, one + one) << what;
    EXPECT_EQ(whole.failure, 0) << what;
    EXPECT_EQ(whole.taken, 2 * (6 + payload.size())) << what;
    EXPECT_EQ(bytewise.taken, whole.taken) << what;
  } else {
    EXPECT_EQ(whole.messages, "") << what;
    EXPECT_EQ(whole.failure, lirn::websocket::close_code::invalid_payload) << what;
    // Fed whole, the frame is taken whole and the second not at all; a
    // byte at a time, nothing past the byte that fails.
    EXPECT_EQ(whole.taken, 6 + payload.size()) << what;
    EXPECT_LE(bytewise.taken, whole.taken) << what;
  }
}

TEST(WebSocketSmallMessage, EveryLengthAndEveryPlaceOfABadByte) {
  for (std::size_t length = 0; length < 126; ++length) {
    std::string ascii(length, 'a');
    for (std::size_t i = 0; i < length; ++i) ascii[i] = static_cast<char>('a' + i % 26);
    same_both_ways(Opcode::text, ascii, true, "ascii of " + std::to_string(length));
    for (std::size_t at = 0; at < length; ++at) {
      std::string bad = ascii;
      bad[at] = '\xff';  // never in UTF-8
      same_both_ways(Opcode::text, bad, false,
                     "0xFF at " + std::to_string(at) + " of " + std::to_string(length));
      // Binary is not checked: the same bytes pass.
      same_both_ways(Opcode::binary, bad, true,
                     "binary with 0xFF at " + std::to_string(at) + " of " + std::to_string(length));
    }
    if (length >= 2) {
      std::string accented = ascii;
      accented.replace(length - 2, 2, "\xc3\xa9");  // é, whole at the end
      same_both_ways(Opcode::text, accented, true, "é ending " + std::to_string(length));
      accented.pop_back();  // its first byte alone: the text ends inside it
      same_both_ways(Opcode::text, accented, false, "cut é ending " + std::to_string(length - 1));
    }
  }
}

}  // namespace
