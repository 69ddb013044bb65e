// The agent's route table: every path the HTTPS server answers, each with its
// handler, its authentication wrapper and its body limit. Paths match
// exactly; anything else is not found.
#pragma once

#include "api/http_server.h"
#include "api/request_auth.h"
#include "core/config.h"

namespace qv {

void installRoutes(api::HttpServer& server, const Config& config);

// "/metrics" and "/services" behind the read wrapper, answered by the
// process-wide collector.
void installMetricsRoutes(api::HttpServer& server, const Config& config, api::AuthServices services);

// "/dbcredential" behind the change wrapper and "/jobs" behind the read wrapper.
void installDatabaseToolingRoutes(api::HttpServer& server, api::AuthServices services);

// "/caps" and "/action" behind the change wrapper.
void installActionRoutes(api::HttpServer& server, api::AuthServices services);

}  // namespace qv
