// "/posture" behind the read wrapper: the security posture of the running agent.
#pragma once

#include <vector>

#include "api/posture_report.h"
#include "api/request_auth.h"
#include "http/http_types.h"

namespace qv::api {

// GET answers the posture (always 200); other methods 405 "GET only".
std::vector<Route> postureRoutes(PostureSources sources, AuthServices services);

}  // namespace qv::api
