// A small application served by listen(settings) with compression on, for
// wire/gzip_curl_test.sh:
//
//   gzip_server 127.0.0.1:PORT
//
// GET /json answers 20 KB of JSON, GET /page 8 KB of HTML, GET /small a
// short JSON text, GET /secret the page with "Cache-Control: no-transform";
// until SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lirn/lirn.h"
#include "lirn/server/server_settings.h"

int main(int argc, char** argv) {
  const std::string_view address = argc == 2 ? argv[1] : "";
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    std::fprintf(stderr, "usage: gzip_server HOST:PORT (such as 127.0.0.1:18201)\n");
    return 2;
  }
  lirn::ServerSettings settings;
  settings.host = std::string(address.substr(0, colon));
  settings.port = std::atoi(std::string(address.substr(colon + 1)).c_str());
  settings.stop_on_signals = true;
  settings.drain_grace_ms = 0;
  settings.compression = true;

  std::string json = "[";
  for (int i = 0; json.size() < 20000; ++i)
    json += "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(i % 7) + "\"},";
  json.back() = ']';
  std::string page = "<!doctype html><title>page</title>";
  while (page.size() < 8000) page += "<p>A paragraph of the page, said again.</p>\n";

  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/json", [&json](lirn::Context& ctx) { return ctx.json(json); });
  app.get("/page", [&page](lirn::Context& ctx) { return ctx.html(page); });
  app.get("/small", [](lirn::Context& ctx) { return ctx.json("{\"ok\":true}"); });
  app.get("/secret", [&page](lirn::Context& ctx) {
    ctx.headers.set("Cache-Control", "no-transform");
    return ctx.html(page);
  });
  return app.listen(settings) ? 0 : 1;
}
