/*
 * Builds the read-only certification report. A metrics collector with no configured name and no
 * hooks detects this host's services. Each of the two remote-access products is looked up by exact
 * name and paired with the action-allowed test, and the report is encoded as one JSON line. ok
 * depends only on that test refusing both products, never on whether they were seen running.
 */
#include "app/certification.h"

#include "actions/service_catalog.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/runners.h"
#include "json/json.h"
#include "metrics/metrics_collector.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"

namespace qv {
namespace {

Json toJson(const CertificationProduct& p) {
  Json j = Json::object();
  j["observation"] = p.observation;
  j["managed"] = p.managed;
  j["remoteActionAllowed"] = p.remoteActionAllowed;
  return j;
}

}  // namespace

CertificationProduct certificationProductObservation(const std::vector<Service>& services, std::string_view product,
                                                     const ActionAllowedTest& allowed) {
  CertificationProduct p;
  // The test is asked even when the product is not observed, so the report reflects policy rather
  // than presence.
  p.remoteActionAllowed = allowed(product);
  p.observation = "not-observed";
  // The first service whose name equals product exactly wins. With no match, observation stays
  // "not-observed" and managed stays false. A match that is neither running nor managed also reads
  // "not-observed".
  for (const auto& s : services) {
    if (s.name != product) continue;
    p.observation = s.running ? "running" : (s.managed ? "installed-stopped" : "not-observed");
    p.managed = s.managed;
    break;
  }
  return p;
}

ReadOnlyCertification readOnlyCertification(const std::vector<Service>& services, const ActionAllowedTest& allowed) {
  ReadOnlyCertification r;
  r.version = std::string(kAgentVersion);
  r.os = std::string(platform::kPlatformName);
  r.arch = std::string(platform::archName());
  r.anydesk = certificationProductObservation(services, "anydesk", allowed);
  r.tailscale = certificationProductObservation(services, "tailscale", allowed);
  // For example, if the catalogue allows an action on "anydesk", ok is false whatever either
  // product's observation is.
  r.ok = !r.anydesk.remoteActionAllowed && !r.tailscale.remoteActionAllowed;
  return r;
}

std::string readOnlyCertificationText(const ReadOnlyCertification& report) {
  Json j = Json::object();
  j["schema"] = report.schema;
  j["ok"] = report.ok;
  j["version"] = report.version;
  j["os"] = report.os;
  j["arch"] = report.arch;
  j["anydesk"] = toJson(report.anydesk);
  j["tailscale"] = toJson(report.tailscale);
  return encodeJson(j) + "\n";
}

int writeReadOnlyCertification(std::ostream& out, CommandRunner& runner, Clock& clock) {
  MetricsEnvironment env;
  auto manager = platform::makeServiceManager(
      runner, platform::ServiceManagerPaths::fromEnvironment(toolExecutionSafe));
  MetricsCollector collector(runner, clock, *manager, env, {});
  auto detection = collector.detectServicesWithStatus();
  auto report = readOnlyCertification(detection.services, [](std::string_view n) { return serviceActionAllowed(n); });
  out << readOnlyCertificationText(report) << std::flush;
  // The exit status is 1 when the stream went bad during the write, for example on a closed
  // output, even though the report itself was ok.
  return report.ok && out.good() ? 0 : 1;
}

}  // namespace qv
