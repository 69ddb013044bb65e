// An agent's "/metrics" snapshot (its JSON) as Prometheus metric families:
// base units, "_total" only on counters, "_info" for text. A value that is
// null, absent or not a finite number in the snapshot gives no series at
// all, never a 0 that would read as a measurement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

#include "json/json.h"

namespace qv::exporter {

// Why a probe has no snapshot: one fixed, small set of label values.
enum class FetchFailure {
  kUnreachable,   // refused, reset, name not resolved
  kTimeout,       // the scrape's deadline passed
  kPinMismatch,   // the certificate is not the pinned one: nothing was sent
  kTls,           // any other handshake failure
  kUnauthorized,  // 401: the key is not enrolled there
  kForbidden,     // 403: the key's role may not read
  kRateLimited,   // 429
  kHttpStatus,    // any other non-200 answer
  kBadAnswer,     // not a snapshot, or too large
};

std::string_view reasonLabel(FetchFailure reason);
// Every reason, for pre-creating the exporter's own failure series.
const std::vector<FetchFailure>& allFetchFailures();

// The families of one good snapshot; `version` is the agent's (from its
// "/health"), empty when not known.
std::vector<prometheus::MetricFamily> snapshotFamilies(const Json& snapshot, const std::string& version);

// The whole answer of a failed probe: qvwarden_up 0 and the one reason.
std::vector<prometheus::MetricFamily> failureFamilies(FetchFailure reason);

// The text exposition format (version 0.0.4).
std::string exposition(const std::vector<prometheus::MetricFamily>& families);

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qv::exporter
