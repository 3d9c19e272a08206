// HTTPS alone for bench/tls_nginx.sh: the chain CERT and key KEY on
// 127.0.0.1:PORT over THREADS loops, "/" answered with a short text as the
// nginx it is measured beside answers it. SIGTERM or SIGINT stops it.
//
//   build/bench/tls_server PORT CERT KEY THREADS

#include <cstdio>
#include <cstdlib>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: tls_server PORT CERT KEY THREADS (serves HTTPS on 127.0.0.1:PORT with "
                 "the PEM chain CERT and its key KEY on THREADS loops)\n");
    return 2;
  }
  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/", [](lirn::Context& ctx) { return ctx.text("hello over https"); });
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.serve_plain = false;
  settings.tls.port = std::atoi(argv[1]);
  settings.tls.certificates = {{argv[2], argv[3], {}}};
  settings.threads = std::atoi(argv[4]);
  settings.stop_on_signals = true;
  return app.listen(settings) ? 0 : 1;
}
