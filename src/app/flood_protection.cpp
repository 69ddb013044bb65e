#include "app/flood_protection.h"

#include "diagnostics/log_reader.h"
#include "diagnostics/logs_handler.h"

namespace qv {

std::unique_ptr<FloodProtection> installFloodProtection(api::HttpServer& server, Clock& clock) {
  auto protection = std::make_unique<FloodProtection>(clock);
  server.setConnectionHook(protection->connections.hook());
  server.setRequestWrapper(api::rateLimitAgentRequests(protection->requests, clock));
  return protection;
}

void installLogRoutes(api::HttpServer& server, api::AuthServices services) {
  server.addRoute(api::protectedRoute(
      "/logs", diagnostics::handleLogs(diagnostics::logReaderOptionsFromEnvironment()), api::RouteAccess::kRead, services));
}

}  // namespace qv
