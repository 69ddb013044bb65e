// The routes of remote actions: "/caps" and "/action", both behind the
// change wrapper (controllers; updaters may post "/action" for an update).
#pragma once

#include <vector>

#include "http/http_types.h"
#include "api/request_auth.h"

namespace qv {

std::vector<api::Route> actionRoutes(api::AuthServices services);

}  // namespace qv
