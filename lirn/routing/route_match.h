#pragma once

#include <optional>
#include <string>

#include "lirn/core/handler.h"
#include "lirn/core/ordered_map.h"

namespace lirn {

// The result of a successful route lookup. `handler` points at a handler held
// by a router entry, which lives as long as the application.
struct RouteMatch {
  const IHandler* handler = nullptr;
  OrderedMap params;  // in the order the pattern names them; empty for static and wildcard routes
  // What the last wildcard of a hybrid-router pattern matched; empty for
  // every other route. (A default, so that {handler, params} leaves it out
  // without a missing-initializer warning.)
  std::string wildcard{};

  bool operator==(const RouteMatch&) const = default;
};

// Why a router refused a route.
struct RouteError {
  std::string message;
};
using AddRouteResult = std::optional<RouteError>;  // nothing means success

}  // namespace lirn
