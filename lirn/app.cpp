/*
 * Registers routes and middleware on the application, and moves a whole application into another
 * object. A route is checked first, then wrapped as a handler object, recorded in the
 * application's own lists and finally given to a router: the fast one first when it is enabled,
 * the hybrid one otherwise. The lists and the routers share one handler object, whose address also
 * serves as the key for its body limit. Middleware is kept in a global list and in per-prefix
 * groups, from which a sorted prefix list is derived in a separate step.
 */
#include "lirn/app.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lirn/core/header.h"
#include "lirn/io/console.h"
#include "lirn/server/worker_pool.h"

namespace lirn {

namespace {

void add_to_hybrid_router(ContextHybridRouter& router, std::string_view method,
                          std::string_view path, std::shared_ptr<const IHandler> route) {
  // A true result is taken to mean that the route was not accepted, hence the warning in this
  // branch.
  if (router.add_route(method, std::move(route))) {
    io::console_linef(io::ConsoleStream::out,
                      "[WARNING] HybridRouter failed to add route %.*s, it will never match\n",
                      static_cast<int>(path.size()), path.data());
  }
}

}  // namespace

// Each refusal returns before anything is stored, so a refused route leaves the lists, the pool
// and the routers as they were.
bool Lirn::add(std::string_view method, std::string_view path, HandlerFunc handler,
               const RouteOptions& options) {
  if (!is_token(method)) {
    // No request can carry such a method: the route could never be served.
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] Route \"%.*s\" %.*s refused: a method is a token of letters, digits "
                      "and !#$%%&'*+-.^_`|~ (RFC 9110, section 9.1); register it with a method "
                      "such as \"PURGE\"\n",
                      static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()),
                      path.data());
    return false;
  }
  if (options.max_body && *options.max_body < 1) {
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] Route %.*s %.*s: RouteOptions::max_body %lld is not positive: "
                      "refused; give at least 1 byte, or no max_body for the server's limit\n",
                      static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()),
                      path.data(), static_cast<long long>(*options.max_body));
    return false;
  }
  if (serving_.load() != nullptr) {
    // The routers are read by the loops without a lock: they must not change.
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] Route %.*s %.*s registered while serving: refused; register "
                      "every route before listen()\n",
                      static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()),
                      path.data());
    return false;
  }
  std::shared_ptr<const IHandler> route =
      std::make_shared<const ContextHandler>(std::string(path), std::move(handler));
  // The first pool route creates the pool and later ones share it. The wrapper takes over the
  // plain handler and replaces it in `route`, so the steps below record and route the wrapper.
  if (options.on_worker_pool) {
    if (worker_pool_ == nullptr) worker_pool_ = std::make_shared<WorkerPool>();
    route = std::make_shared<const PoolRoute>(std::string(path), worker_pool_, std::move(route));
    pool_routes_.push_back(std::string(method) + " " + std::string(path));
  }
  registrations_.push_back({std::string(method), route});
  // Must follow the pool wrapping: an address taken earlier would be the inner handler's, not that
  // of the object the routers hold. registrations_ keeps that object alive, and the check above
  // has ruled out negative values, which the cast would turn into huge limits.
  if (options.max_body)
    route_body_limits_.push_back({route.get(), static_cast<std::size_t>(*options.max_body)});
  route_methods_.add(method);
  if (!use_fast_router) {
    add_to_hybrid_router(hybrid_router, method, path, std::move(route));
    return true;
  }
  // Passed as a copy of the pointer, because on a true result the same object still has to go to
  // the hybrid router.
  if (fast_router.add_route(method, route)) {
    if (!registering_own_routes_) {
      io::console_linef(
          io::ConsoleStream::out,
          "[WARNING] FastRouter failed to add route %.*s, falling back to hybrid router\n",
          static_cast<int>(path.size()), path.data());
    }
    add_to_hybrid_router(hybrid_router, method, path, std::move(route));
  }
  return true;
}

// Compares addresses, so `route` must be the very object that add() recorded, pool wrapper
// included.
std::optional<std::size_t> Lirn::route_body_limit(const IHandler* route) const {
  for (const RouteBodyLimit& limit : route_body_limits_) {
    if (limit.route == route) return limit.max_body;
  }
  return std::nullopt;
}

Lirn::Lirn(Lirn&& other) noexcept { *this = std::move(other); }

// The atomics and registering_own_routes_ are not carried over: the target keeps its own serving
// state, stop request and ports. Addresses in route_body_limits_ stay valid, since moving shared
// pointers leaves the handlers where they are. A new data member has to be added here by hand.
Lirn& Lirn::operator=(Lirn&& other) noexcept {
  if (this == &other) return *this;
  not_found_handler = std::move(other.not_found_handler);
  answer_observer = std::move(other.answer_observer);
  error_handler = std::move(other.error_handler);
  middleware_for_not_found = other.middleware_for_not_found;
  request_id_name = std::move(other.request_id_name);
  hybrid_router = std::move(other.hybrid_router);
  fast_router = std::move(other.fast_router);
  use_fast_router = other.use_fast_router;
  middlewares = std::move(other.middlewares);
  prefix_middlewares = std::move(other.prefix_middlewares);
  middleware_prefixes = std::move(other.middleware_prefixes);
  has_middleware = other.has_middleware;
  registrations_ = std::move(other.registrations_);
  route_body_limits_ = std::move(other.route_body_limits_);
  route_methods_ = std::move(other.route_methods_);
  worker_pool_ = std::move(other.worker_pool_);
  pool_routes_ = std::move(other.pool_routes_);
  websocket_topics_ = std::move(other.websocket_topics_);  // the moved-from has none
  return *this;
}

void Lirn::request_id_header(std::string_view name) {
  if (!is_token(name)) {
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] request_id_header(\"%.*s\"): not a header name (letters, digits "
                      "and !#$%%&'*+-.^_`|~ only, not empty); give the name the id is sent "
                      "under, such as \"X-Request-Id\"\n",
                      static_cast<int>(name.size()), name.data());
    return;
  }
  request_id_name = std::string(name);
}

void Lirn::use(Middleware middleware) {
  middlewares.push_back(std::move(middleware));
  has_middleware = true;
}

// Prefixes are compared exactly, so "/api" and "/api/" form two groups. A new prefix reaches
// middleware_prefixes only through precompute_middleware_prefixes().
void Lirn::use(std::string_view prefix, Middleware middleware) {
  auto it = std::find_if(prefix_middlewares.begin(), prefix_middlewares.end(),
                         [&](const auto& entry) { return entry.first == prefix; });
  if (it == prefix_middlewares.end()) {
    prefix_middlewares.emplace_back(std::string(prefix), std::vector<Middleware>{});
    // emplace_back() invalidated the old iterator, so it is taken again from the new end.
    it = std::prev(prefix_middlewares.end());
  }
  it->second.push_back(std::move(middleware));
  has_middleware = true;
}

// Rebuilds the list from scratch, so it can be called repeatedly. Prefixes registered as
// "/api/v1", "/", "/api" come out as "/", "/api", "/api/v1"; the stable sort keeps equal lengths
// in registration order.
void Lirn::precompute_middleware_prefixes() {
  middleware_prefixes.clear();
  for (const auto& entry : prefix_middlewares) middleware_prefixes.push_back(entry.first);
  std::stable_sort(middleware_prefixes.begin(), middleware_prefixes.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  has_middleware = !middlewares.empty() || !prefix_middlewares.empty();
}

const std::vector<Middleware>& get_middlewares_for_path_picoev_optimized(
    const Lirn& app, std::string_view path, std::vector<Middleware>& scratch) {
  return select_middlewares(app.middleware_table(), path, scratch);
}

}  // namespace lirn
