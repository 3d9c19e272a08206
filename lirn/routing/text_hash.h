#pragma once
// Word-at-a-time hashing of the short texts the route tables are keyed by
// (methods, paths, route keys).
//
// The tables choose a slot by the low bits of a hash, so every hash ends
// with a fold that brings the high bits down: the low bits of a product
// depend only on the low bits of its inputs, and the last bytes of a text
// land in the high bits of its last word, so without the fold texts that
// differ only at their end (/api/users/41, /api/users/42) would share a slot.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lirn {

inline constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15ULL;

inline std::uint64_t hash_mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * kHashMultiplier;
  return h ^ (h >> 29);
}

// Up to seven bytes as one word, with loads of fixed size only.
inline std::uint64_t hash_tail_word(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return first | (static_cast<std::uint64_t>(last) << 32);
  }
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
  };
  return byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
}

// Mixes `text` into `h`; texts of different lengths mix differently.
inline std::uint64_t hash_text(std::uint64_t h, std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    h = hash_mix(h, word);
  }
  return hash_mix(h, hash_tail_word(p, n) ^ (static_cast<std::uint64_t>(text.size()) << 56));
}

// The last step of every hash a table indexes by its low bits.
inline std::uint64_t hash_fold(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 33);
}

}  // namespace lirn
