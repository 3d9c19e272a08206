#include "lirn/server/route_body_limit.h"

#include <optional>

#include "lirn/app.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/request_target.h"
#include "lirn/server/server_config.h"

namespace lirn {

std::size_t route_body_limit(void* user_data, std::string_view method, std::string_view target,
                             std::size_t max_body) {
  const auto* data = static_cast<const PicoevUserData*>(user_data);
  if (data == nullptr || data->app == nullptr) return max_body;
  Lirn& app = *data->app;
  const TargetParts split = split_request_target(target);
  if (split.form >= TargetForm::asterisk) return max_body;
  // The routers the intake will find the route in, looked up the same way
  // (a pattern with parameters is then found again in the route cache).
  RequestStorage* storage = data->storage;
  FastRouter& fast = storage != nullptr && storage->fast_router != nullptr ? *storage->fast_router
                                                                           : app.fast_router;
  ContextHybridRouter& hybrid = storage != nullptr && storage->hybrid_router != nullptr
                                    ? *storage->hybrid_router
                                    : app.hybrid_router;
  const RouteMatch* match = nullptr;
  if (app.use_fast_router) match = fast.find_route(method, split.path);
  if (match == nullptr) match = hybrid.find_route(method, split.path);
  if (match == nullptr) return max_body;
  return app.route_body_limit(match->handler).value_or(max_body);
}

}  // namespace lirn
