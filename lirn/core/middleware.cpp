/*
 * Runs a chain by recursion: each middleware gets a Next holding its own index, and calling that
 * enters the chain one further on. A middleware that returns without calling it ends the chain
 * there.
 */
#include "lirn/core/middleware.h"

namespace lirn {

Response Next::operator()(Context& ctx) const {
  return exec_middlewares_picoev(position_ + 1, *list_, ctx, *final_);
}

Response exec_middlewares_picoev(std::size_t start, const std::vector<Middleware>& list,
                                 Context& ctx, const IHandler& final_handler) {
  // With two middleware, starts 0 and 1 run them and start 2 reaches the handler.
  if (start >= list.size()) return final_handler.handle(ctx);
  return list[start](ctx, Next(start, list, final_handler));
}

const std::vector<Middleware>& select_middlewares(const MiddlewareTable& table,
                                                  std::string_view path,
                                                  std::vector<Middleware>& scratch) {
  if (table.by_prefix.empty()) return table.global;
  // Assigned, not appended, so what an earlier request left in `scratch` is dropped.
  scratch = table.global;
  for (const std::string& prefix : table.prefixes) {
    // A plain byte-prefix test, blind to segment boundaries: /api applies to /apiary.
    if (!(path.starts_with(prefix) || prefix == "/")) continue;
    for (const auto& [key, list] : table.by_prefix) {
      if (key == prefix) scratch.insert(scratch.end(), list.begin(), list.end());
    }
  }
  return scratch;
}

}  // namespace lirn
