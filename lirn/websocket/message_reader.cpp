#include "lirn/websocket/message_reader.h"

#include <algorithm>
#include <cstring>

namespace lirn::websocket {

namespace {

bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

bool known_opcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// Memory a finished message leaves held for the next one; beyond this it
// goes back, so one large message does not pin its size for the
// connection's life.
constexpr std::size_t kKeptMessageCapacity = 64 * 1024;

}  // namespace

MessageReader::MessageReader(From from, std::size_t max_message_bytes)
    : from_(from), max_message_bytes_(max_message_bytes) {}

bool MessageReader::fail(std::uint16_t code, const char* why) {
  failure_code_ = code;
  failure_reason_ = why;
  step_ = Step::done;
  return false;
}

// The first byte of a head decides whether the frame may come at all.
bool MessageReader::first_byte() {
  const auto b0 = static_cast<std::uint8_t>(head_[0]);
  const bool rsv1 = (b0 & 0x40) != 0;
  if ((b0 & 0x30) || (rsv1 && !compressed_allowed_)) {
    return fail(close_code::protocol_error, "reserved bits set with no extension");
  }
  const std::uint8_t op = b0 & 0x0F;
  if (!known_opcode(op)) return fail(close_code::protocol_error, "unknown opcode");
  const Opcode opcode = static_cast<Opcode>(op);
  // RFC 7692 §6.1: RSV1 marks a message on its first frame, never a
  // continuation or a control frame (§6.1, §7.2.3 last: those are not compressed).
  if (rsv1 && (is_control(opcode) || opcode == Opcode::continuation)) {
    return fail(close_code::protocol_error, "RSV1 on a control frame or a continuation");
  }
  if (is_control(opcode)) {
    if (!(b0 & 0x80)) return fail(close_code::protocol_error, "fragmented control frame");
  } else if (opcode == Opcode::continuation) {
    if (message_op_ == Opcode::continuation) {
      return fail(close_code::protocol_error, "continuation with no message begun");
    }
  } else {
    if (message_op_ != Opcode::continuation) {
      return fail(close_code::protocol_error, "new message inside a fragmented one");
    }
    message_op_ = opcode;
    message_compressed_ = rsv1;
  }
  return true;
}

// The second: the mask bit and, for a control frame, its length.
bool MessageReader::second_byte() {
  const auto b1 = static_cast<std::uint8_t>(head_[1]);
  const bool masked = (b1 & 0x80) != 0;
  if (masked != (from_ == From::client)) {
    return fail(close_code::protocol_error,
                from_ == From::client ? "client frame not masked" : "server frame masked");
  }
  if (is_control(static_cast<Opcode>(head_[0] & 0x0F)) && (b1 & 0x7F) > kMaxControlPayload) {
    return fail(close_code::protocol_error, "control frame over 125 bytes");
  }
  return true;
}

// The head's length is whole in head_ (its mask may be still to come):
// check it, so a length no frame may have fails before its mask arrives.
bool MessageReader::take_length() {
  const auto b0 = static_cast<std::uint8_t>(head_[0]);
  const auto b1 = static_cast<std::uint8_t>(head_[1]);
  fin_ = (b0 & 0x80) != 0;
  opcode_ = static_cast<Opcode>(b0 & 0x0F);
  masked_ = (b1 & 0x80) != 0;
  const std::size_t len7 = b1 & 0x7F;
  std::uint64_t length = len7;
  if (len7 == 126) {
    length = (std::uint64_t{static_cast<std::uint8_t>(head_[2])} << 8) |
             static_cast<std::uint8_t>(head_[3]);
    if (length < 126)
      return fail(close_code::protocol_error, "frame length not in its shortest form");
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<std::uint8_t>(head_[2 + i]);
    if (length >> 63) return fail(close_code::protocol_error, "frame length with its top bit set");
    if (length <= 0xFFFF)
      return fail(close_code::protocol_error, "frame length not in its shortest form");
  }
  if (!is_control(opcode_) && length > max_message_bytes_ - message_size_) {
    return fail(close_code::message_too_big, "message longer than the server takes");
  }
  frame_left_ = length;
  return true;
}

std::size_t MessageReader::whole_head_at(const char* p, std::size_t n) const {
  if (head_size_ != 0 || n < 2) return 0;
  const auto b1 = static_cast<std::uint8_t>(p[1]);
  const std::size_t len7 = b1 & 0x7F;
  const std::size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
  return size <= n ? size : 0;
}

// The same checks as byte by byte, in the same order, so a failure is
// found at the same byte (head_size_ tells which).
bool MessageReader::take_whole_head(const char* p, std::size_t size) {
  const auto b0 = static_cast<std::uint8_t>(p[0]);
  const auto b1 = static_cast<std::uint8_t>(p[1]);
  const std::size_t len7 = b1 & 0x7F;
  // The usual frame: a whole text or binary message of fewer than 126
  // bytes, masked as a client's must be, with no message begun (so none
  // held: message_size_ is 0). None of the checks below can fail for it
  // but the size's, and the outcome is theirs.
  if ((b0 == 0x81 || b0 == 0x82) && (b1 & 0x80) != 0 && from_ == From::client &&
      message_op_ == Opcode::continuation && len7 < 126 && len7 <= max_message_bytes_) {
    std::memcpy(head_.data(), p, 6);  // 2 bytes and the mask
    head_size_ = size;
    fin_ = true;
    opcode_ = static_cast<Opcode>(b0 & 0x0F);
    masked_ = true;
    frame_left_ = len7;
    message_op_ = opcode_;
    message_compressed_ = false;
    return true;
  }
  std::memcpy(head_.data(), p, size);
  head_size_ = 1;
  if (!first_byte()) return false;
  head_size_ = 2;
  if (!second_byte()) return false;
  head_size_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  if (!take_length()) return false;
  head_size_ = size;
  return true;
}

// The whole head is in: set up the frame's payload.
void MessageReader::take_head() {
  if (masked_) std::memcpy(mask_.data(), head_.data() + head_size_ - 4, 4);
  frame_done_ = 0;
  if (is_control(opcode_)) {
    control_size_ = 0;
  } else {
    message_size_ += frame_left_;
  }
  step_ = Step::payload;
}

// A piece of a data frame's payload, unmasked already.
bool MessageReader::payload_piece(char* p, std::size_t n, bool frame_ends, MessageHandler& handler,
                                  bool whole_in_input) {
  // Compressed text is checked once inflated, by the handler.
  const bool check_text = message_op_ == Opcode::text && !message_compressed_;
  if (check_text && !utf8_.feed(std::string_view(p, n))) {
    return fail(close_code::invalid_payload, "text that is not UTF-8");
  }
  const bool message_ends = frame_ends && fin_;
  if (message_ends && check_text && !utf8_.at_boundary()) {
    return fail(close_code::invalid_payload, "text that ends inside a UTF-8 character");
  }
  if (message_ends && whole_in_input && message_.empty()) {
    // A message in one frame that arrived whole is handed over where it lies.
    deliver(handler, std::string_view(p, n));
  } else {
    message_.append(p, n);
    if (!message_ends) return true;
    deliver(handler, message_);
    message_.clear();
    if (message_.capacity() > kKeptMessageCapacity) std::string().swap(message_);
  }
  message_op_ = Opcode::continuation;
  message_compressed_ = false;
  message_size_ = 0;
  utf8_.reset();
  return true;
}

void MessageReader::deliver(MessageHandler& handler, std::string_view payload) {
  if (message_compressed_) {
    handler.on_compressed_message(message_op_, payload);
  } else {
    handler.on_message(message_op_, payload);
  }
}

bool MessageReader::control_frame(MessageHandler& handler) {
  const std::string_view payload(control_.data(), control_size_);
  switch (opcode_) {
    case Opcode::ping: handler.on_ping(payload); return true;
    case Opcode::pong: handler.on_pong(payload); return true;
    default: break;
  }
  // Close (§5.5.1): nothing, or a code and a UTF-8 reason.
  if (payload.size() == 1) return fail(close_code::protocol_error, "close frame of one byte");
  std::uint16_t code = close_code::no_status;
  std::string_view reason;
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
    if (!valid_close_code(code))
      return fail(close_code::protocol_error, "close code no one may send");
    reason = payload.substr(2);
    if (!valid_utf8(reason))
      return fail(close_code::invalid_payload, "close reason that is not UTF-8");
  }
  close_received_ = true;
  step_ = Step::done;
  handler.on_close(code, reason);
  return true;
}

std::size_t MessageReader::whole_small_message(char* p, std::size_t n, MessageHandler& handler) {
  if (n < 6 || head_size_ != 0 || message_op_ != Opcode::continuation || from_ != From::client) {
    return 0;
  }
  const auto b0 = static_cast<std::uint8_t>(p[0]);
  const auto b1 = static_cast<std::uint8_t>(p[1]);
  const std::size_t length = b1 & 0x7F;
  if ((b0 != 0x81 && b0 != 0x82) || (b1 & 0x80) == 0 || length >= 126 || length > n - 6 ||
      length > max_message_bytes_) {
    return 0;
  }
  // A whole text or binary frame with FIN set, masked, shorter than 126
  // bytes, with no message begun: no check of the head can fail for it
  // (take_whole_head's usual frame), and it ends here.
  const std::size_t size = 6 + length;
  char* payload = p + 6;
  // Unmasked eight bytes at a time, gathering the top bits as it goes:
  // text that is all ASCII (most is) needs no further check.
  std::uint8_t mask[8];
  std::memcpy(mask, p + 2, 4);
  std::memcpy(mask + 4, p + 2, 4);
  std::uint64_t word_mask;
  std::memcpy(&word_mask, mask, 8);
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, payload + i, 8);
    w ^= word_mask;
    high |= w;
    std::memcpy(payload + i, &w, 8);
  }
  for (; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]);
    payload[i] = static_cast<char>(b);
    high |= b;
  }
  const auto op = static_cast<Opcode>(b0 & 0x0F);
  if (op == Opcode::text && (high & 0x8080808080808080ull) != 0) {
    // The same checks as payload_piece's, with the same outcomes.
    Utf8Validator text;
    if (!text.feed(std::string_view(payload, length))) {
      fail(close_code::invalid_payload, "text that is not UTF-8");
      return size;
    }
    if (!text.at_boundary()) {
      fail(close_code::invalid_payload, "text that ends inside a UTF-8 character");
      return size;
    }
  }
  handler.on_message(op, std::string_view(payload, length));
  return size;
}

std::size_t MessageReader::feed(std::span<char> bytes, MessageHandler& handler) {
  std::size_t at = 0;
  const std::size_t n = bytes.size();
  while (at < n && step_ != Step::done) {
    if (step_ == Step::head) {
      if (const std::size_t taken = whole_small_message(bytes.data() + at, n - at, handler);
          taken > 0) {
        at += taken;
        continue;
      }
      if (const std::size_t whole = whole_head_at(bytes.data() + at, n - at); whole > 0) {
        // The usual case: the whole head is here, and is taken at once.
        if (!take_whole_head(bytes.data() + at, whole)) return at + head_size_;
        at += whole;
      } else {
        // Byte by byte while the head is short: each byte may decide.
        head_[head_size_++] = bytes[at++];
        if (head_size_ == 1) {
          if (!first_byte()) return at;
          continue;
        }
        const auto b1 = static_cast<std::uint8_t>(head_[1]);
        if (head_size_ == 2 && !second_byte()) return at;
        const std::size_t len7 = b1 & 0x7F;
        const std::size_t length_end = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
        if (head_size_ == length_end && !take_length()) return at;
        if (head_size_ < length_end + ((b1 & 0x80) ? 4 : 0)) continue;
      }
      take_head();
      head_size_ = 0;
      if (frame_left_ > 0) continue;
      // An empty frame ends here.
    }
    // Payload: as much of the frame as there is.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, n - at));
    char* p = bytes.data() + at;
    if (masked_) apply_mask(p, take, mask_, frame_done_);
    const bool whole_in_input = frame_done_ == 0 && take == frame_left_;
    frame_left_ -= take;
    frame_done_ += take;
    at += take;
    const bool frame_ends = frame_left_ == 0;
    if (is_control(opcode_)) {
      std::memcpy(control_.data() + control_size_, p, take);
      control_size_ += take;
      if (frame_ends) {
        step_ = Step::head;
        if (!control_frame(handler)) return at;
      }
    } else {
      if (frame_ends) step_ = Step::head;
      if (!payload_piece(p, take, frame_ends, handler, whole_in_input)) return at;
    }
  }
  return at;
}

}  // namespace lirn::websocket
