#include "actions/action_routes.h"

#include "actions/action_dispatch.h"
#include "actions/caps_policy.h"

namespace qv {

std::vector<api::Route> actionRoutes(api::AuthServices services) {
  std::vector<api::Route> routes;
  routes.push_back(api::protectedRoute("/caps", handleCaps, api::RouteAccess::kChange, services));
  routes.push_back(api::protectedRoute("/action", handleAction, api::RouteAccess::kChange, services));
  return routes;
}

}  // namespace qv
