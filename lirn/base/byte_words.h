#pragma once
// Tests of eight bytes at a time: runs of ordinary bytes (targets, header
// values, paths) are passed over a word a step, and only the word that holds
// a byte of interest is looked at byte by byte.
//
// Each test is exact, and the lowest byte it flags is the first such byte
// in memory on a little-endian machine (a borrow only runs towards higher
// bytes, so a flag above the lowest may be false): first_flagged() gives its
// position.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lirn::base {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `p`, the first in the lowest byte on little-endian machines.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);
  return word;
}

// Non-zero when some byte of `word` is below `n` (n <= 128; bytes of 0x80
// and above never are).
constexpr std::uint64_t byte_below(std::uint64_t word, std::uint64_t n) {
  return (word - kEachByte * n) & ~word & kHighBits;
}

// Non-zero when some byte of `word` is `byte`.
constexpr std::uint64_t byte_is(std::uint64_t word, unsigned char byte) {
  return byte_below(word ^ (kEachByte * byte), 1);
}

// The position of the lowest byte flagged in a non-zero test result.
constexpr std::size_t first_flagged(std::uint64_t flags) {
  return static_cast<std::size_t>(std::countr_zero(flags) >> 3);
}

}  // namespace lirn::base
