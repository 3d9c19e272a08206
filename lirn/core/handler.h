#pragma once
// Route handlers: a plain function from a Context to a Response, stored by
// the routers behind the IHandler interface together with its pattern.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "lirn/core/context.h"

namespace lirn {

using HandlerFunc = std::function<Response(Context&)>;

// Answers a request whose handler, middleware or not-found handler threw:
// `error` holds what was thrown (std::rethrow_exception(error) inside a
// try block tells the types apart), and the Context is the failed
// request's, with the status and headers set before the throw.
using ErrorHandler = std::function<Response(Context&, std::exception_ptr error)>;

class IHandler {
 public:
  explicit IHandler(std::string handler_path) : path(std::move(handler_path)) {}
  virtual ~IHandler() = default;
  IHandler(const IHandler&) = delete;
  IHandler& operator=(const IHandler&) = delete;

  // Answers one request.
  virtual Response handle(Context& ctx) const = 0;

  // The route pattern this handler was registered for (a prefix for PrefixedHandler).
  const std::string path;
};

// Calls its HandlerFunc and returns the Response unchanged.
class ContextHandler final : public IHandler {
 public:
  ContextHandler(std::string route_path, HandlerFunc fn)
      : IHandler(std::move(route_path)), handler(std::move(fn)) {}
  Response handle(Context& ctx) const override { return handler(ctx); }

  const HandlerFunc handler;
};

// Wraps another handler under a prefix; the prefix is not tested when handling.
class PrefixedHandler final : public IHandler {
 public:
  PrefixedHandler(std::string prefix, std::shared_ptr<const IHandler> inner)
      : IHandler(std::move(prefix)), handler(std::move(inner)) {}
  Response handle(Context& ctx) const override { return handler->handle(ctx); }

  const std::shared_ptr<const IHandler> handler;
};

}  // namespace lirn
