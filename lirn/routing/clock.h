#pragma once

#include <cstdint>

namespace lirn {

// Where the route caches read "now", in whole seconds since the Unix epoch.
// Tests substitute their own function.
using ClockFn = std::int64_t (*)();

// The wall clock, in whole seconds since the Unix epoch.
std::int64_t wall_clock_seconds();

}  // namespace lirn
