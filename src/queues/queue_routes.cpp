/*
 * Serves GET /queues: validates the query parameters, runs one probe through QueueProber and
 * writes the resulting record as JSON.
 */
#include "queues/queue_routes.h"

#include <string>

#include "core/text.h"
#include "http/http_answers.h"

namespace qv::queues {

void handleQueues(QueueProber& prober, api::HttpRequest& req, api::HttpResponse& res) {
  if (req.method != "GET") {
    api::writeError(res, 405, "GET only");
    return;
  }
  // A missing provider becomes empty, and the prober then reports it as an unavailable provider.
  std::string provider = toLowerAscii(trimSpace(req.queryValue("provider").value_or("")));
  auto port = parseInt64(req.queryValue("port").value_or(""));
  if (!port || *port < 1 || *port > 65535) {
    api::writeError(res, 400, "invalid local service port");
    return;
  }
  std::string scope(trimSpace(req.queryValue("scope").value_or("")));
  if (scope.size() > 1024 || scope.find('\0') != std::string::npos) {
    api::writeError(res, 400, "invalid scope");
    return;
  }
  std::string name(trimSpace(req.queryValue("name").value_or("")));
  // A blank or over-long name falls back to the provider; for example, an empty name with provider
  // kafka shows "kafka".
  if (name.empty() || name.size() > 120) name = provider;
  QueueHealth health = prober.collectLocalQueue(provider, static_cast<int>(*port), scope, name);
  health.endpointLabel = "this server:" + std::to_string(*port);
  api::writeJSON(res, queueHealthJson(health));
}

std::vector<api::Route> queueRoutes(QueueProber& prober, api::AuthServices services) {
  // The prober is captured by reference, so it must outlive every returned route.
  return {api::protectedRoute(
      "/queues", [&prober](api::HttpRequest& req, api::HttpResponse& res) { handleQueues(prober, req, res); },
      api::RouteAccess::kRead, services)};
}

}  // namespace qv::queues
