/*
 * Asks the C library for the time, so readings can step backwards when the system clock is
 * adjusted.
 */
#include "lirn/routing/clock.h"

#include <ctime>

namespace lirn {

std::int64_t wall_clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace lirn
