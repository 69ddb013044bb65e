#include "app/route_table.h"

#include "actions/action_routes.h"
#include "api/health_handler.h"
#include "app/metrics_routes.h"
#include "dbtools/db_routes.h"
#include "platform/os_release.h"

namespace qv {

std::unique_ptr<FloodProtection> installAgentRoutes(api::HttpServer& server, const Config& config,
                                                    AccessControl& access, Clock& clock) {
  installRoutes(server, config);
  installAccessRoutes(server, access);
  installMetricsRoutes(server, config, access.services());
  installDatabaseToolingRoutes(server, access.services());
  installActionRoutes(server, access.services());
  installLogRoutes(server, access.services());
  return installFloodProtection(server, clock);
}

void installRoutes(api::HttpServer& server, const Config& config) {
  server.addRoute({.path = "/health",
                   .handler = api::makeHealthHandler(
                       {.name = config.name, .os = platform::osDescriptiveName()}),
                   .auth = {},
                   .bodyLimit = api::kDefaultBodyLimit});
}

void installMetricsRoutes(api::HttpServer& server, const Config& config,
                          api::AuthServices services) {
  for (auto& route : metricsRoutes(agentMetricsCollector(config), services))
    server.addRoute(std::move(route));
}

void installDatabaseToolingRoutes(api::HttpServer& server, api::AuthServices services) {
  for (auto& route : dbtools::databaseToolingRoutes(services)) server.addRoute(std::move(route));
}

void installActionRoutes(api::HttpServer& server, api::AuthServices services) {
  for (auto& route : actionRoutes(services)) server.addRoute(std::move(route));
}

}  // namespace qv
