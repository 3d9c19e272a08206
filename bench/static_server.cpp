// The server bench/static_files.sh measures: DIR under /files/ on
// 127.0.0.1:PORT as examples/files serves it, files kept open OPEN_MS
// milliseconds (0: opened for every request), and /memory/SIZE, an answer
// of SIZE bytes made in memory, for the same bytes without a file.
//
//   build/bench/static_server PORT DIR OPEN_MS

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: static_server PORT DIR OPEN_MS\n");
    return 2;
  }
  lirn::Lirn app = lirn::Lirn::new_();
  lirn::StaticOptions options;
  options.cache_control = "public, max-age=60";
  options.open_file_cache_ms = std::atoll(argv[3]);
  if (!app.static_files("/files", argv[2], options)) return 1;
  app.get("/memory/:size", [](lirn::Context& ctx) {
    const std::string bytes(
        std::strtoull(std::string(ctx.params.value_or("size", "0")).c_str(), nullptr, 10), 'x');
    ctx.headers.set("Content-Type", "application/octet-stream");
    return ctx.text(bytes);
  });
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.stop_on_signals = true;
  return app.listen(settings) ? 0 : 1;
}
