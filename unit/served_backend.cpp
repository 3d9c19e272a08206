// The backend the served tests ask for: see on_build_backend in
// served_support.h. LIRN_TEST_URING_BUILD comes from unit/CMakeLists.txt on a
// -DLIRN_POLLER=uring build, for this file alone, so that every other test
// object stays the same across the builds.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "served_support.h"

namespace lirn::served_support {

const char* named_test_poller() {
  const char* named = std::getenv("LIRN_TEST_POLLER");
  if (named == nullptr || *named == '\0') return nullptr;
  if (std::strcmp(named, "epoll") != 0 && std::strcmp(named, "uring") != 0) {
    // A misspelt name would otherwise leave the tests on the build's own
    // backend while the run believes it covers another one.
    std::fprintf(stderr,
                 "LIRN_TEST_POLLER is '%s': set it to epoll or uring (uring needs a build "
                 "configured with -DLIRN_POLLER=uring), or unset it for the build's own backend\n",
                 named);
    std::exit(2);
  }
  return named;
}

ServerSettings on_build_backend(ServerSettings settings) {
  if (const char* named = named_test_poller()) {
    settings.poller = named;
    return settings;
  }
#if defined(LIRN_TEST_URING_BUILD)
  settings.poller = "uring";
#endif
  return settings;
}

io::Mechanism on_build_mechanism() {
  const char* named = named_test_poller();
  if (named == nullptr) return io::Mechanism::build_default;
  return std::strcmp(named, "uring") == 0 ? io::Mechanism::completion : io::Mechanism::readiness;
}

}  // namespace lirn::served_support
