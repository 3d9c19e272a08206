// A small JSON API: route parameters, query parameters, a status code, a 204
// and a JSON not-found answer. Every value from the request goes into the
// JSON through json_string, so no request can add keys of its own.
//
//   build/examples/json_api 8080
//   curl http://127.0.0.1:8080/books/42
//   curl 'http://127.0.0.1:8080/books?author=le+guin&tag=sf&tag=classic'
//   curl -X DELETE -i http://127.0.0.1:8080/books/42

#include <string>

#include "lirn/lirn.h"

int main(int argc, char** argv) {
  lirn::Lirn app = lirn::Lirn::new_();

  app.get("/books", [](lirn::Context& ctx) {
    // Decoded values: "le+guin" and "le%20guin" are both "le guin".
    std::string body = "{\"books\": [], \"author\": ";
    lirn::append_json_string(body, ctx.query_value("author").value_or("anyone"));
    body += ", \"tags\": [";
    const char* separator = "";
    for (const std::string& tag : ctx.query_values("tag")) {
      body += separator;
      lirn::append_json_string(body, tag);
      separator = ", ";
    }
    body += "]}";
    return ctx.json(std::move(body));
  });
  app.get("/books/:id", [](lirn::Context& ctx) {
    return ctx.json("{\"id\": " + lirn::json_string(ctx.param_value("id").value_or("")) + "}");
  });
  app.get("/books/:id/chapters/:chapter", [](lirn::Context& ctx) {
    return ctx.json("{\"book\": " + lirn::json_string(ctx.param_value("id").value_or("")) +
                    ", \"chapter\": " + lirn::json_string(ctx.param_value("chapter").value_or("")) +
                    "}");
  });
  app.post("/books", [](lirn::Context& ctx) {
    ctx.status(201);
    return ctx.json("{\"created\": true, \"bytes\": " + std::to_string(ctx.body.size()) + "}");
  });
  app.delete_("/books/:id", [](lirn::Context& ctx) { return ctx.no_content(); });

  app.not_found([](lirn::Context& ctx) {
    ctx.status(404);
    return ctx.json("{\"error\": \"no such resource\", \"path\": " + lirn::json_string(ctx.path) +
                    "}");
  });

  app.listen(argc > 1 ? argv[1] : "8080");
  return 1;  // listen returns only when the server could not start
}
