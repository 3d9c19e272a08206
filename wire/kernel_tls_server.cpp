// Static files over HTTPS, with kernel TLS asked for or not, for
// wire/kernel_tls_curl_test.sh and bench/kernel_tls.sh:
//
//   kernel_tls_server PORT CERT KEY DIR on|off
//
// serves the files of DIR under /files/ on 127.0.0.1:PORT, TLS alone with
// the PEM chain CERT and key KEY; GET /kernel-tls answers how many
// connections of the process the kernel has sent for. Until SIGTERM or
// SIGINT.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lirn/lirn.h"
#include "lirn/server/server_settings.h"
#include "lirn/tls/kernel_tls.h"

int main(int argc, char** argv) {
  if (argc != 6 || (std::string_view(argv[5]) != "on" && std::string_view(argv[5]) != "off")) {
    std::fprintf(stderr,
                 "usage: kernel_tls_server PORT CERT KEY DIR on|off (serves DIR under /files/ "
                 "over HTTPS on 127.0.0.1:PORT, kernel TLS on or off)\n");
    return 2;
  }
  lirn::Lirn app = lirn::Lirn::new_();
  if (!app.static_files("/files", argv[4])) return 1;
  app.get("/kernel-tls", [](lirn::Context& ctx) {
    return ctx.text(std::to_string(lirn::tls::kernel_tls_connections()));
  });
  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.serve_plain = false;
  settings.tls.port = std::atoi(argv[1]);
  settings.tls.certificates = {{argv[2], argv[3], {}}};
  settings.tls.kernel_tls = std::string_view(argv[5]) == "on";
  settings.stop_on_signals = true;
  settings.drain_grace_ms = 0;
  return app.listen(settings) ? 0 : 1;
}
