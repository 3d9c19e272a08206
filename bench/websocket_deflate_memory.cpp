// What the compressor's zlib memLevel (WebSocketCompression::memory_level)
// trades: for each window and level, the bytes the server's compressor of
// one connection holds, and the size and speed of API-like JSON messages
// of 256 B, 4 KiB and 64 KiB compressed with context takeover, as a route
// sends them. Release build:
//
//   build/bench/websocket_deflate_memory
//
// Sizes are exact and repeatable; the speeds vary with the machine's load.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lirn/websocket/permessage_deflate.h"

namespace {

// Objects of a few keys, names, numbers and dates, from a fixed generator.
std::string json(std::size_t n, std::uint32_t& x) {
  static const char* const names[] = {"alice", "bob",   "carol", "dave",
                                      "erin",  "frank", "grace", "heidi"};
  static const char* const cities[] = {"Paris", "Berlin", "Lagos", "Lima",
                                       "Osaka", "Quito",  "Oslo"};
  std::string s = "{\"items\":[";
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    s += "{\"id\":" + std::to_string(x % 1000003) + ",\"user\":\"" + names[(x >> 5) % 8] +
         std::to_string((x >> 9) % 100) + "\",\"city\":\"" + cities[(x >> 13) % 7] +
         "\",\"score\":" + std::to_string((x >> 3) % 10000) +
         ",\"active\":" + (((x >> 17) & 1) != 0 ? "true" : "false") + ",\"created\":\"2026-12-" +
         std::to_string(10 + (x >> 20) % 18) + "T1" + std::to_string((x >> 11) % 10) + ":00Z\"},";
  }
  s.resize(n - 2);
  return s + "]}";
}

}  // namespace

int main() {
  const std::size_t sizes[] = {256, 4096, 65536};
  std::vector<std::vector<std::string>> messages;
  for (const std::size_t n : sizes) {
    std::uint32_t x = 7;
    std::vector<std::string> m;
    for (std::size_t total = 0; total < (std::size_t{4} << 20); total += n) m.push_back(json(n, x));
    messages.push_back(std::move(m));
  }
  std::printf("window memLevel  held KiB");
  for (const std::size_t n : sizes) std::printf("  %6zu B: size   MB/s", n);
  std::printf("\n");
  for (const int bits : {15, 12, 10, 9}) {
    for (const int level : {8, 6, 5, 4, 3}) {
      std::size_t held = 0;
      std::printf("%6d %8d", bits, level);
      std::string line;
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        lirn::websocket::DeflateCodec codec(
            {.server_window_bits = bits, .client_window_bits = bits, .memory_level = level});
        std::size_t in = 0, out = 0;
        std::string payload;
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& m : messages[i]) {
          payload.clear();
          if (!codec.compress(m, payload)) return 1;
          in += m.size();
          out += payload.size();
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        held = codec.held_bytes();
        char cell[64];
        std::snprintf(cell, sizeof cell, "  %16.1f %% %6.1f",
                      100.0 * static_cast<double>(out) / static_cast<double>(in),
                      static_cast<double>(in) / us);
        line += cell;
      }
      std::printf("  %8.1f%s\n", static_cast<double>(held) / 1024, line.c_str());
    }
  }
  return 0;
}
