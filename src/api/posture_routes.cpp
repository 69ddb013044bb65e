/*
 * Wraps one GET handler for "/posture" in the read wrapper; each request reruns every probe
 * through collectPosture.
 */
#include "api/posture_routes.h"

#include <utility>

#include "http/http_answers.h"

namespace qv::api {

std::vector<Route> postureRoutes(PostureSources sources, AuthServices services) {
  // The sources move into the handler; their keys and runner references must outlive the route.
  Handler handler = [sources = std::move(sources)](HttpRequest& req, HttpResponse& res) {
    if (req.method != "GET") {
      writeError(res, 405, "GET only");
      return;
    }
    writeJSON(res, postureJson(collectPosture(sources)));
  };
  std::vector<Route> routes;
  routes.push_back(protectedRoute("/posture", std::move(handler), RouteAccess::kRead, services));
  return routes;
}

}  // namespace qv::api
