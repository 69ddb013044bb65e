/*
 * Builds the metrics HTTP routes, all wrapped by api::protectedRoute with read access. The
 * handlers keep references to the collector or sampler, so those must outlive the routes.
 * "/metrics" and "/services" both run a full collectMetrics per request; "/services" then keeps
 * only some parts of the result.
 */
#include "metrics/metrics_routes.h"

#include "http/http_answers.h"

namespace qv {
namespace {

api::Handler metricsHandler(MetricsCollector& collector) {
  return [&collector](api::HttpRequest&, api::HttpResponse& res) {
    api::writeJSON(res, toJson(collector.collectMetrics()));
  };
}

// Pays for a whole collection, including the GPU, SMART and tool runs, to answer with three parts.
api::Handler servicesHandler(MetricsCollector& collector) {
  return [&collector](api::HttpRequest&, api::HttpResponse& res) {
    api::writeJSON(res, servicesAnswer(collector.collectMetrics()));
  };
}

}  // namespace

Json servicesAnswer(const MetricsSnapshot& snapshot) {
  Json j = Json::object();
  // Always 1 here, independent of snapshot.schema.
  j["schema"] = 1;
  Json services = Json::array();
  for (const auto& s : snapshot.services) services.push_back(toJson(s));
  j["services"] = std::move(services);
  j["firewall"] = toJson(snapshot.firewall);
  j["ips"] = toJson(snapshot.ips);
  return j;
}

void handleProcHistory(const ProcSampler& sampler, api::HttpRequest& req, api::HttpResponse& res) {
  // Only this handler checks the method; anything else gets 405 with an Allow header naming GET
  // and HEAD.
  if (req.method != "GET" && req.method != "HEAD") {
    res.setHeader("Allow", "GET, HEAD");
    api::writeError(res, 405, "method not allowed");
    return;
  }
  api::writeJSON(res, procHistoryJson(sampler.history()));
}

std::vector<api::Route> procHistoryRoutes(const ProcSampler& sampler, api::AuthServices services) {
  return {api::protectedRoute(
      "/prochistory",
      [&sampler](api::HttpRequest& req, api::HttpResponse& res) { handleProcHistory(sampler, req, res); },
      api::RouteAccess::kRead, services)};
}

std::vector<api::Route> metricsRoutes(MetricsCollector& collector, api::AuthServices services) {
  return {
      api::protectedRoute("/metrics", metricsHandler(collector), api::RouteAccess::kRead, services),
      api::protectedRoute("/services", servicesHandler(collector), api::RouteAccess::kRead,
                          services)};
}

}  // namespace qv
