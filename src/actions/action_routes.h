// The routes of remote actions: "/caps" (read or change the capability
// policy) and "/action" (run one intervention), both behind the change
// wrapper (controllers; updaters may post "/action" for an update). The only
// code of remote actions that knows requests, statuses and answer texts.
#pragma once

#include <vector>

#include "actions/action_dispatch.h"
#include "actions/caps_policy.h"
#include "api/request_auth.h"
#include "http/http_types.h"

namespace qv {

// The audit record of "/action" is written by the dispatcher.
std::vector<api::Route> actionRoutes(CapsPolicy& caps, ActionDispatcher& dispatcher,
                                     api::AuthServices services);

// The two answers without the authentication wrapper, for the route table
// above and for tests that hand in the caller record themselves.
void answerCaps(CapsPolicy& caps, api::HttpRequest& req, api::HttpResponse& res);
void answerAction(ActionDispatcher& dispatcher, api::HttpRequest& req, api::HttpResponse& res);

}  // namespace qv
