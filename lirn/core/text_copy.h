#pragma once
// Small-text helpers for the per-request path.
//
// Every request refills texts whose storage is reused (the Context, the
// Response's header), and most of them receive the very bytes they already
// hold: the same Host line, the same content type, the same route path.
// Comparing a few words inline is cheaper than a call into the string
// library to copy them again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lirn {

// True when the `n` bytes at `a` and `b` are equal.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  const auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    // Whole words, then the last word again, overlapping what was compared.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  // Two or three bytes (a method, a short value): the first two and the
  // last two, which overlap for three.
  const auto load2 = [](const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  };
  if (n >= 2) return load2(a) == load2(b) && load2(a + n - 2) == load2(b + n - 2);
  return n == 0 || a[0] == b[0];
}

inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && same_bytes(a.data(), b.data(), a.size());
}

// The copy itself, kept out of line so that the comparison above inlines
// into its callers without the register saving the string library needs.
[[gnu::noinline]] inline void assign_text(std::string& target, std::string_view text) {
  target.assign(text);
}

// Makes `target` hold a copy of `text`. A text of the length `target`
// already has (the next id, a date of the same form) is copied over the
// old bytes, without the string library's call.
inline void copy_text(std::string& target, std::string_view text) {
  if (target.size() == text.size()) {
    if (text.data() != target.data() && !text.empty()) {
      std::memcpy(target.data(), text.data(), text.size());
    }
    return;
  }
  assign_text(target, text);
}

// Beyond this, comparing costs about what copying does: a long text (a
// request body) is copied without looking.
inline constexpr std::size_t kCompareBeforeCopy = 256;

// Makes `target` hold `text`, copying only when it holds something else.
inline void set_text(std::string& target, std::string_view text) {
  if (text.size() <= kCompareBeforeCopy && same_text(target, text)) [[likely]]
    return;
  copy_text(target, text);
}

}  // namespace lirn
