// A small service to run several of behind a load balancer: it answers its
// own instance name, takes a while when asked to, and has a health route for
// the balancer's checks. SIGTERM and SIGINT drain it (stop_on_signals), and
// it exits with status 0 once the drain is done.
//
// Usage: lb_app <port> <name> [threads [drain grace in ms]]
//   GET /health        200 "OK"; 503 "draining" once it drains, so that the
//                      balancer's next check takes it out
//   GET /name          the instance name
//   GET /work?ms=N     the instance name after N ms (at most 1,000; 20 by default)
//   POST /upload       the instance name and the body's size, once it has all arrived
//   GET /client        "<peer address> <client address>": the second from
//                      X-Forwarded-For, which the balancer in front sets

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <port> <name> [threads [drain grace in ms]]\n", argv[0]);
    return 2;
  }
  const std::string name = argv[2];
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.threads = argc >= 4 ? std::atoi(argv[3]) : 2;
  // The balancer of the tests checks every 200 ms and takes an instance out
  // after two failed checks: a second of grace covers that.
  settings.drain_grace_ms = argc == 5 ? std::atoi(argv[4]) : 1000;
  // A new instance may start on the port while the old one still drains.
  settings.reuse_port = true;
  settings.stop_on_signals = true;
  // Behind a balancer, and for the drain measurement: thousands of
  // connections, the descriptor limit raised to fit.
  settings.max_connections = 4096;
  // The backend the tests name (LIRN_TEST_POLLER: "epoll" or "uring"), so
  // that scripts/test.sh can run these tests on each; ServerSettings' own
  // default otherwise. A name listen() does not know, it refuses and says so.
  if (const char* poller = std::getenv("LIRN_TEST_POLLER"); poller != nullptr && *poller != '\0')
    settings.poller = poller;

  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/health", [&app](lirn::Context& ctx) {
    if (app.draining()) {
      ctx.status(503);
      return ctx.text("draining");
    }
    return ctx.text("OK");
  });
  app.get("/name", [name](lirn::Context& ctx) { return ctx.text(name); });
  app.get("/work", [name](lirn::Context& ctx) {
    const int ms = std::atoi(std::string(ctx.query.value_or("ms", "20")).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms > 1000 ? 1000 : ms));
    return ctx.text(name);
  });
  app.post("/upload", [name](lirn::Context& ctx) {
    return ctx.text(name + " " + std::to_string(ctx.body.size()));
  });
  app.get("/client", [](lirn::Context& ctx) {
    return ctx.text(ctx.peer_address + " " + ctx.client_address(true));
  });
  return app.listen(settings) ? 0 : 1;
}
