// The agent's route table: every path the HTTPS server answers, each with its
// handler, its authentication wrapper and its body limit. Paths match
// exactly; anything else is not found.
#pragma once

#include "api/http_server.h"
#include "core/config.h"

namespace qv {

void installRoutes(api::HttpServer& server, const Config& config);

}  // namespace qv
