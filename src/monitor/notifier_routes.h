// The "/notifiers" route: read or replace the stored notification policy,
// behind the wrapper that allows changes. The only notifier code that knows
// requests, statuses and answer texts.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "http/http_types.h"
#include "monitor/notifier_policy.h"

namespace qv::monitor {

std::vector<api::Route> notifierRoutes(NotifierPolicy& policy, api::AuthServices services);

// The answer without the authentication wrapper (for the route and for tests).
void answerNotifiers(NotifierPolicy& policy, api::HttpRequest& req, api::HttpResponse& res);

}  // namespace qv::monitor
