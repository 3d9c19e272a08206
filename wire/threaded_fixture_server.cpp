// The fixture application on four event loops: port 9999 on every interface,
// a backlog of 128 and the fixture's limits and time-outs, as fixture_server
// serves it, but through ServerSettings with four threads (and a drain grace
// of its own, which fixture_server has not). SIGTERM drains it
// and main() returns, so the loops' threads are joined and everything is
// destroyed before the process ends (which is what ThreadSanitizer and the
// leak checker then look at).

#include <cstdlib>

#include "lirn/lirn.h"

void register_fixture_app(lirn::Lirn& app);

int main() {
  lirn::Lirn app = lirn::Lirn::new_();
  register_fixture_app(app);
  lirn::ServerSettings settings;
  settings.port = 9999;
  settings.threads = 4;
  settings.backlog = 128;
  settings.stop_on_signals = true;
  settings.fixed_answers = true;  // the fixture's bytes, which the tests compare
  // A short drain grace: the wire tests' clients meet it, and the server
  // still ends well within the 5 s they give SIGTERM.
  settings.drain_grace_ms = 1000;
  // The backend the tests name (LIRN_TEST_POLLER: "epoll" or "uring"), so
  // that scripts/test.sh can run these tests on each; ServerSettings' own
  // default otherwise. A name listen() does not know, it refuses and says so.
  if (const char* poller = std::getenv("LIRN_TEST_POLLER"); poller != nullptr && *poller != '\0')
    settings.poller = poller;
  return app.listen(settings) ? 0 : 1;
}
