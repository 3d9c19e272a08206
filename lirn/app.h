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
//   A handler that blocks holds up only the clients of its own loop; one
//   registered with RouteOptions::on_worker_pool runs on a worker thread
//   instead, holding up no loop.
// - Whatever a handler or middleware throws becomes the error handler's
//   answer (see on_error()), or without one the fixed 500 for that request,
//   with a line on standard error.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lirn/core/answer_record.h"
#include "lirn/core/handler.h"
#include "lirn/core/loop.h"
#include "lirn/core/middleware.h"
#include "lirn/core/reply.h"
#include "lirn/core/static_options.h"
#include "lirn/core/websocket.h"
#include "lirn/routing/fast_router.h"
#include "lirn/routing/hybrid_router.h"
#include "lirn/routing/route_methods.h"

namespace lirn {

struct PicoevConfig;
struct ServerSettings;
class WorkerPool;

// What a route may have of its own, given at registration:
//
//   app.post("/upload", save_upload, lirn::RouteOptions{.max_body = 50 << 20});
struct RouteOptions {
  // The largest request body this route takes, in bytes, in place of the
  // server's max_body: larger (an upload) or smaller (a form of a few
  // fields). Beyond it the client gets 413 as soon as the head announces
  // the length, or as soon as chunks pass it; no 100 Continue is sent for a
  // body refused. Nothing: the server's limit. At least 1.
  // Served by listen(ServerSettings) only: listen(":port") and
  // listen_picoev_with_config() keep one limit for every route. Bodies
  // being received at once stay bounded by max_bodies_total, so a body
  // larger than that gets 503 whatever its route allows.
  std::optional<std::int64_t> max_body{};
  // Runs the handler on the worker pool (ServerSettings::worker_threads),
  // not on the event loop, for a handler that blocks: a database query, a
  // file read, a call to another service. Its Context and Response are
  // those of any handler; the answer goes back to the request's loop as an
  // answer given later does (lirn/core/reply.h): in request order, nothing
  // for a client that went, 503 past reply_timeout_secs. Middleware runs on
  // the loop, around the queuing (code after `next` sees an empty
  // Response). A request that finds worker_queue_limit jobs waiting gets
  // 503 with "Retry-After: 1" at once. What the handler throws is answered
  // as on the loop: the on_error() handler's answer, called on the worker's
  // thread, or a 500. In the handler, ctx.loop() is the request's loop;
  // ctx.defer() throws (the answer is given later already).
  // Served by listen(ServerSettings) with worker_threads of 1 or more:
  // otherwise listen() refuses to serve, saying so.
  bool on_worker_pool = false;
};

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
  // The same, with options of the route's own (see RouteOptions). Options
  // that are invalid refuse the route, with a line on standard error.
  void get(std::string_view path, HandlerFunc handler, const RouteOptions& options) {
    add("GET", path, std::move(handler), options);
  }
  void post(std::string_view path, HandlerFunc handler, const RouteOptions& options) {
    add("POST", path, std::move(handler), options);
  }
  void put(std::string_view path, HandlerFunc handler, const RouteOptions& options) {
    add("PUT", path, std::move(handler), options);
  }
  void delete_(std::string_view path, HandlerFunc handler, const RouteOptions& options) {
    add("DELETE", path, std::move(handler), options);
  }
  void patch(std::string_view path, HandlerFunc handler, const RouteOptions& options) {
    add("PATCH", path, std::move(handler), options);
  }
  // HEAD and OPTIONS routes. Served by listen(settings), a HEAD request
  // with no HEAD route gets its GET route's answer without the body, and an
  // OPTIONS request with no OPTIONS route gets 204 with an Allow line: a
  // route registered here wins over both (see README, "HEAD, OPTIONS and
  // 405").
  void head(std::string_view path, HandlerFunc handler) { add("HEAD", path, std::move(handler)); }
  void options(std::string_view path, HandlerFunc handler) {
    add("OPTIONS", path, std::move(handler));
  }
  // Serves the files of `directory` under `prefix`: GET and HEAD of
  // "/files/css/site.css" answer directory/css/site.css with its
  // Content-Type, ETag, Last-Modified and Accept-Ranges, 304 and 412 by the
  // request's preconditions and 206 or 416 for one byte range (see
  // StaticOptions and README, "Static files"). A path never leads outside
  // the directory: "..", encoded separators, NUL and symbolic links that
  // point out are refused (400 or 404). Returns false, with a line on
  // standard error, when the directory cannot be opened or the prefix
  // does not begin with "/".
  bool static_files(std::string_view prefix, const std::string& directory,
                    StaticOptions options = {});
  // A WebSocket route (see lirn/core/websocket.h and README, "WebSocket"):
  // a GET route whose handshake the server answers, after the middleware
  // that applies to `path`, and whose connections then call `behavior`.
  // Upgraded by listen(ServerSettings) only; listen(":port") answers 501,
  // and the TestClient answers the handshake up to its 101 (see
  // TestAnswer::note).
  template <class UserData>
  void websocket(std::string_view path, WebSocketBehavior<UserData> behavior) {
    auto endpoint = detail::erase_behavior(std::move(behavior), websocket_topics_);
    add("GET", path, [endpoint = std::move(endpoint)](Context& ctx) {
      ctx.websocket_route = endpoint;
      return Response{};
    });
  }
  // Sends `message` to every WebSocket connection subscribed to `topic`
  // (WebSocketChannel::subscribe()), from any thread: framed once on each
  // loop that has subscribers, sent there soon after. Returns how many
  // connections were subscribed when it was called.
  std::size_t publish(std::string_view topic, std::string_view message, bool binary = false) {
    return websocket_topics_ ? detail::publish(*websocket_topics_, topic, message, binary) : 0;
  }
  // A route for any method: "PURGE", "REPORT", or one of the above. The
  // method is compared exactly as received (methods are case-sensitive)
  // and must be a token (RFC 9110, sections 9.1 and 5.6.2: letters, digits
  // and !#$%&'*+-.^_`|~). Returns false, with a line on standard error,
  // when the route is refused: a method that is no token, or registration
  // while serving.
  bool route(std::string_view method, std::string_view path, HandlerFunc handler) {
    return add(method, path, std::move(handler));
  }
  // The methods routes are registered for, in the order an Allow line
  // names them (see RouteMethods).
  const RouteMethods& route_methods() const { return route_methods_; }

  // Adds a middleware that runs for every routed request, in registration
  // order, and for the answers listen(settings) makes from a path's routes
  // (HEAD by the GET route, OPTIONS 204 and 405: see ServerSettings::
  // method_answers), so that it may answer a CORS preflight itself.
  void use(Middleware middleware);
  // Adds a middleware that runs for routed requests whose path begins with
  // `prefix` (a plain byte-prefix test; "/" applies everywhere), after all
  // global middleware and after the middleware of shorter prefixes.
  void use(std::string_view prefix, Middleware middleware);
  // Sets the handler for requests that no route matches, replacing an earlier one.
  void not_found(HandlerFunc handler) { not_found_handler = std::move(handler); }
  // Sets the observer called once for every answer: routed, not found, a
  // handler's failure (500) and the connection's own refusals alike (see
  // AnswerRecord); an answer given later through a Reply (and the 500 or
  // 503 of one dropped or late) when it is written. Without one, answers
  // cost nothing extra.
  void on_answer(AnswerObserver observer) { answer_observer = std::move(observer); }
  // Sets the handler that answers a request whose handler, middleware or
  // not-found handler threw, replacing an earlier one. It runs with the
  // failed request's Context: its headers hold what was set before the
  // throw (a request id, CORS) and are written with the answer; its status
  // is set to 500 first, so the answer is a 500 unless the handler calls
  // ctx.status(). Its Response is written as any handler's. When it throws
  // in turn, the fixed 500 goes out, with a line on standard error. Without
  // one, a failure gets the fixed 500 and a line on standard error (under
  // listen(settings), with the headers set before the throw). For a route
  // on the worker pool it runs on the worker's thread.
  void on_error(ErrorHandler handler) { error_handler = std::move(handler); }
  // Whether middleware runs for requests that no route matches: then the
  // middleware a route at that path would get (the global list, then the
  // prefixes that apply) runs around the not-found handler, or around the
  // plain 404 when there is none, so request ids, CORS headers and logging
  // reach those answers too. Off by default: applications written before
  // it answer as they did.
  void use_middleware_for_not_found(bool run = true) { middleware_for_not_found = run; }
  // Names the response header that carries the request's id (for example
  // "X-Request-Id", as set by a middleware): the answer observer then finds
  // its value in AnswerRecord::request_id. A name that is no header name
  // (RFC 9110, section 5.6.2) is refused with a line on standard error, and
  // the earlier name stays.
  void request_id_header(std::string_view name);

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
  // Returns true once stop() has ended the serving and the drain is done.
  // Returns false, after a line on standard error saying why, when serving
  // could not start (an invalid setting, named with its value; the port
  // taken; no event loop; no descriptors left for connections) or an event
  // loop could not go on: a main() that ends with
  // `return app.listen(settings) ? 0 : 1;` tells its supervisor.
  bool listen(const ServerSettings& settings);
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
  // Reads the certificate and key files of ServerSettings::tls again while
  // serving, from any thread: handshakes from then on use them, open
  // connections go on with theirs. True, with a line on standard output,
  // once they are in use; false, with one line on standard error saying
  // which file failed and why, when they cannot be (the certificates in
  // use stay), or when no TLS is being served. With stop_on_signals,
  // SIGHUP calls it (within a second).
  bool reload_certificates();
  // True from stop() until listen() has returned (and after a stop() that
  // came before listen()): a health route answers 503 while it holds, so
  // that a load balancer sends no more clients here during the grace.
  // Any thread may ask.
  bool draining() const { return stop_requested_.load(std::memory_order_relaxed); }
  // The port being served, once listening has started; 0 before and after.
  int bound_port() const { return bound_port_.load(std::memory_order_acquire); }
  // The port of the TLS listener (ServerSettings::tls) once listening has
  // started; 0 before and after, and without TLS. With serve_plain false,
  // bound_port() tells the same port.
  int bound_tls_port() const { return bound_tls_port_.load(std::memory_order_acquire); }

  std::optional<HandlerFunc> not_found_handler;
  AnswerObserver answer_observer;
  ErrorHandler error_handler;
  bool middleware_for_not_found = false;
  std::string request_id_name;  // empty: AnswerRecord::request_id stays empty
  ContextHybridRouter hybrid_router;
  FastRouter fast_router;
  bool use_fast_router = true;
  std::vector<Middleware> middlewares;
  PrefixMiddlewares prefix_middlewares;  // insertion order
  std::vector<std::string> middleware_prefixes;
  bool has_middleware = false;

  // The body limit `route` was registered with, or nothing when it takes
  // the server's (see RouteOptions::max_body).
  std::optional<std::size_t> route_body_limit(const IHandler* route) const;
  // True when some route has a body limit of its own.
  bool has_route_body_limits() const { return !route_body_limits_.empty(); }

  // The middleware lists as middleware selection reads them.
  MiddlewareTable middleware_table() const {
    return {middlewares, prefix_middlewares, middleware_prefixes};
  }

 private:
  struct Serving;
  struct ServePlan;
  // False when the route is refused (and says why on standard error).
  bool add(std::string_view method, std::string_view path, HandlerFunc handler,
           const RouteOptions& options = {});
  // False when serving could not start or a loop could not go on.
  bool serve(const ServePlan& plan);

  // Every route as it was registered: each further event loop builds
  // routers of its own from them (route caches and match state are per loop).
  struct Registration {
    std::string method;
    std::shared_ptr<const IHandler> handler;
  };
  std::vector<Registration> registrations_;
  // The routes with a body limit of their own: few, looked through only
  // for requests with a body, and only when there is one.
  struct RouteBodyLimit {
    const IHandler* route;
    std::size_t max_body;
  };
  std::vector<RouteBodyLimit> route_body_limits_;
  RouteMethods route_methods_;
  // The pool that pool routes (RouteOptions::on_worker_pool) queue on,
  // made with the first one; its threads run only while serving. The
  // routes the pool serves, for the line that refuses them without one.
  std::shared_ptr<WorkerPool> worker_pool_;
  std::vector<std::string> pool_routes_;
  std::shared_ptr<detail::WebSocketTopics> websocket_topics_ = detail::new_websocket_topics();
  // Routes the framework registers itself (static_files()'s wildcard):
  // their place in the hybrid router is expected, not worth a warning.
  bool registering_own_routes_ = false;
  std::atomic<Serving*> serving_{nullptr};
  std::atomic<int> stoppers_{0};  // stop() calls looking at serving_ right now
  std::atomic<bool> stop_requested_{false};
  std::atomic<int> bound_port_{0};
  std::atomic<int> bound_tls_port_{0};
};

// The middleware that apply to `path` for this application (see
// select_middlewares()).
const std::vector<Middleware>& get_middlewares_for_path_picoev_optimized(
    const Lirn& app, std::string_view path, std::vector<Middleware>& scratch);

}  // namespace lirn
