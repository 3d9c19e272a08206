// A JSON request body read with nlohmann-json (Debian: nlohmann-json3-dev;
// only this example needs it): notes are posted as JSON, checked, kept in
// memory and read back.
//
//   build/examples/json_body 8083
//   curl -i -d '{"title": "groceries", "tags": ["home"]}' http://127.0.0.1:8083/notes
//   curl http://127.0.0.1:8083/notes/1
//   curl -i -d '{"title": 3}' http://127.0.0.1:8083/notes          # 400

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lirn/lirn.h"

namespace {

using nlohmann::json;

// The answer's text: invalid UTF-8 cannot come from a parsed body, but
// replacing it is the rule that never throws.
std::string text_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

lirn::Response error(lirn::Context& ctx, std::int32_t status, std::string_view message) {
  ctx.status(status);
  return ctx.json(text_of(json{{"error", message}}));
}

}  // namespace

int main(int argc, char** argv) {
  lirn::Lirn app = lirn::Lirn::new_();
  std::vector<json> notes;  // handlers never run concurrently: no lock needed

  app.post("/notes", [&notes](lirn::Context& ctx) {
    // Without exceptions: a body that is no JSON gives a discarded value.
    const json body = json::parse(ctx.body, nullptr, false);
    if (body.is_discarded()) return error(ctx, 400, "the body is not JSON");
    if (!body.is_object() || !body.contains("title") || !body["title"].is_string()) {
      return error(ctx, 400, "\"title\" must be a string");
    }
    json note = {{"id", notes.size() + 1}, {"title", body["title"]}, {"tags", json::array()}};
    if (body.contains("tags")) {
      if (!body["tags"].is_array()) return error(ctx, 400, "\"tags\" must be a list of strings");
      for (const json& tag : body["tags"]) {
        if (!tag.is_string()) return error(ctx, 400, "\"tags\" must be a list of strings");
        note["tags"].push_back(tag);
      }
    }
    notes.push_back(note);
    ctx.status(201);
    ctx.headers.set("Location", "/notes/" + std::to_string(notes.size()));
    return ctx.json(text_of(note));
  });

  app.get("/notes/:id", [&notes](lirn::Context& ctx) {
    const std::string_view id = ctx.params.value_or("id", "");
    std::size_t index = 0;
    const auto [end, failure] = std::from_chars(id.data(), id.data() + id.size(), index);
    if (failure != std::errc() || end != id.data() + id.size() || index == 0 ||
        index > notes.size()) {
      return error(ctx, 404, "no such note");
    }
    return ctx.json(text_of(notes[index - 1]));
  });

  app.listen(argc > 1 ? argv[1] : "8083");
  return 1;  // listen returns only when the server could not start
}
