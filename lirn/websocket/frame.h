#pragma once
// The WebSocket frame (RFC 6455 §5.2): opcodes, close codes, and the
// encoder of frames. A server's frames go unmasked (§5.1); a client's are
// masked, which only tests and clients need.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lirn::websocket {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Close codes (RFC 6455 §7.4.1) the server itself uses.
namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t unsupported_data = 1003;
// Never sent: stands for a close frame that carried no code (§7.1.5).
inline constexpr std::uint16_t no_status = 1005;
// Never sent: stands for a connection that ended without a close frame.
inline constexpr std::uint16_t abnormal = 1006;
inline constexpr std::uint16_t invalid_payload = 1007;
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t message_too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;
}  // namespace close_code

// A code a close frame may carry (§7.4): 1000-1003 and 1007-1011 as RFC
// 6455 defines them, 1012-1014 as IANA's registry of close codes (§11.7)
// has since assigned them, and 3000-4999 for libraries and applications.
// Not 1004 (reserved), 1005, 1006 and 1015 (never on the wire), nor the
// rest of 0-2999, which nobody has defined.
bool valid_close_code(std::uint16_t code);

// The most a frame head takes: 2 bytes, an 8-byte length, a 4-byte mask.
inline constexpr std::size_t kMaxHeadBytes = 14;
// The most payload a control frame may carry (§5.5).
inline constexpr std::size_t kMaxControlPayload = 125;

// Writes the head of a final or non-final frame with `length` payload
// bytes, in the shortest length form (§5.2), masked with `mask` when one is
// given; returns its size.
std::size_t encode_head(char* out, Opcode op, bool fin, std::uint64_t length,
                        const std::array<std::uint8_t, 4>* mask = nullptr);

// Appends a whole unmasked frame, as a server sends it.
void append_frame(std::string& out, Opcode op, std::string_view payload, bool fin = true);
// Appends a whole frame masked with `mask`, as a client sends it.
void append_masked_frame(std::string& out, Opcode op, std::string_view payload,
                         std::array<std::uint8_t, 4> mask, bool fin = true);
// The payload of a close frame: the code in network order, then the reason
// (cut to the 123 bytes a control frame leaves it, at a character boundary).
std::string close_payload(std::uint16_t code, std::string_view reason);

// XORs `bytes` with the mask (§5.3), the mask's byte `offset % 4` first.
void apply_mask(char* bytes, std::size_t n, std::array<std::uint8_t, 4> mask, std::size_t offset);

}  // namespace lirn::websocket
