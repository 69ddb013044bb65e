// The agent's route table: every path the HTTPS server answers, each with its
// handler, its authentication wrapper and its body limit. Paths match
// exactly; anything else is not found.
#pragma once

#include <memory>

#include "api/http_server.h"
#include "api/request_auth.h"
#include "app/access_control.h"
#include "app/flood_protection.h"
#include "core/clock.h"
#include "core/config.h"

namespace qv {

// Everything start-up puts on the server: every route below, the key and
// credential routes, and both flood budgets (the connection hook and the
// server-wide wrapper). The result must outlive the server.
std::unique_ptr<FloodProtection> installAgentRoutes(api::HttpServer& server, const Config& config,
                                                    AccessControl& access, Clock& clock);

// "/health", open to everyone.
void installRoutes(api::HttpServer& server, const Config& config);

// "/metrics" and "/services" behind the read wrapper, answered by the
// process-wide collector.
void installMetricsRoutes(api::HttpServer& server, const Config& config,
                          api::AuthServices services);

// "/dbcredential" behind the change wrapper and "/jobs" behind the read wrapper.
void installDatabaseToolingRoutes(api::HttpServer& server, api::AuthServices services);

// "/caps" and "/action" behind the change wrapper.
void installActionRoutes(api::HttpServer& server, api::AuthServices services);

}  // namespace qv
