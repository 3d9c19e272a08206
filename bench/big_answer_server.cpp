// A small application for memory measurements under hostile clients
// (bench/slow_read.sh):
//
//   big_answer_server PORT [MAX_CONNECTIONS]
//
// serves 127.0.0.1:PORT on one thread until SIGTERM or SIGINT: GET /big
// answers 256 KiB of text, made afresh for every request as an
// application would; POST /upload answers 201 with the body's size; GET /
// answers a short text.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lirn/lirn.h"
#include "lirn/server/server_settings.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: big_answer_server PORT [MAX_CONNECTIONS]\n");
    return 2;
  }
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.max_connections = argc == 3 ? std::atoi(argv[2]) : 10000;
  settings.backlog = 4096;
  settings.stop_on_signals = true;
  if (std::string why = lirn::invalid_server_setting(settings); !why.empty()) {
    std::fprintf(stderr, "big_answer_server: %s\n", why.c_str());
    return 2;
  }
  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/big", [](lirn::Context& ctx) { return ctx.text(std::string(256 * 1024, 'b')); });
  app.post("/upload", [](lirn::Context& ctx) {
    ctx.status(201);
    return ctx.text(std::to_string(ctx.body.size()));
  });
  app.get("/", [](lirn::Context& ctx) { return ctx.text("ok"); });
  app.listen(settings);
  return 0;
}
