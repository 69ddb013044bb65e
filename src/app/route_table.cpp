/*
 * Assembles every route into one list, adds them to the server and finishes with the flood
 * budgets. One AuthServices built from the key store, bearer credential and clock goes to every
 * protected group. The health and pair-proof routes are pushed without it. The posture callbacks
 * capture the config and capability policy by reference, so their answers reflect the values at
 * request time rather than at build time.
 */
#include "app/route_table.h"

#include "actions/action_routes.h"
#include "api/api_routes.h"
#include "api/pair_proof_routes.h"
#include "api/posture_routes.h"
#include "api/release_key.h"
#include "dbtools/db_history_routes.h"
#include "dbtools/db_routes.h"
#include "dependencies/dependency_routes.h"
#include "diagnostics/audit_routes.h"
#include "diagnostics/log_routes.h"
#include "mcp/mcp_routes.h"
#include "metrics/metrics_routes.h"
#include "monitor/events_routes.h"
#include "monitor/notifier_routes.h"
#include "platform/os_release.h"
#include "queues/queue_routes.h"
#include "update/update_routes.h"
#include "watchdog/peer_watchdog_routes.h"
#include "watchdog/watchdog_routes.h"

namespace qv {

std::unique_ptr<FloodProtection> installAgentRoutes(api::HttpServer& server,
                                                    const RouteSources& s) {
  api::AuthServices auth{s.keys, s.bearer, s.clock};
  std::vector<api::Route> routes;
  // Moves each route of a group onto the end of the list, keeping the group's order. The server
  // receives routes in exactly this order.
  auto add = [&routes](std::vector<api::Route> more) {
    for (auto& route : more) routes.push_back(std::move(route));
  };
  routes.push_back(
      api::healthRoute({.name = s.config.name, .os = platform::osDescriptiveName()}));
  add(api::accessRoutes(s.keys, s.bearer, auth));
  add(metricsRoutes(s.metrics, auth));
  add(procHistoryRoutes(s.procSampler, auth));
  add(dbtools::databaseToolingRoutes(s.credentials, s.jobs, auth));
  add(dbtools::dbHistoryRoutes(s.dbHistory, auth));
  add(actionRoutes(s.caps, s.actions, auth));
  add(diagnostics::logRoutes(s.logs, auth));
  // Audit settings, like the dependency route options below, are read from the environment once,
  // when the table is built, not per request.
  add(diagnostics::auditRoutes(s.runner, diagnostics::auditSettingsFromEnvironment(), auth));
  // Pair-proof takes the key store, the bearer credential and the served certificate's fingerprint
  // directly instead of the shared auth services.
  routes.push_back(api::pairProofRoute(s.keys, s.bearer, s.certificateFingerprint));
  add(api::postureRoutes(
      api::PostureSources{.listen = s.config.listen,
                          .stateDir = s.config.stateDir,
                          .keys = s.keys,
                          .runner = s.runner,
                          .firewall = {},
                          .releaseKeyConfigured = [&config = s.config] {
                            return api::releaseKeyConfigured(config.releaseKey);
                          },
                          .capabilities = [&caps = s.caps] { return capsJson(caps.get()); },
                          .capabilityCeiling = [&caps = s.caps] { return capsJson(caps.ceiling()); }},
      auth));
  add(monitor::eventRoutes(s.events, auth));
  add(monitor::notifierRoutes(s.notifiers, auth));
  add(watchdog::watchdogRoutes(s.watchdogPolicy, s.lockupStatus, s.audit, auth));
  add(watchdog::peerWatchdogRoutes(s.peerWatchdog, auth));
  add(update::updateRoutes(s.updateReceipts, auth));
  add(queues::queueRoutes(s.queues, auth));
  add(mcp::mcpRoutes(s.metrics, s.queues, s.actions, auth));
  add(dependencies::dependencyRoutes(s.runtimeDependencies,
                                     dependencies::dependencyRouteOptionsFromEnvironment(), auth));
  // Routes reach the server only after the whole list is built. Flood protection is installed
  // last, and its returned object must outlive the server.
  for (auto& route : routes) server.addRoute(std::move(route));
  return installFloodProtection(server, s.clock);
}

}  // namespace qv
