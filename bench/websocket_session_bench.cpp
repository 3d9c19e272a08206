// A WebSocket echo session driven in-process, with no socket: batches of
// 16 masked 16-byte text messages handed to the session as one read, the
// echoes taken from its output as one write, as the loop does with a
// client keeping 16 messages in flight. Deterministic, so callgrind counts
// the session's instructions per message exactly
// (bench/websocket_instructions.sh).
//
//   websocket_session_bench [BATCHES]   (default 100000)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lirn/core/websocket.h"
#include "lirn/websocket/frame.h"
#include "lirn/websocket/websocket_session.h"

namespace {
struct Nothing {};
constexpr int kInFlight = 16;
}  // namespace

int main(int argc, char** argv) {
  const long batches = argc > 1 ? std::atol(argv[1]) : 100000;
  if (batches <= 0) {
    std::fprintf(stderr, "usage: websocket_session_bench [BATCHES] (a count above 0)\n");
    return 2;
  }
  auto endpoint = lirn::detail::erase_behavior(
      lirn::WebSocketBehavior<Nothing>{
          .message = [](lirn::WebSocket<Nothing>& ws, std::string_view m,
                        bool binary) { ws.send(m, binary); },
      },
      nullptr);
  lirn::websocket::WebSocketSession session(std::move(endpoint), "", {}, "127.0.0.1", {}, nullptr);
  session.start();

  std::string batch;
  for (int i = 0; i < kInFlight; ++i) {
    lirn::websocket::append_masked_frame(batch, lirn::websocket::Opcode::text, "0123456789abcdef",
                                         {0x11, 0x22, 0x33, static_cast<std::uint8_t>(i)});
  }
  std::size_t echoed = 0;
  for (long b = 0; b < batches; ++b) {
    const std::span<char> space = session.read_space();
    if (space.size() < batch.size()) {
      std::fprintf(stderr, "websocket_session_bench: the session stopped reading\n");
      return 1;
    }
    std::memcpy(space.data(), batch.data(), batch.size());
    session.received(batch.size());
    iovec segments[4];
    std::size_t out = 0;
    for (const iovec& s : session.output_segments(segments)) out += s.iov_len;
    session.written(out);
    echoed += out;
  }
  // 18 bytes an echo: a 2-byte head and the 16-byte payload.
  if (echoed != static_cast<std::size_t>(batches) * kInFlight * 18) {
    std::fprintf(stderr, "websocket_session_bench: %zu bytes echoed, not %zu\n", echoed,
                 static_cast<std::size_t>(batches) * kInFlight * 18);
    return 1;
  }
  std::printf("%ld messages echoed\n", batches * kInFlight);
  return 0;
}
