// A WebSocket echo route served by listen(settings), for
// wire/websocket_python_test.sh:
//
//   websocket_echo_server 127.0.0.1:PORT
//
// /echo sends every message back as it came, text as text and binary as
// binary; until SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lirn/lirn.h"
#include "lirn/server/server_settings.h"

namespace {
struct Nothing {};
}  // namespace

int main(int argc, char** argv) {
  const std::string_view address = argc == 2 ? argv[1] : "";
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    std::fprintf(stderr, "usage: websocket_echo_server HOST:PORT (such as 127.0.0.1:18210)\n");
    return 2;
  }
  lirn::ServerSettings settings;
  settings.host = std::string(address.substr(0, colon));
  settings.port = std::atoi(std::string(address.substr(colon + 1)).c_str());
  settings.stop_on_signals = true;
  settings.drain_grace_ms = 0;

  lirn::Lirn app = lirn::Lirn::new_();
  app.websocket("/echo", lirn::WebSocketBehavior<Nothing>{
                             .message = [](lirn::WebSocket<Nothing>& ws, std::string_view m,
                                           bool binary) { ws.send(m, binary); },
                         });
  return app.listen(settings) ? 0 : 1;
}
