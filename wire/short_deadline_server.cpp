// The fixture application with a whole-request deadline of two seconds and
// a body budget of 16 MiB, so that slow clients meet the deadline and large
// bodies the budget within a test's time. Everything else is as
// fixture_server serves it, on port 9999.

#include "lirn/lirn.h"

void register_fixture_app(lirn::Lirn& app);

int main() {
  lirn::Lirn app = lirn::Lirn::new_();
  register_fixture_app(app);
  lirn::PicoevConfig config;
  config.port = 9999;
  config.request_timeout_secs = 2;
  config.max_bodies_total = std::int64_t{16} << 20;
  app.listen_picoev_with_config(config);
  return 1;
}
