// Routes of "/metrics" (the whole snapshot) and "/services" (its services,
// firewall and intrusion-prevention parts). Both collect afresh per request;
// the read wrapper in front of them decides who may ask.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "http/http_types.h"
#include "json/json.h"
#include "metrics/metrics_collector.h"
#include "metrics/metrics_snapshot.h"

namespace qv {

// Both routes behind the read wrapper, ready for the route table.
std::vector<api::Route> metricsRoutes(MetricsCollector& collector, api::AuthServices services);

// The "/services" answer built from a snapshot.
Json servicesAnswer(const MetricsSnapshot& snapshot);

}  // namespace qv
