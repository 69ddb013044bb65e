#include "app/metrics_routes.h"

#include "json/json.h"

namespace qv {
namespace {

void answerJson(api::HttpResponse& res, const Json& value) {
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = encodeJson(value) + "\n";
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

api::Handler metricsHandler(MetricsCollector& collector) {
  return [&collector](api::HttpRequest&, api::HttpResponse& res) { answerJson(res, toJson(collector.collectMetrics())); };
}

api::Handler servicesHandler(MetricsCollector& collector) {
  return [&collector](api::HttpRequest&, api::HttpResponse& res) {
    answerJson(res, servicesAnswer(collector.collectMetrics()));
  };
}

}  // namespace qv
