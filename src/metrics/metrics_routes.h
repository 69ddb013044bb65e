// Routes of "/metrics" (the whole snapshot), "/services" (its services,
// firewall and intrusion-prevention parts) and "/prochistory" (the process
// sampler's history). The first two collect afresh per request;
// the read wrapper in front of them decides who may ask.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "http/http_types.h"
#include "json/json.h"
#include "metrics/metrics_collector.h"
#include "metrics/metrics_snapshot.h"
#include "metrics/proc_sampler.h"

namespace qv {

// Both routes behind the read wrapper, ready for the route table.
std::vector<api::Route> metricsRoutes(MetricsCollector& collector, api::AuthServices services);

// "/prochistory": the sampler's day of process counts (GET and HEAD only).
std::vector<api::Route> procHistoryRoutes(const ProcSampler& sampler, api::AuthServices services);
void handleProcHistory(const ProcSampler& sampler, api::HttpRequest& req, api::HttpResponse& res);

// The "/services" answer built from a snapshot.
Json servicesAnswer(const MetricsSnapshot& snapshot);

}  // namespace qv
