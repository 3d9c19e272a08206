/*
 * Builds the bytes of a WebSocket frame at the end of a caller's string. Both append functions
 * have encode_head write the head into a stack buffer, then add the payload; the masked one runs
 * apply_mask over its appended copy, so the caller's payload stays unchanged. XOR undoes itself,
 * so apply_mask serves to unmask as well. No state is kept between calls.
 */
#include "lirn/websocket/frame.h"

#include <cstring>

namespace lirn::websocket {

bool valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

// `out` must have room for the head, up to kMaxHeadBytes; nothing here checks it. An unmasked
// 300-byte payload (0x012C) gives a second byte of 126, then 0x01 and 0x2C, and returns 4.
std::size_t encode_head(char* out, Opcode op, bool fin, std::uint64_t length,
                        const std::array<std::uint8_t, 4>* mask) {
  out[0] = static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(op));
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  std::size_t n = 2;
  if (length < 126) {
    out[1] = static_cast<char>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[1] = static_cast<char>(mask_bit | 126);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length & 0xFF);
    n = 4;
  } else {
    out[1] = static_cast<char>(mask_bit | 127);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(length >> (56 - 8 * i));
    n = 10;
  }
  if (mask) {
    std::memcpy(out + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

void append_frame(std::string& out, Opcode op, std::string_view payload, bool fin) {
  char head[kMaxHeadBytes];
  const std::size_t n = encode_head(head, op, fin, payload.size());
  out.append(head, n);
  out.append(payload);
}

void append_masked_frame(std::string& out, Opcode op, std::string_view payload,
                         std::array<std::uint8_t, 4> mask, bool fin) {
  char head[kMaxHeadBytes];
  const std::size_t n = encode_head(head, op, fin, payload.size(), &mask);
  out.append(head, n);
  const std::size_t at = out.size();
  out.append(payload);
  apply_mask(out.data() + at, payload.size(), mask, 0);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  // Two of the 125 bytes go to the code. If a three-byte character starts at byte 122 of a longer
  // reason, reason[123] is a continuation byte, so `keep` drops from 123 to 122 and the whole
  // character goes.
  std::size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
  // Not inside a character: a continuation byte (10xxxxxx) would be first.
  while (keep < reason.size() && keep > 0 &&
         (static_cast<std::uint8_t>(reason[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xFF);
  out.append(reason.substr(0, keep));
  return out;
}

void apply_mask(char* bytes, std::size_t n, std::array<std::uint8_t, 4> mask, std::size_t offset) {
  std::size_t i = 0;
  // Byte by byte up to the mask's start, then eight bytes at a time.
  for (; i < n && (offset + i) % 4 != 0; ++i)
    bytes[i] = static_cast<char>(bytes[i] ^ mask[(offset + i) % 4]);
  // The mask twice over. It fits every word because the loop above stops where offset + i is a
  // multiple of 4; copying with memcpy keeps the mask's byte order on any machine and allows
  // unaligned payloads.
  std::uint64_t word_mask = 0;
  std::memcpy(&word_mask, mask.data(), 4);
  std::memcpy(reinterpret_cast<char*>(&word_mask) + 4, mask.data(), 4);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    w ^= word_mask;
    std::memcpy(bytes + i, &w, 8);
  }
  for (; i < n; ++i) bytes[i] = static_cast<char>(bytes[i] ^ mask[(offset + i) % 4]);
}

}  // namespace lirn::websocket
