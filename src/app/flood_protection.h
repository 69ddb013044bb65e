// Start-up's wiring of the flood budgets and of log access: the connection
// budget on the server's connection hook, the request budget in the
// server-wide wrapper slot, and "/logs" behind the read wrapper.
#pragma once

#include <memory>

#include "api/connection_budget.h"
#include "api/http_server.h"
#include "api/request_auth.h"
#include "api/request_budget.h"
#include "core/clock.h"

namespace qv {

struct FloodProtection {
  explicit FloodProtection(Clock& clock) : connections(clock) {}
  api::AgentConnectionBudget connections;
  api::AgentRequestBudget requests;
};

// Installs both budgets; the result must outlive the server.
std::unique_ptr<FloodProtection> installFloodProtection(api::HttpServer& server, Clock& clock);

// "/logs", reading the journal directory setting from the environment.
void installLogRoutes(api::HttpServer& server, api::AuthServices services);

}  // namespace qv
