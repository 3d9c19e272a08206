// Wildcard routes. "**" matches any run of characters at the beginning of
// the path; patterns with "**" go to the hybrid router (lirn prints a
// warning line saying so). A single "*" is no wildcard here: the fast
// router, where every route goes first, reads it as a repetition of the
// character before it, so "/assets/*" would not match /assets/site.css.
//
//   build/examples/wildcard 8082
//   curl http://127.0.0.1:8082/assets/css/site.css
//   curl http://127.0.0.1:8082/docs/intro

#include <string>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  lirn::Lirn app = lirn::Lirn::new_();

  // Everything below /assets/, at any depth; ctx.wildcard is what "**" matched.
  app.get("/assets/**", [](lirn::Context& ctx) { return ctx.text("asset " + ctx.wildcard); });
  // A parameter route is tried before the wildcard: its complexity is lower.
  app.get("/docs/:page", [](lirn::Context& ctx) {
    return ctx.html("<h1>" + std::string(ctx.params.value_or("page", "")) + "</h1>");
  });

  app.listen(argc > 1 ? argv[1] : "8082");
  return 1;  // listen returns only when the server could not start
}
