// A WebSocket echo served by listen(settings) on 127.0.0.1, until SIGTERM
// or SIGINT:
//
//   build/examples/ws_echo 8090
//   python3 -m websockets ws://127.0.0.1:8090/echo
//
// /echo sends every message back as it came, text as text and binary as
// binary, with the default limits of ServerSettings and no compression;
// /echo-deflate does the same with permessage-deflate (RFC 7692) when the
// client offers it, as browsers and python3-websockets do.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lirn/lirn.h"
#include "lirn/server/server_settings.h"

namespace {
struct Nothing {};

void echo(lirn::WebSocket<Nothing>& ws, std::string_view message, bool binary) {
  ws.send(message, binary);
}
}  // namespace

int main(int argc, char** argv) {
  // PORT, or 127.0.0.1:PORT as the wire tests give it.
  std::string_view port = argc == 2 ? argv[1] : "";
  if (const std::size_t colon = port.rfind(':'); colon != std::string_view::npos) {
    port.remove_prefix(colon + 1);
  }
  const int number = std::atoi(std::string(port).c_str());
  if (number <= 0 || number > 65535) {
    std::fprintf(stderr, "usage: ws_echo PORT (a port from 1 to 65535, such as 8090)\n");
    return 2;
  }
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = number;
  settings.stop_on_signals = true;

  lirn::Lirn app = lirn::Lirn::new_();
  app.websocket("/echo", lirn::WebSocketBehavior<Nothing>{.message = echo});
  app.websocket("/echo-deflate", lirn::WebSocketBehavior<Nothing>{
                                     .compression = {.enabled = true},
                                     .message = echo,
                                 });
  return app.listen(settings) ? 0 : 1;
}
