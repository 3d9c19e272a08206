// Wildcard routes. "*" matches a run of characters other than "/", "**"
// any run at all, and both match the beginning of the path. Patterns with
// "**" go to the hybrid router (lirn prints a warning line saying so).
//
//   build/examples/wildcard 8082
//   curl http://127.0.0.1:8082/assets/css/site.css
//   curl http://127.0.0.1:8082/docs/intro

#include <string>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  lirn::Lirn app = lirn::Lirn::new_();

  // Everything below /assets/, at any depth.
  app.get("/assets/**", [](lirn::Context& ctx) {
    return ctx.text("asset " + ctx.path.substr(std::string("/assets/").size()));
  });
  // A parameter route is tried before the wildcard: its complexity is lower.
  app.get("/docs/:page", [](lirn::Context& ctx) {
    return ctx.html("<h1>" + std::string(ctx.params.value_or("page", "")) + "</h1>");
  });

  app.listen(argc > 1 ? argv[1] : "8082");
  return 1;
}
