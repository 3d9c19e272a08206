#pragma once
// Body limits of routes of their own (RouteOptions::max_body), asked by a
// connection once a head that announces a body has been read: the route
// that will answer is looked up then, so that a large upload is not
// refused at the server's limit and a small route refuses with 413 before
// any byte of its body is read.

#include <cstddef>
#include <string_view>

namespace lirn {

// An http1::BodyLimitCallback for a user data that is a PicoevUserData: the
// limit of the route the request would be routed to, as the intake routes
// it (the loop's own routers); `max_body`, the server's, for a route
// without one of its own, for a request no route matches and for a target
// no route is looked up for.
std::size_t route_body_limit(void* user_data, std::string_view method, std::string_view target,
                             std::size_t max_body);

}  // namespace lirn
