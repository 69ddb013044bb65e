// The unauthenticated liveness answer: version, operating system, processor
// and the configured name, for load balancers and controllers alike.
#pragma once

#include <string>

#include "http/http_types.h"

namespace qv::api {

struct HealthInfo {
  std::string name;  // the configured Name
  std::string os;    // the operating system's descriptive name
};

// GET and HEAD answer the JSON object; other methods 405 with Allow "GET, HEAD".
Handler makeHealthHandler(HealthInfo info);

}  // namespace qv::api
