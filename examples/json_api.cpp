// A small JSON API: route parameters, query parameters, a status code and a
// JSON not-found answer.
//
//   build/examples/json_api 8080
//   curl http://127.0.0.1:8080/books/42
//   curl 'http://127.0.0.1:8080/books?author=le+guin'

#include <string>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  lirn::Lirn app = lirn::Lirn::new_();

  app.get("/books", [](lirn::Context& ctx) {
    // Query values arrive exactly as sent: no percent-decoding, "+" stays "+".
    const std::string author(ctx.query.value_or("author", "anyone"));
    return ctx.json("{\"books\": [], \"author\": \"" + author + "\"}");
  });
  app.get("/books/:id", [](lirn::Context& ctx) {
    return ctx.json("{\"id\": \"" + std::string(ctx.params.value_or("id", "")) + "\"}");
  });
  app.get("/books/:id/chapters/:chapter", [](lirn::Context& ctx) {
    return ctx.json("{\"book\": \"" + std::string(ctx.params.value_or("id", "")) +
                    "\", \"chapter\": \"" + std::string(ctx.params.value_or("chapter", "")) + "\"}");
  });
  app.post("/books", [](lirn::Context& ctx) {
    ctx.status(201);
    return ctx.json("{\"created\": true, \"bytes\": " + std::to_string(ctx.body.size()) + "}");
  });

  app.not_found([](lirn::Context& ctx) {
    ctx.status(404);
    return ctx.json("{\"error\": \"no such resource\", \"path\": \"" + ctx.path + "\"}");
  });

  app.listen(argc > 1 ? argv[1] : "8080");
  return 1;  // listen returns only when the server could not start
}
