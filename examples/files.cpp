// Static files: the directory DIR served under /files/ on 127.0.0.1:PORT,
// with types, ETag and Last-Modified, 304 for a fresh copy, one byte range
// (curl -r, wget -c) and the ".gz" / ".br" neighbours a client takes;
// and /events, server-sent events: one every 100 ms, its id and data
// counting from 1 (or on from the Last-Event-ID a reconnecting client
// sends), until the client goes. SIGTERM or SIGINT stops it.
//
//   build/examples/files 8084 ./public
//   curl -i http://127.0.0.1:8084/files/index.html
//   curl -r 0-99 http://127.0.0.1:8084/files/big.bin
//   curl --compressed http://127.0.0.1:8084/files/app.js
//   curl -N http://127.0.0.1:8084/events

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lirn/lirn.h"

namespace {

// The id a client resumes after: its Last-Event-ID when that is a number.
long long resumed_after(const lirn::Context& ctx) {
  const std::string last(lirn::last_event_id(ctx).value_or("0"));
  char* end = nullptr;
  const long long id = std::strtoll(last.c_str(), &end, 10);
  return end != last.c_str() && *end == '\0' && id > 0 ? id : 0;
}

lirn::Response events(lirn::Context& ctx) {
  lirn::EventStream stream = lirn::open_event_stream(ctx);
  // The timer holds the stream until the client goes; then it stops itself.
  auto timer = std::make_shared<lirn::Timer>();
  *timer = ctx.loop().every(std::chrono::milliseconds(100),
                            [stream, timer, id = resumed_after(ctx)]() mutable {
                              if (stream.done()) {
                                timer->cancel();
                                return;
                              }
                              const std::string text = std::to_string(++id);
                              stream.send({.id = text, .data = text});
                            });
  return stream.later();
}

}  // namespace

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
  app.get("/events", events);

  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.stop_on_signals = true;
  return app.listen(settings) ? 0 : 1;
}
