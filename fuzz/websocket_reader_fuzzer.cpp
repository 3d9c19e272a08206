// Two oracles that do not come from the reader itself:
//  - any bytes: read whole and read in pieces, the reader reports the same
//    events and the same failure, takes no more than it is given, and fails
//    only with the codes a reader may fail with;
//  - valid frames the encoder builds from the input (messages split into
//    fragments, pings and pongs between them, a close at the end): read
//    back, they give exactly the messages and control frames put in.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "lirn/websocket/frame.h"
#include "lirn/websocket/message_reader.h"

namespace {

using lirn::websocket::MessageReader;
using lirn::websocket::Opcode;

class Recorder final : public lirn::websocket::MessageHandler {
 public:
  std::vector<std::string> events;
  void on_message(Opcode op, std::string_view p) override {
    events.push_back(std::string(1, static_cast<char>(op)) + std::string(p));
  }
  void on_ping(std::string_view p) override { events.push_back("P" + std::string(p)); }
  void on_pong(std::string_view p) override { events.push_back("O" + std::string(p)); }
  void on_close(std::uint16_t code, std::string_view reason) override {
    events.push_back("C" + std::to_string(code) + ":" + std::string(reason));
  }
};

constexpr std::size_t kMax = 4096;

std::vector<std::string> read_in_pieces(std::string bytes, std::size_t first_piece,
                                        std::uint16_t* code) {
  MessageReader reader(MessageReader::From::client, kMax);
  Recorder rec;
  std::size_t at = 0;
  for (std::size_t piece = first_piece;
       at < bytes.size() && !reader.failed() && !reader.close_received(); piece = piece % 13 + 1) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    const std::size_t took = reader.feed(std::span<char>(bytes.data() + at, n), rec);
    if (took > n) std::abort();
    at += n;
  }
  *code = reader.failure_code();
  if (*code != 0 && *code != 1002 && *code != 1007 && *code != 1009) std::abort();
  return rec.events;
}

void random_bytes(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::uint16_t whole_code = 0, pieces_code = 0, bytes_code = 0;
  const auto whole = read_in_pieces(input, input.size() + 1, &whole_code);
  if (read_in_pieces(input, 3, &pieces_code) != whole || pieces_code != whole_code) std::abort();
  if (read_in_pieces(input, 1, &bytes_code) != whole || bytes_code != whole_code) std::abort();
}

// Frames built from the input, which must read back as they were made.
void valid_frames(const std::uint8_t* data, std::size_t size) {
  std::string stream;
  std::vector<std::string> expect;
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  const std::array<std::uint8_t, 4> mask = {next(), next(), next(), next()};
  while (at < size) {
    const std::uint8_t shape = next();
    const bool is_text = shape & 1;
    const int fragments = 1 + (shape >> 1) % 4;
    std::string message;
    for (int f = 0; f < fragments; ++f) {
      // A fragment's length: mostly short, sometimes past 125 and 65535.
      const std::uint8_t l = next();
      std::size_t len = l < 200 ? l % 40 : l < 250 ? 126 + l : 65536 + l;
      len = std::min(len, kMax - message.size());
      std::string piece;
      for (std::size_t i = 0; i < len; ++i) {
        const auto b = static_cast<char>(at < size ? data[(at + i) % size] : i);
        piece += is_text ? static_cast<char>(b & 0x7F) : b;  // ASCII is UTF-8
      }
      at += std::min(len, size - at);
      message += piece;
      const Opcode op = f > 0 ? Opcode::continuation : is_text ? Opcode::text : Opcode::binary;
      lirn::websocket::append_masked_frame(stream, op, piece, mask, f + 1 == fragments);
      // The last fragment completes the message, before any ping after it.
      if (f + 1 == fragments) {
        expect.push_back(
            std::string(1, static_cast<char>(is_text ? Opcode::text : Opcode::binary)) + message);
      }
      if (next() & 1) {
        const std::string ping(next() % 126, 'p');
        lirn::websocket::append_masked_frame(stream, Opcode::ping, ping, mask);
        expect.push_back("P" + ping);
      }
    }
  }
  lirn::websocket::append_masked_frame(stream, Opcode::close,
                                       lirn::websocket::close_payload(4000, "bye"), mask);
  expect.push_back("C4000:bye");
  std::uint16_t code = 0;
  if (read_in_pieces(stream, stream.size() + 1, &code) != expect || code != 0) std::abort();
  if (read_in_pieces(stream, 1, &code) != expect || code != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    valid_frames(data + 1, size - 1);
  } else {
    random_bytes(data + 1, size - 1);
  }
  return 0;
}
