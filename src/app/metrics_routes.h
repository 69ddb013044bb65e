// Handlers of "/metrics" (the whole snapshot) and "/services" (its services,
// firewall and intrusion-prevention parts). Both collect afresh per request;
// the read wrapper in front of them decides who may ask.
#pragma once

#include <memory>
#include <vector>

#include "http/http_types.h"
#include "api/request_auth.h"
#include "core/config.h"
#include "metrics/metrics_collector.h"

namespace qv {

// The agent's one collector: the configured name, the os-release name and the
// state-health registry wired in.
std::unique_ptr<MetricsCollector> makeAgentMetricsCollector(const Config& config);
// The process-wide collector (made on first use from that call's
// configuration); every consumer shares its SMART and identity caches.
MetricsCollector& agentMetricsCollector(const Config& config);

api::Handler metricsHandler(MetricsCollector& collector);
api::Handler servicesHandler(MetricsCollector& collector);

// Both routes behind the read wrapper, ready for the route table.
std::vector<api::Route> metricsRoutes(MetricsCollector& collector, api::AuthServices services);

// The "/services" answer built from a snapshot.
Json servicesAnswer(const MetricsSnapshot& snapshot);

}  // namespace qv
