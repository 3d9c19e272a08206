// The fixture application served on several event loops, for the thread
// scaling runs of bench/load.sh and its runs with many idle connections
// (fixture_server keeps to 1,024 descriptors):
//
//   threaded_server PORT THREADS [MAX_CONNECTIONS [POLLER]]
//
// serves 127.0.0.1:PORT on THREADS threads, with at most MAX_CONNECTIONS
// open connections (1024), waiting with POLLER (ServerSettings::poller:
// epoll, uring or auto; epoll), until SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lirn/lirn.h"
#include "lirn/server/server_settings.h"

void register_fixture_app(lirn::Lirn& app);

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: threaded_server PORT THREADS [MAX_CONNECTIONS [POLLER]]\n");
    return 2;
  }
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.threads = std::atoi(argv[2]);
  if (argc >= 4) settings.max_connections = std::atoi(argv[3]);
  if (argc == 5) settings.poller = argv[4];
  settings.backlog = 511;
  settings.stop_on_signals = true;
  if (std::string why = lirn::invalid_server_setting(settings); !why.empty()) {
    std::fprintf(stderr, "threaded_server: %s\n", why.c_str());
    return 2;
  }
  lirn::Lirn app = lirn::Lirn::new_();
  register_fixture_app(app);
  app.listen(settings);
  return 0;
}
