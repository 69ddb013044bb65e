// The agent's access control as start-up builds it: the approved-key store
// loaded from the state directory, the bearer credential, and the two routes
// that manage them. Every protected route wraps itself with `services()`.
#pragma once

#include <memory>
#include <ostream>

#include "api/bearer_credential.h"
#include "api/http_server.h"
#include "api/key_store.h"
#include "api/request_auth.h"
#include "core/clock.h"
#include "core/config.h"

namespace qv {

struct AccessControl {
  AccessControl(const Config& config, Clock& clock);

  api::KeyStore keys;
  api::BearerCredential bearer;
  Clock& clock;

  api::AuthServices services() { return {keys, bearer, clock}; }
};

// Loads the key store; a refused store is reported on `err` and gives null
// (start-up ends with status 1). An empty store is reported as a warning.
std::unique_ptr<AccessControl> loadAccessControl(const Config& config, Clock& clock,
                                                 std::ostream& err);

// "/keys" and "/credential", both behind the mutation wrapper.
void installAccessRoutes(api::HttpServer& server, AccessControl& access);

}  // namespace qv
