// HTTPS served by lirn itself: the certificate chain CERT and its key KEY
// (PEM files) on 127.0.0.1:PORT, TLS alone. SIGTERM or SIGINT stops it;
// SIGHUP reads CERT and KEY again (a renewed certificate, no restart).
//
//   openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost
//       -addext subjectAltName=DNS:localhost -keyout key.pem -out cert.pem   (one line)
//   build/examples/tls_hello 8443 cert.pem key.pem
//   curl --cacert cert.pem https://localhost:8443/

#include <cstdio>
#include <cstdlib>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: tls_hello PORT CERT KEY (serves HTTPS on 127.0.0.1:PORT with the PEM "
                 "certificate chain CERT and its private key KEY)\n");
    return 2;
  }
  lirn::Lirn app = lirn::Lirn::new_();
  // The site's own policy, not the framework's: its answers are never to be
  // read as another type than they say (the text of /echo is the client's).
  // Strict-Transport-Security is left to a site served under its real name.
  app.use([](lirn::Context& ctx, lirn::Next next) {
    ctx.headers.set("X-Content-Type-Options", "nosniff");
    return next(ctx);
  });
  app.get("/", [](lirn::Context& ctx) {
    return ctx.text(ctx.secure ? "hello over https" : "hello over http");
  });
  // The request's body back, on / as on /echo.
  app.post("/", [](lirn::Context& ctx) { return ctx.text(ctx.body); });
  app.post("/echo", [](lirn::Context& ctx) { return ctx.text(ctx.body); });

  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.serve_plain = false;
  settings.tls.port = std::atoi(argv[1]);
  settings.tls.certificates = {{argv[2], argv[3], {}}};
  settings.stop_on_signals = true;
  return app.listen(settings) ? 0 : 1;
}
