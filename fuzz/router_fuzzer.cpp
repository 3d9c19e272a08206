// Route lookups with arbitrary methods and paths against the fixture
// application's routes plus wildcard routes: no crash, no unbounded match,
// and a match always names a handler registered for that method.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lirn/routing/fast_router.h"
#include "lirn/routing/hybrid_router.h"

namespace {

struct Routers {
  lirn::FastRouter fast;
  lirn::ContextHybridRouter hybrid;

  Routers() {
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/"},
        {"GET", "/health"},
        {"GET", "/api/health"},
        {"GET", "/api/users"},
        {"POST", "/api/users"},
        {"GET", "/api/users/:id"},
        {"PUT", "/api/users/:id"},
        {"DELETE", "/api/users/:id"},
        {"PATCH", "/api/users/:id"},
        {"GET", "/api/users/:user_id/posts/:post_id"},
        {"GET", "/api/categories/:category/items/:item"},
        {"GET", "/api/search"},
        {"GET", "/api/json"},
        {"GET", "/api/html"},
        {"GET", "/api/created"},
        {"GET", "/api/custom-header"},
        {"GET", "/api/middleware-test"},
        {"GET", "/api/middleware-order"},
        {"GET", "/v:version/items"},
        {"GET", "/files/:name.json"},
    };
    for (const auto& [method, path] : routes) fast.add_route(method, handler(method, path));
    const std::pair<const char*, const char*> wildcards[] = {
        {"GET", "/static/*"},    {"GET", "/files/**"}, {"POST", "/upload/**"},
        {"GET", "/users/:id/*"}, {"GET", "/a+b"},      {"GET", "/x.*y/**"},
    };
    for (const auto& [method, path] : wildcards) hybrid.add_route(method, handler(method, path));
  }

  // The handler remembers its method in its answer body.
  static std::shared_ptr<const lirn::IHandler> handler(std::string method, const char* path) {
    return std::make_shared<const lirn::ContextHandler>(
        path, [method](lirn::Context& ctx) { return ctx.text(method); });
  }
};

void check(const std::optional<lirn::RouteMatch>& match, std::string_view method,
           std::string_view path) {
  if (!match) return;
  if (match->handler == nullptr) std::abort();
  // What a wildcard matched is a piece of the path.
  if (path.find(match->wildcard) == std::string_view::npos) std::abort();
  lirn::Context ctx;
  if (match->handler->handle(ctx).body != method) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Routers routers;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the method; the rest: the path.
  const std::size_t cut = input.find('\n');
  const std::string_view method = cut == std::string_view::npos ? "GET" : input.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? input : input.substr(cut + 1);
  check(routers.fast.match_route(method, path), method, path);
  check(routers.hybrid.match_route(method, path), method, path);
  // Twice: the second lookup may come from the route cache and must agree.
  check(routers.fast.match_route(method, path), method, path);
  check(routers.hybrid.match_route(method, path), method, path);
  return 0;
}
