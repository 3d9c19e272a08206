// The backend the served tests ask for: see on_build_backend in
// served_support.h. LIRN_TEST_URING_BUILD comes from unit/CMakeLists.txt on a
// -DLIRN_POLLER=uring build, for this file alone, so that every other test
// object stays the same across the builds.
#include "served_support.h"

namespace lirn::served_support {

ServerSettings on_build_backend(ServerSettings settings) {
#if defined(LIRN_TEST_URING_BUILD)
  settings.poller = "uring";
#endif
  return settings;
}

}  // namespace lirn::served_support
