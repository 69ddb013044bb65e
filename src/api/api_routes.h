// The routes of the server layer itself: the public liveness answer, and the
// two routes that manage access (the approved keys and the bearer
// credential). Only this file pair turns the key store's and the
// credential's outcomes into statuses and answer texts.
#pragma once

#include <string>
#include <vector>

#include "api/bearer_credential.h"
#include "api/key_store.h"
#include "api/request_auth.h"
#include "http/http_types.h"

namespace qv::api {

struct HealthInfo {
  std::string name;  // the configured Name
  std::string os;    // the operating system's descriptive name
};

// Public "/health": GET and HEAD answer version, operating system, processor
// and name; other methods 405 with Allow "GET, HEAD".
Route healthRoute(HealthInfo info);

// "/keys" (list, enrol, revoke) and "/credential" (rotation), both behind the
// mutation wrapper.
std::vector<Route> accessRoutes(KeyStore& keys, BearerCredential& bearer, AuthServices services);

}  // namespace qv::api
