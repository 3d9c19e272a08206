// Static files: the directory DIR served under /files/ on 127.0.0.1:PORT,
// with types, ETag and Last-Modified, 304 for a fresh copy, one byte range
// (curl -r, wget -c) and the ".gz" / ".br" neighbours a client takes.
// SIGTERM or SIGINT stops it.
//
//   build/examples/files 8084 ./public
//   curl -i http://127.0.0.1:8084/files/index.html
//   curl -r 0-99 http://127.0.0.1:8084/files/big.bin
//   curl --compressed http://127.0.0.1:8084/files/app.js

#include <cstdio>
#include <cstdlib>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: files PORT DIR (serves DIR under /files/ on 127.0.0.1:PORT)\n");
    return 2;
  }
  lirn::Lirn app = lirn::Lirn::new_();
  lirn::StaticOptions options;
  options.cache_control = "public, max-age=60";
  options.precompressed = true;
  if (!app.static_files("/files", argv[2], options)) return 1;

  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.stop_on_signals = true;
  return app.listen(settings) ? 0 : 1;
}
