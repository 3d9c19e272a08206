/*
 * Serves one greeting route on the port given as argument, or on 8080.
 */
#include "lirn/lirn.h"

int main(int argc, char** argv) {
  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/hello/:name", [](lirn::Context& ctx) {
    return ctx.text("hello " + std::string(ctx.params.value_or("name", "")));
  });
  app.listen(argc > 1 ? argv[1] : "8080");
  return 1;
}
