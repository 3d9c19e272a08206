// An access log written by the answer observer: one line per answer on
// standard output, refusals and failures included, in a common log shape.
//
//   build/examples/access_log 8084            (or 127.0.0.1:8084)
//   curl http://127.0.0.1:8084/hello

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/hello", [](lirn::Context& ctx) { return ctx.text("hello"); });

  app.on_answer([](const lirn::AnswerRecord& r) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(r.time).count();
    std::printf("%.*s \"%.*s %.*s\" %d %zu %lldus%s\n", static_cast<int>(r.peer_address.size()),
                r.peer_address.data(), static_cast<int>(r.method.size()), r.method.data(),
                static_cast<int>(r.path.size()), r.path.data(), r.status, r.bytes,
                static_cast<long long>(micros), r.refused ? " refused" : "");
    std::fflush(stdout);
  });

  // "8084" or "127.0.0.1:8084".
  const std::string where = argc > 1 ? argv[1] : "8084";
  const std::size_t colon = where.rfind(':');
  lirn::ServerSettings settings;
  if (colon != std::string::npos) settings.host = where.substr(0, colon);
  settings.port = std::atoi(where.c_str() + (colon == std::string::npos ? 0 : colon + 1));
  settings.stop_on_signals = true;
  // Exits 0 once SIGTERM or SIGINT has drained it; 1 when nothing could be
  // served (standard error says why).
  return app.listen(settings) ? 0 : 1;
}
