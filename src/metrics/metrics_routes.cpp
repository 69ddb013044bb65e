#include "metrics/metrics_routes.h"

#include "http/http_answers.h"

namespace qv {
namespace {

api::Handler metricsHandler(MetricsCollector& collector) {
  return [&collector](api::HttpRequest&, api::HttpResponse& res) {
    api::writeJSON(res, toJson(collector.collectMetrics()));
  };
}

api::Handler servicesHandler(MetricsCollector& collector) {
  return [&collector](api::HttpRequest&, api::HttpResponse& res) {
    api::writeJSON(res, servicesAnswer(collector.collectMetrics()));
  };
}

}  // namespace

Json servicesAnswer(const MetricsSnapshot& snapshot) {
  Json j = Json::object();
  j["schema"] = 1;
  Json services = Json::array();
  for (const auto& s : snapshot.services) services.push_back(toJson(s));
  j["services"] = std::move(services);
  j["firewall"] = toJson(snapshot.firewall);
  j["ips"] = toJson(snapshot.ips);
  return j;
}

std::vector<api::Route> metricsRoutes(MetricsCollector& collector, api::AuthServices services) {
  return {
      api::protectedRoute("/metrics", metricsHandler(collector), api::RouteAccess::kRead, services),
      api::protectedRoute("/services", servicesHandler(collector), api::RouteAccess::kRead,
                          services)};
}

}  // namespace qv
