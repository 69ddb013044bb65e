// The "/peer-watchdog" route: read or replace the peer watchdog policy,
// behind the wrapper that allows changes whatever the method. Answers never
// hold a Home Assistant token.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "http/http_types.h"
#include "watchdog/peer_policy_store.h"

namespace qv::watchdog {

std::vector<api::Route> peerWatchdogRoutes(PeerWatchdogStore& store, const api::AuthServices& services);

// The answer without the authentication wrapper (for the route and for tests).
void answerPeerWatchdog(PeerWatchdogStore& store, api::HttpRequest& req, api::HttpResponse& res);

}  // namespace qv::watchdog
