// The fixture application on one event loop, for tens of thousands of
// kept-alive connections: 127.0.0.1 on the port given, through
// ServerSettings with the max_connections given (19,500 by default). The
// settings raise the soft descriptor limit to fit as far as the hard limit
// allows; when it cannot, a line on standard error says how many connections
// are served instead. SIGTERM drains it and main() returns.
//
// Usage: many_connections_server <port> [max_connections]

#include <cstdio>
#include <cstdlib>

#include "lirn/lirn.h"

void register_fixture_app(lirn::Lirn& app);

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <port> [max_connections]\n", argv[0]);
    return 2;
  }
  lirn::Lirn app = lirn::Lirn::new_();
  register_fixture_app(app);
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.threads = 1;
  settings.max_connections = argc == 3 ? std::atoi(argv[2]) : 19500;
  settings.stop_on_signals = true;
  settings.fixed_answers = true;  // the fixture's bytes, which the test compares
  return app.listen(settings) ? 0 : 1;
}
