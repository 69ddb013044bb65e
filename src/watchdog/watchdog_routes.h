// The "/watchdog" route: read or replace the watchdog policy, behind the
// wrapper that allows changes whatever the method. The only watchdog code
// that knows requests, statuses and answer texts.
#pragma once

#include <functional>
#include <vector>

#include "api/request_auth.h"
#include "core/audit_sink.h"
#include "http/http_types.h"
#include "watchdog/watchdog_policy_store.h"
#include "watchdog/watchdog_status.h"

namespace qv::watchdog {

// Builds the answer's lockup status for the policy in force.
using LockupStatusSource = std::function<LockupStatus(const Watchdog&)>;

std::vector<api::Route> watchdogRoutes(WatchdogPolicyStore& store, LockupStatusSource lockupStatus,
                                       AuditSink& audit, const api::AuthServices& services);

// The answer without the authentication wrapper (for the route and for tests).
void answerWatchdog(WatchdogPolicyStore& store, const LockupStatusSource& lockupStatus,
                    AuditSink& audit, api::HttpRequest& req, api::HttpResponse& res);

}  // namespace qv::watchdog
