#pragma once
// Middleware wraps the route handler: each receives the Context and a Next
// that runs the rest of the chain, and returns the Response that travels back
// towards the client.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/core/context.h"
#include "lirn/core/handler.h"

namespace lirn {

class Next;

using Middleware = std::function<Response(Context&, Next)>;
// Middleware lists by path prefix, in the order the prefixes were first used.
using PrefixMiddlewares = std::vector<std::pair<std::string, std::vector<Middleware>>>;

// The middleware an application registered, as middleware selection reads
// it: views of the application's own lists.
struct MiddlewareTable {
  const std::vector<Middleware>& global;
  const PrefixMiddlewares& by_prefix;
  // The keys of `by_prefix`, shorter prefixes first.
  const std::vector<std::string>& prefixes;
};

// Runs the middleware after the current one and then the final handler.
// It is a small value bound to one position of one chain; calling it twice
// runs the rest of the chain twice.
class Next {
 public:
  Next(std::size_t position, const std::vector<Middleware>& list, const IHandler& final_handler)
      : position_(position), list_(&list), final_(&final_handler) {}
  Response operator()(Context& ctx) const;

 private:
  std::size_t position_;
  const std::vector<Middleware>* list_;
  const IHandler* final_;
};

// The middleware that apply to `path` (the routing path, without query):
// the global list first, then each applying prefix's list, shorter prefixes
// first. With no prefix middleware the global list itself is returned;
// otherwise the result is built in `scratch`. (The application offers the
// same selection as get_middlewares_for_path_picoev_optimized.)
const std::vector<Middleware>& select_middlewares(const MiddlewareTable& table,
                                                  std::string_view path,
                                                  std::vector<Middleware>& scratch);

// Runs `list` from `start` with `final_handler` at its end.
Response exec_middlewares_picoev(std::size_t start, const std::vector<Middleware>& list,
                                 Context& ctx, const IHandler& final_handler);

}  // namespace lirn
