// A small application for bench/stream_bench.sh, on one loop:
//   /big   a 1 GiB body streamed with Content-Length, written on the loop
//          in 64 KiB pieces whenever the stream has room (on_ready);
//   /sse   an event stream with a heartbeat every HEARTBEAT_MS (1000),
//          held until the client goes;
//   /push?t=STAMP  one event, data STAMP, to every event stream held, with
//          send() on each; answers how many it went to.
//   /publish?t=STAMP  the same with lirn::publish(): encoded once.
//
//   stream_server PORT MAX_CONNECTIONS [HEARTBEAT_MS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lirn/lirn.h"

namespace {

constexpr std::int64_t kBigBytes = std::int64_t{1} << 30;
constexpr std::size_t kPiece = 64 * 1024;

// Writes pieces until the stream has no room, and again each time it has.
struct BigBody {
  lirn::Stream out;
  std::int64_t left = kBigBytes;
  std::string piece = std::string(kPiece, 'x');
  void pump() {
    while (left > 0 && !out.done()) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, kPiece));
      left -= static_cast<std::int64_t>(n);
      if (!out.write(std::string_view(piece).substr(0, n))) return;
    }
    if (left == 0) out.end();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: stream_server PORT MAX_CONNECTIONS [HEARTBEAT_MS]\n");
    return 2;
  }
  const std::chrono::milliseconds heartbeat(argc == 4 ? std::atoi(argv[3]) : 1000);
  lirn::Lirn app = lirn::Lirn::new_();
  // The loop's thread only: every handler and callback below runs there.
  std::vector<lirn::EventStream> held;

  app.get("/big", [](lirn::Context& ctx) {
    auto body = std::make_shared<BigBody>();
    body->out = ctx.stream(200, "application/octet-stream", kBigBytes);
    // The callback holds the body (and so the stream) until it ends or the client goes.
    body->out.on_ready([body] { body->pump(); });
    body->out.on_client_gone([body] { body->out.on_ready(nullptr); });
    body->pump();
    return lirn::Stream::later();
  });
  app.get("/sse", [&held, heartbeat](lirn::Context& ctx) {
    held.push_back(lirn::open_event_stream(ctx, {.heartbeat = heartbeat}));
    return lirn::EventStream::later();
  });
  app.get("/push", [&held](lirn::Context& ctx) {
    const std::string stamp(ctx.query.value_or("t", "0"));
    std::size_t sent = 0;
    std::erase_if(held, [](const lirn::EventStream& events) { return events.done(); });
    for (lirn::EventStream& events : held) sent += events.send({.event = "push", .data = stamp});
    return ctx.text(std::to_string(sent));
  });
  app.get("/publish", [&held](lirn::Context& ctx) {
    const std::string stamp(ctx.query.value_or("t", "0"));
    std::erase_if(held, [](const lirn::EventStream& events) { return events.done(); });
    return ctx.text(std::to_string(lirn::publish(held, {.event = "push", .data = stamp})));
  });

  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.max_connections = std::atoi(argv[2]);
  settings.stop_on_signals = true;
  return app.listen(settings) ? 0 : 1;
}
