#pragma once
// A record that a loop's work shares, taken for one use: the shared one
// while it is free, else (none shared, or a use started inside another, as
// when a callback drives another connection of the same loop) one of the
// lease's own. Setting up a large record for each use, or keeping one per
// connection, would cost more than the work it serves.

#include <optional>

namespace lirn::base {

template <typename Record>
class Lease {
 public:
  // `shared` and `in_use` are both null, or the shared record and its mark.
  Lease(Record* shared, bool* in_use) {
    if (shared != nullptr && !*in_use) {
      *in_use = true;
      in_use_ = in_use;
      record_ = shared;
    } else {
      record_ = &own_.emplace();
    }
  }
  ~Lease() {
    if (in_use_ != nullptr) *in_use_ = false;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Record& get() { return *record_; }

 private:
  bool* in_use_ = nullptr;
  std::optional<Record> own_;
  Record* record_ = nullptr;
};

}  // namespace lirn::base
