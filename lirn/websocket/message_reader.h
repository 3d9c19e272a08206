#pragma once
// Reads a WebSocket byte stream into messages and control frames (RFC 6455
// §5), taking bytes in whatever pieces they arrive, down to one at a time.
// It fails the connection (§7.1.7) with the close code that says why at the
// first byte that breaks the protocol:
//  - 1002: reserved bits set (RSV1 only where permessage-deflate is agreed:
//    on the first frame of a data message, RFC 7692 §6), an unknown opcode,
//    a frame masked the wrong way for its sender (§5.1), a length not in
//    its shortest form or with the 64-bit form's top bit set (§5.2), a
//    control frame fragmented or over 125 bytes (§5.5), a continuation with
//    no message begun or a new message inside one (§5.4), a close frame of
//    one byte or with a code no one may send (§5.5.1, §7.4);
//  - 1007: text, or a close frame's reason, that is not UTF-8 (§8.1),
//    found at its first bad byte even mid-frame;
//  - 1009: a message longer than the most it may have, found from the
//    frame head that would pass it.
// Pure code: no socket, no time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lirn/websocket/frame.h"
#include "lirn/websocket/utf8_validator.h"

namespace lirn::websocket {

// What the reader found, in the order of the stream. The views last until
// the handler returns.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // A whole text (UTF-8 checked) or binary message.
  virtual void on_message(Opcode op, std::string_view payload) = 0;
  // A whole message whose first frame had RSV1 set, still compressed (its
  // text not checked yet); only where allow_compressed() was called.
  virtual void on_compressed_message(Opcode op, std::string_view payload) {
    on_message(op, payload);
  }
  virtual void on_ping(std::string_view payload) = 0;
  virtual void on_pong(std::string_view payload) = 0;
  // A close frame: its code (close_code::no_status when it had none) and
  // reason. The reader takes nothing after it.
  virtual void on_close(std::uint16_t code, std::string_view reason) = 0;
};

class MessageReader {
 public:
  // Whose frames are read: a server reads a client's, which must be
  // masked; a client reads a server's, which must not be.
  enum class From : std::uint8_t { client, server };

  MessageReader(From from, std::size_t max_message_bytes);

  // Reads `bytes`, unmasking them in place, and tells `handler` what they
  // complete. Returns how many it took: all of them, unless the reader
  // failed or a close frame came, when the rest is not read.
  std::size_t feed(std::span<char> bytes, MessageHandler& handler);

  // permessage-deflate is agreed: RSV1 may mark a message compressed.
  void allow_compressed() { compressed_allowed_ = true; }

  bool failed() const { return failure_code_ != 0; }
  // The close code the failure asks for, and what went wrong, as text for
  // the close frame's reason.
  std::uint16_t failure_code() const { return failure_code_; }
  std::string_view failure_reason() const { return failure_reason_; }
  bool close_received() const { return close_received_; }
  // Bytes of an unfinished message the reader holds.
  std::size_t held_bytes() const { return message_.size(); }

 private:
  enum class Step : std::uint8_t { head, payload, done };

  bool fail(std::uint16_t code, const char* why);
  bool first_byte();
  bool second_byte();
  bool take_length();
  void take_head();
  // The size of the frame head starting at `p` when all of it is among
  // the `n` bytes there and none of it was taken before; otherwise 0.
  std::size_t whole_head_at(const char* p, std::size_t n) const;
  // Takes such a head; false when it breaks the protocol.
  bool take_whole_head(const char* p, std::size_t size);
  // The usual frame, a small whole message in one frame that is all among
  // the `n` bytes at `p`, read and handed over in one go; returns its size
  // (0 when the bytes there are no such frame, and nothing was taken).
  std::size_t whole_small_message(char* p, std::size_t n, MessageHandler& handler);
  bool payload_piece(char* p, std::size_t n, bool frame_ends, MessageHandler& handler,
                     bool whole_in_input);
  bool control_frame(MessageHandler& handler);
  void deliver(MessageHandler& handler, std::string_view payload);

  From from_;
  std::size_t max_message_bytes_;
  Step step_ = Step::head;
  // The frame head as it arrives.
  std::array<char, kMaxHeadBytes> head_{};
  std::size_t head_size_ = 0;
  // The frame being read.
  Opcode opcode_ = Opcode::continuation;
  bool fin_ = false;
  bool masked_ = false;
  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t frame_left_ = 0;
  std::size_t frame_done_ = 0;  // payload bytes of this frame read so far (for the mask)
  // The message being read across frames: its opcode (continuation when
  // none is) and the bytes so far.
  Opcode message_op_ = Opcode::continuation;
  bool compressed_allowed_ = false;
  bool message_compressed_ = false;
  std::string message_;
  std::uint64_t message_size_ = 0;
  Utf8Validator utf8_;
  // A control frame's payload, which may arrive split too.
  std::array<char, kMaxControlPayload> control_{};
  std::size_t control_size_ = 0;

  std::uint16_t failure_code_ = 0;
  const char* failure_reason_ = "";
  bool close_received_ = false;
};

}  // namespace lirn::websocket
