/*
 * Builds the agent's metrics collector and the two read routes that answer from it. The collector
 * is made once per process. Each handler collects a fresh snapshot on every request and writes it
 * as JSON. "/services" keeps only the services, firewall and ips parts under schema 1.
 */
#include "app/metrics_routes.h"

#include "http/http_answers.h"
#include "core/audit_trail.h"
#include "core/clock.h"
#include "core/runners.h"
#include "core/state_health.h"
#include "json/json.h"
#include "platform/os_release.h"

namespace qv {

std::unique_ptr<MetricsCollector> makeAgentMetricsCollector(const Config& config) {
  MetricsEnvironment env;
  env.name = config.name;
  MetricsHooks hooks;
  hooks.osPretty = [] { return platform::osDescriptiveName(); };
  hooks.persistentStateHealth = [] { return std::optional<PersistentStateHealth>(persistentStateHealth()); };
  // The audit file path is fixed from stateDir when the collector is made. The trail's information
  // itself is read anew each time the hook is called.
  hooks.auditTrailInfo = [path = config.stateDir + "/" + std::string(kAuditFileName)] {
    return std::optional<Json>(auditTrailInfo(path).toJson());
  };
  return std::make_unique<MetricsCollector>(systemCommandRunner(), systemClock(), std::move(env), std::move(hooks));
}

MetricsCollector& agentMetricsCollector(const Config& config) {
  // This function-local static is initialised once, thread-safely, from the first caller's config.
  // Later calls ignore their config argument and return the same collector.
  static std::unique_ptr<MetricsCollector> collector = makeAgentMetricsCollector(config);
  return *collector;
}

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
  // Both handlers capture the collector by reference, so it must outlive the installed routes.
  return [&collector](api::HttpRequest&, api::HttpResponse& res) { api::writeJSON(res, toJson(collector.collectMetrics())); };
}

api::Handler servicesHandler(MetricsCollector& collector) {
  return [&collector](api::HttpRequest&, api::HttpResponse& res) {
    api::writeJSON(res, servicesAnswer(collector.collectMetrics()));
  };
}

std::vector<api::Route> metricsRoutes(MetricsCollector& collector, api::AuthServices services) {
  return {api::protectedRoute("/metrics", metricsHandler(collector), api::RouteAccess::kRead, services),
          api::protectedRoute("/services", servicesHandler(collector), api::RouteAccess::kRead, services)};
}

}  // namespace qv
