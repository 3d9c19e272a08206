#pragma once
// The application object: owns the routers, the middleware and the
// not-found handler. Register everything, then call listen().
//
// What a handler should know:
// - The answer written is the Context's status and headers (set them with
//   ctx.status() and ctx.headers); the returned Response contributes its
//   body, its status only when the context's is 0, and its Content-Type
//   only when the context's headers name none.
// - The Context lives for one request: views into it (ctx.path, a
//   parameter's string_view) must not outlive the handler's return.
// - Handlers run on the thread of the event loop that read the request.
//   listen(port) and listen_picoev_with_config() serve one loop, on the
//   thread that called them: handlers never run concurrently. With
//   listen(settings) and settings.threads > 1, every loop calls handlers on
//   its own thread, at the same time as the others: whatever state handlers
//   and middleware share beyond their Context needs its own synchronisation.
//   A handler that blocks holds up only the clients of its own loop.
// - Whatever a handler or middleware throws becomes the fixed 500 for that
//   request, with a line on standard error.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/core/answer_record.h"
#include "lirn/core/handler.h"
#include "lirn/core/middleware.h"
#include "lirn/routing/fast_router.h"
#include "lirn/routing/hybrid_router.h"

namespace lirn {

struct PicoevConfig;
struct ServerSettings;

class Lirn {
 public:
  Lirn() = default;
  Lirn(const Lirn&) = delete;
  Lirn& operator=(const Lirn&) = delete;
  // An application can be built in a factory function and handed on (to a
  // test, to main); not while it serves.
  Lirn(Lirn&& other) noexcept;
  Lirn& operator=(Lirn&& other) noexcept;
  ~Lirn() = default;

  // A new application with no routes, no middleware and no not-found handler.
  static Lirn new_() { return Lirn(); }

  // Register `handler` for a method and a route pattern.
  void get(std::string_view path, HandlerFunc handler) { add("GET", path, std::move(handler)); }
  void post(std::string_view path, HandlerFunc handler) { add("POST", path, std::move(handler)); }
  void put(std::string_view path, HandlerFunc handler) { add("PUT", path, std::move(handler)); }
  void delete_(std::string_view path, HandlerFunc handler) {
    add("DELETE", path, std::move(handler));
  }
  void patch(std::string_view path, HandlerFunc handler) { add("PATCH", path, std::move(handler)); }

  // Adds a middleware that runs for every routed request, in registration order.
  void use(Middleware middleware);
  // Adds a middleware that runs for routed requests whose path begins with
  // `prefix` (a plain byte-prefix test; "/" applies everywhere), after all
  // global middleware and after the middleware of shorter prefixes.
  void use(std::string_view prefix, Middleware middleware);
  // Sets the handler for requests that no route matches, replacing an earlier one.
  void not_found(HandlerFunc handler) { not_found_handler = std::move(handler); }
  // Sets the observer called once for every answer: routed, not found, a
  // handler's failure (500) and the connection's own refusals alike (see
  // AnswerRecord). Without one, answers cost nothing extra.
  void on_answer(AnswerObserver observer) { answer_observer = std::move(observer); }

  // Sorts the middleware prefixes by length and recomputes has_middleware.
  void precompute_middleware_prefixes();

  // Serves on `port` until the process ends: "9999" or ":9999" on every
  // interface, "127.0.0.1:8080", "[::1]:8080" or "localhost:8080" on that
  // address only. Returns only when serving cannot start, after printing
  // why on standard error.
  void listen(std::string_view port);
  // Serves with an explicit configuration, with the middleware prepared as
  // listen() prepares it; returns when the event loop cannot be created, or
  // after stop().
  void listen_picoev_with_config(const PicoevConfig& config);
  // Serves as `settings` say (see ServerSettings) until stop(): on
  // settings.threads event loops, the calling thread being one of them.
  // Invalid settings are refused with a line on standard error naming the
  // setting and its value, and nothing is served. Returns after the drain,
  // or at once when serving cannot start.
  void listen(const ServerSettings& settings);
  // Stops serving gracefully. With listen(settings), for
  // settings.drain_grace_ms the server goes on accepting and reading, and
  // answers every request saying "Connection: close" (the connection
  // closes after it); then, and at once with listen(port), the listening
  // sockets close and idle connections close. Every request already
  // received is answered (saying "Connection: close"), answers finish
  // writing, and listen() returns once no connection is left, within the
  // drain time. Callable from any thread and from a signal handler; before
  // listen() it makes the next listen() stop at once.
  void stop();
  // True from stop() until listen() has returned (and after a stop() that
  // came before listen()): a health route answers 503 while it holds, so
  // that a load balancer sends no more clients here during the grace.
  // Any thread may ask.
  bool draining() const { return stop_requested_.load(std::memory_order_relaxed); }
  // The port being served, once listening has started; 0 before and after.
  int bound_port() const { return bound_port_.load(std::memory_order_acquire); }

  std::optional<HandlerFunc> not_found_handler;
  AnswerObserver answer_observer;
  ContextHybridRouter hybrid_router;
  FastRouter fast_router;
  bool use_fast_router = true;
  std::vector<Middleware> middlewares;
  PrefixMiddlewares prefix_middlewares;  // insertion order
  std::vector<std::string> middleware_prefixes;
  bool has_middleware = false;

  // The middleware lists as middleware selection reads them.
  MiddlewareTable middleware_table() const {
    return {middlewares, prefix_middlewares, middleware_prefixes};
  }

 private:
  struct Serving;
  struct ServePlan;
  void add(std::string_view method, std::string_view path, HandlerFunc handler);
  void serve(const ServePlan& plan);

  // Every route as it was registered: each further event loop builds
  // routers of its own from them (route caches and match state are per loop).
  struct Registration {
    std::string method;
    std::shared_ptr<const IHandler> handler;
  };
  std::vector<Registration> registrations_;
  std::atomic<Serving*> serving_{nullptr};
  std::atomic<int> stoppers_{0};  // stop() calls looking at serving_ right now
  std::atomic<bool> stop_requested_{false};
  std::atomic<int> bound_port_{0};
};

// The middleware that apply to `path` for this application (see
// select_middlewares()).
const std::vector<Middleware>& get_middlewares_for_path_picoev_optimized(
    const Lirn& app, std::string_view path, std::vector<Middleware>& scratch);

}  // namespace lirn
