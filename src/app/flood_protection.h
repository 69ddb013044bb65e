// The two flood budgets as the agent installs them: the connection budget on
// the server's connection hook and the request budget in the server-wide
// wrapper slot.
#pragma once

#include <memory>

#include "api/connection_budget.h"
#include "api/http_server.h"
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

}  // namespace qv
