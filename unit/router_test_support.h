#pragma once
// Shared by the router tests: a clock the test sets, and handlers whose
// only job is to be found.

#include <cstdint>
#include <memory>
#include <string>

#include "lirn/core/context.h"
#include "lirn/core/handler.h"

namespace lirn::testing_support {

inline std::int64_t fake_now = 0;
inline std::int64_t fake_clock() { return fake_now; }

inline std::shared_ptr<const IHandler> handler(std::string pattern) {
  return std::make_shared<const ContextHandler>(std::move(pattern),
                                                [](Context& c) { return c.text("x"); });
}

}  // namespace lirn::testing_support
