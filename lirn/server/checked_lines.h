#pragma once
// The header lines a loop's answers passed the writer's checks with last:
// a name of token bytes and a value without CR, LF or NUL (the checks that
// keep handler text from splitting the answer). Answers carry the same
// lines again and again (a middleware's header, the builders' Content-Type),
// so a line that is the one passed last time at its place is compared, a
// few words, instead of checked again byte by byte. A line that differs is
// checked as ever; only lines that pass are remembered, and only those
// short enough for a slot's fixed room, so remembering allocates nothing.
//
// One per loop (RequestStorage): it changes with every answer written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lirn/core/text_copy.h"

namespace lirn {

class CheckedLines {
 public:
  // Places remembered: the first lines of the Context's headers, and the
  // Content-Type taken from the Response (kContentTypeSlot).
  static constexpr std::size_t kSlots = 5;
  static constexpr std::size_t kContentTypeSlot = kSlots - 1;
  // Bytes of name and value together that a slot holds.
  static constexpr std::size_t kSlotBytes = 88;

  // Whether `name` and `value` are the line that passed last at `slot`.
  bool passed_before(std::size_t slot, std::string_view name, std::string_view value) const {
    if (slot >= kSlots) return false;
    const Slot& s = slots_[slot];
    return s.name_size == name.size() && s.value_size == value.size() &&
           name.size() + value.size() != 0 && same_bytes(s.bytes, name.data(), name.size()) &&
           same_bytes(s.bytes + name.size(), value.data(), value.size());
  }

  // Remembers `name` and `value`, which passed the checks, at `slot`
  // (nothing when there is no such slot or the line does not fit).
  void passed(std::size_t slot, std::string_view name, std::string_view value) {
    if (slot >= kSlots || name.size() + value.size() > kSlotBytes) return;
    Slot& s = slots_[slot];
    if (!name.empty()) std::memcpy(s.bytes, name.data(), name.size());
    if (!value.empty()) std::memcpy(s.bytes + name.size(), value.data(), value.size());
    s.name_size = static_cast<std::uint8_t>(name.size());
    s.value_size = static_cast<std::uint8_t>(value.size());
  }

 private:
  struct Slot {
    std::uint8_t name_size = 0;
    std::uint8_t value_size = 0;  // both 0: nothing remembered
    char bytes[kSlotBytes] = {};
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace lirn
