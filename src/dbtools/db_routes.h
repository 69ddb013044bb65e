// The database-tooling routes and start-up step: "/dbcredential" (changes,
// controller only) and "/jobs" (signed controllers, checked by the handler for
// every method), and the job store loaded from the state directory.
#pragma once

#include <string>
#include <vector>

#include "http/http_types.h"
#include "api/request_auth.h"

namespace qv::dbtools {

// Points the credential store at the state directory and loads "jobs.json".
// A failed load is kept by the store (the route then answers 503) and is
// reported on standard error; start-up carries on.
void startDatabaseTooling(const std::string& stateDir);

std::vector<api::Route> databaseToolingRoutes(api::AuthServices services);

}  // namespace qv::dbtools
