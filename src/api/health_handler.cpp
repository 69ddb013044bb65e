/*
 * Builds a handler that answers GET and HEAD with a fixed JSON description; info is moved into the
 * closure once and read on every request.
 */
#include "api/health_handler.h"

#include "http/http_answers.h"
#include "core/build_info.h"
#include "platform/system_info.h"

namespace qv::api {

Handler makeHealthHandler(HealthInfo info) {
  return [info = std::move(info)](HttpRequest& req, HttpResponse& res) {
    // The method comparison is exact, so a lowercase "get" is answered with 405.
    if (req.method != "GET" && req.method != "HEAD") {
      res.setHeader("Allow", "GET, HEAD");
      writeError(res, 405, "method not allowed");
      return;
    }
    // Built from a map: keys in sorted order.
    Json body = Json::object();
    body["arch"] = std::string(platform::archName());
    body["name"] = info.name;
    body["ok"] = true;
    body["os"] = info.os;
    body["schema"] = 1;
    body["version"] = std::string(kAgentVersion);
    writeJSON(res, body);
  };
}

}  // namespace qv::api
