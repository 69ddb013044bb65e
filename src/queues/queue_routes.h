// The "/queues" route: a signed reader names a provider and a local port and
// gets that broker's queueHealth record, probed afresh.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "http/http_types.h"
#include "queues/queue_health.h"

namespace qv::queues {

// GET only. `port` 1 to 65535, `scope` at most 1,024 bytes without NUL,
// `name` used when 1 to 120 bytes after trimming. A failed probe is still
// status 200, with level "critical".
void handleQueues(QueueProber& prober, api::HttpRequest& req, api::HttpResponse& res);

// "/queues" behind the read wrapper.
std::vector<api::Route> queueRoutes(QueueProber& prober, api::AuthServices services);

}  // namespace qv::queues
