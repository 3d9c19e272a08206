// A 100 KB JSON answer served by listen(settings), for
// bench/compression_bench.sh:
//
//   compressed_json_server PORT [LEVEL]
//
// serves 127.0.0.1:PORT on one thread until SIGTERM or SIGINT. GET /json
// answers the JSON (made once, copied into each answer as a handler's
// would be), gzip-coded at LEVEL (6) for a client that accepts it; LEVEL
// 0 serves with compression off.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lirn/lirn.h"
#include "lirn/server/server_settings.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: compressed_json_server PORT [LEVEL]\n");
    return 2;
  }
  const int level = argc == 3 ? std::atoi(argv[2]) : 6;
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.stop_on_signals = true;
  settings.drain_grace_ms = 0;
  settings.compression = level > 0;
  if (level > 0) settings.compress_level = level;
  if (std::string why = lirn::invalid_server_setting(settings); !why.empty()) {
    std::fprintf(stderr, "compressed_json_server: %s\n", why.c_str());
    return 2;
  }
  std::string json = "[";
  for (int i = 0; json.size() < 100 * 1000; ++i) {
    json += "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(i * 7919 % 1000) +
            "\",\"active\":" + (i % 3 == 0 ? "true" : "false") +
            ",\"score\":" + std::to_string(i * 31 % 977) + "},";
  }
  json.back() = ']';
  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/json", [&json](lirn::Context& ctx) { return ctx.json(json); });
  return app.listen(settings) ? 0 : 1;
}
